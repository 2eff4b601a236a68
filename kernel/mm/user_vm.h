// What the emulated kernel's own sources share about process address
// spaces: mappings, page tables and faults. Kernel types only.
#ifndef EMU_MM_USER_VM_H
#define EMU_MM_USER_VM_H
#include "linux/mm.h"

struct file;

/* A new, empty address space (one user); emu_mm_free frees it once
 * emu_exit_mmap has emptied it. */
struct mm_struct *emu_mm_new(void);
void emu_mm_free(struct mm_struct *mm);

/* The mapping holding addr, or none. Called with mmap_sem held. */
struct vm_area_struct *emu_find_vma(struct mm_struct *mm, unsigned long addr);

/* Maps len bytes (file none: anonymous memory) at *addr (a hint unless
 * MAP_FIXED), which then holds where the mapping went. Called with
 * mmap_sem held for writing; 0 or a negative error. */
int emu_do_mmap(struct mm_struct *mm, struct file *file, unsigned long *addr, unsigned long len, int prot,
		int flags, unsigned long pgoff);
/* Unmaps [start, start + len), splitting mappings that stick out. Called
 * with mmap_sem held for writing. */
int emu_do_munmap(struct mm_struct *mm, unsigned long start, unsigned long len);
/* Unmaps everything: the address space's last user is gone. */
void emu_exit_mmap(struct mm_struct *mm);
/* Copies the parent's mappings into the empty child for a fork; 0 or
 * -ENOMEM (the child then holds what was copied so far). */
int emu_dup_mmap(struct mm_struct *child, struct mm_struct *parent);

/* What a fault ends in besides 0 and -EFAULT (no mapping, no access). */
#define EMU_FAULT_SIGBUS (-1000)
#define EMU_FAULT_OOM (-ENOMEM)
/* Serves a fault at addr as the MMU would raise it: takes mmap_sem for
 * reading. 0 once the page is mapped (writable when write). May sleep. */
int emu_handle_fault(struct mm_struct *mm, unsigned long addr, int write);
/* The page mapped at addr with a reference for the caller, faulting it in
 * when needed; none and *err set when the access fails. */
struct page *emu_get_user_page(struct mm_struct *mm, unsigned long addr, int write, int *err);
/* Drops the pages mapped in [start, end). */
void emu_zap_range(struct mm_struct *mm, unsigned long start, unsigned long end);
/* Copies the child's page table entries of vma for a fork when the
 * mapping holds anonymous pages that a fault could not recreate. */
int emu_copy_page_range(struct mm_struct *child, struct mm_struct *parent, struct vm_area_struct *vma);
/* Mapped pages of the address space, for tests. */
unsigned long emu_mm_mapped_pages(struct mm_struct *mm);
#endif
