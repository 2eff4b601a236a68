#ifndef _EMU_LINUX_MM_H
#define _EMU_LINUX_MM_H
#include "linux/gfp.h"
#include "linux/list.h"
#include "linux/release.h"
#include "linux/rwsem.h"
#include "asm/atomic.h"

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PAGE_ALIGN(addr) (((addr) + PAGE_SIZE - 1) & PAGE_MASK)
typedef unsigned long pgoff_t;

#define PG_highmem 0
#define PG_compound 1
#define PG_reserved 2

/*
 * A page frame. Its contents always exist in the emulation, but a high
 * memory page has no kernel address except while kmap'ed, as on i386.
 * Only the head of a block holds a count; the pages of a compound block
 * (__GFP_COMP) point to their head and count on it.
 */
struct page {
	unsigned long flags;
	atomic_t _count;
	struct page *first_page;	/* head of a compound page */
	unsigned int order;		/* of the block, on its head */
	int kmap_slot;			/* 1 + its kmap pool slot, 0 for none; guarded by the kmap lock */
	void *mem;			/* the page's bytes, for the emulation's own use */
	unsigned long private_data;
	struct list_head lru;
};

/* None for a high memory page that is not kmap'ed. */
__KERNEL_C void *page_address(struct page *page);
/* For addresses of low memory pages from the page allocator. */
__KERNEL_C struct page *virt_to_page(const void *addr);
static inline struct page *compound_head(struct page *page)
{
	return page->first_page ? page->first_page : page;
}
/* References count on the head page of a compound page. put_page frees
 * the block with the last one. */
__KERNEL_C void get_page(struct page *page);
__KERNEL_C void put_page(struct page *page);
static inline int page_count(struct page *page) { return atomic_read(&compound_head(page)->_count); }
static inline int PageHighMem(struct page *page) { return (page->flags >> PG_highmem) & 1; }
static inline int PageCompound(struct page *page) { return (page->flags >> PG_compound) & 1; }

struct mm_struct;
struct file;
struct vm_area_struct;

#define VM_READ 0x00000001UL
#define VM_WRITE 0x00000002UL
#define VM_EXEC 0x00000004UL
#define VM_SHARED 0x00000008UL
#define VM_MAYREAD 0x00000010UL
#define VM_MAYWRITE 0x00000020UL
#define VM_MAYEXEC 0x00000040UL
#define VM_MAYSHARE 0x00000080UL
#define VM_DONTCOPY 0x00020000UL	/* not copied into a forked child */
#define VM_DONTEXPAND 0x00040000UL	/* mremap may not grow it */
#define VM_IO 0x00004000UL
#define VM_RESERVED 0x00080000UL

/* What a fault entry is given and hands back (2.6.23 on). */
struct vm_fault {
	unsigned int flags;
	pgoff_t pgoff;
	void __user *virtual_address;
	struct page *page;
};
#define FAULT_FLAG_WRITE 0x01
#define NOPAGE_SIGBUS ((struct page *)0)
#define NOPAGE_OOM ((struct page *)(-1))
#define VM_FAULT_MINOR_TYPE 1

/* open runs for each copy of a mapping (fork) and each piece split off one;
 * close for every mapping that goes away. The fault entry gives the page
 * behind an address with a reference that the kernel drops at unmap. */
struct vm_operations_struct {
	void (*open)(struct vm_area_struct *area);
	void (*close)(struct vm_area_struct *area);
#if EMU_VM_NOPAGE
	struct page *(*nopage)(struct vm_area_struct *area, unsigned long address, int *type);
#endif
#if EMU_VM_FAULT
	int (*fault)(struct vm_area_struct *vma, struct vm_fault *vmf);
#endif
};

/* One mapping of a process. Changed with mmap_sem held for writing. */
struct vm_area_struct {
	struct mm_struct *vm_mm;
	unsigned long vm_start;
	unsigned long vm_end;
	struct vm_area_struct *vm_next;
	unsigned long vm_flags;
	unsigned long vm_pgoff;
	struct file *vm_file;
	struct vm_operations_struct *vm_ops;
	void *vm_private_data;
};

/* User addresses lie below this: the i386 split of 3 GiB for the process. */
#define TASK_SIZE 0xC0000000UL

struct emu_mm;
/* A process's address space of 32-bit user addresses. Faults take
 * mmap_sem for reading; mmap, munmap and fork take it for writing. */
struct mm_struct {
	struct rw_semaphore mmap_sem;
	struct vm_area_struct *mmap;	/* mappings sorted by address */
	int map_count;
	atomic_t mm_users;
	struct emu_mm *emu;		/* page tables of the emulation */
};
#endif
