#ifndef _EMU_LINUX_RELEASE_H
#define _EMU_LINUX_RELEASE_H
/*
 * Every difference between the emulated 2.6 releases lives in this file.
 * Other headers and the kernel's sources use what it defines and never test
 * LINUX_VERSION_CODE themselves.
 */
#include "linux/version.h"
#include "linux/types.h"

/* 2.6.28 is laid out as 2.6.29: the partition table arrived with it, and
 * with it extended device numbers (major 259) for partitions beyond the
 * disk's own minors. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 28)
#define EMU_PARTITION_TABLE 1
#define EMU_EXT_DEVT 1
#else
#define EMU_PARTITION_TABLE 0
#define EMU_EXT_DEVT 0
#endif

/* Before 2.6.24 a bio completes in pieces: end_io(bio, bytes_done, err)
 * returns 1 while bytes remain; from 2.6.24 end_io(bio, err) runs once. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 24)
#define EMU_BIO_PARTIAL_COMPLETION 1
struct bio;
typedef int(bio_end_io_t)(struct bio *, unsigned int, int);
#else
#define EMU_BIO_PARTIAL_COMPLETION 0
struct bio;
typedef void(bio_end_io_t)(struct bio *, int);
#endif

/* Window pages are served by nopage up to 2.6.25 (2.6.23 to 2.6.25 also
 * carry an unused fault slot) and by fault from 2.6.26. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 26)
#define EMU_VM_NOPAGE 1
#else
#define EMU_VM_NOPAGE 0
#endif
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 23)
#define EMU_VM_FAULT 1
#else
#define EMU_VM_FAULT 0
#endif

/* kmem_cache_create takes a destructor up to 2.6.22. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 23)
#define EMU_SLAB_DTOR 1
#else
#define EMU_SLAB_DTOR 0
#endif

/* The object cache's constructor takes (void *, cache, unsigned long) up
 * to 2.6.23, (cache, void *) from 2.6.24 to 2.6.26 and (void *) from 2.6.27:
 * the number of its arguments, 3, 2 or 1. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 24)
#define EMU_SLAB_CTOR_ARGS 3
#elif LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 27)
#define EMU_SLAB_CTOR_ARGS 2
#else
#define EMU_SLAB_CTOR_ARGS 1
#endif

/* What a page fault comes to (VM_FAULT_*): plain codes up to 2.6.22, with
 * out-of-memory -1 up to 2.6.12 and 0 from 2.6.13; bit flags from 2.6.23,
 * where a minor fault is 0. A nopage entry reports its fault's type in
 * these codes, a fault entry returns the flags. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 23)
#define VM_FAULT_MINOR 0
#define VM_FAULT_OOM 0x0001
#define VM_FAULT_SIGBUS 0x0002
#define VM_FAULT_MAJOR 0x0004
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 13)
#define VM_FAULT_OOM 0x00
#define VM_FAULT_SIGBUS 0x01
#define VM_FAULT_MINOR 0x02
#define VM_FAULT_MAJOR 0x03
#else
#define VM_FAULT_OOM (-1)
#define VM_FAULT_SIGBUS 0
#define VM_FAULT_MINOR 1
#define VM_FAULT_MAJOR 2
#endif

/* bi_rw's sync bit: 4 up to 2.6.27, beside fail-fast at 3; 2.6.28 split
 * fail-fast into three flags above the others and sync moved down to 3. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 28)
#define BIO_RW_FAILFAST 3
#define BIO_RW_SYNC 4
#else
#define BIO_RW_SYNC 3
#endif

/* unregister_chrdev returns int up to 2.6.22, always 0 (an unregistered
 * major too), and nothing after. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 23)
#define EMU_UNREGISTER_CHRDEV_INT 1
#else
#define EMU_UNREGISTER_CHRDEV_INT 0
#endif

/* A character device's open runs under the big kernel lock up to 2.6.26. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 27)
#define EMU_CHRDEV_OPEN_BKL 1
#else
#define EMU_CHRDEV_OPEN_BKL 0
#endif

/* From 2.6.29 freezes nest by count, freeze_bdev may return an error
 * pointer and thaw_bdev returns int; before, freeze never fails. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 29)
#define EMU_FREEZE_NESTS 1
#else
#define EMU_FREEZE_NESTS 0
#endif

/* The block device's open lock is the semaphore bd_sem up to 2.6.16 and
 * the mutex bd_mutex from 2.6.17. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 17)
#define EMU_BD_SEM 1
#else
#define EMU_BD_SEM 0
#endif

/*
 * struct semaphore as each release lays it out on i386: what matters to a
 * module is its size (it sits inside the module's own records). The
 * emulation's fields come first; the rest pads to the release's size.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 26)
#define EMU_SEMAPHORE_PAD 0 /* lock, count, wait list */
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 21)
#define EMU_SEMAPHORE_PAD 4 /* count, sleepers, wait queue */
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 17)
#define EMU_SEMAPHORE_PAD 16
#else
#define EMU_SEMAPHORE_PAD 8
#endif

/* Whether <linux/semaphore.h> exists (2.6.26) or <asm/semaphore.h> only;
 * the emulator's own code (built without __KERNEL__) may always use it. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 26) || !defined(__KERNEL__)
#define EMU_LINUX_SEMAPHORE_H 1
#else
#define EMU_LINUX_SEMAPHORE_H 0
#endif
/* From 2.6.22 generic_make_request called from inside a queue's function
 * queues the bio for the task and sends it once the outer call's function
 * has returned; before, it recurses. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 22)
#define EMU_BIO_LIST 1
#else
#define EMU_BIO_LIST 0
#endif

/*
 * What a module may call or name. The emulator's own code (built without
 * __KERNEL__) always sees everything; a module sees only its release's.
 */
#ifdef __KERNEL__
#define EMU_MODULE_VIEW 1
#else
#define EMU_MODULE_VIEW 0
#endif

/* kzalloc arrived with 2.6.14. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 14) || !EMU_MODULE_VIEW
#define EMU_KZALLOC 1
#else
#define EMU_KZALLOC 0
#endif

/* atomic_cmpxchg arrived with 2.6.15. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 15) || !EMU_MODULE_VIEW
#define EMU_ATOMIC_CMPXCHG 1
#else
#define EMU_ATOMIC_CMPXCHG 0
#endif

/* struct mutex and its calls arrived with 2.6.16. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16) || !EMU_MODULE_VIEW
#define EMU_MUTEX 1
#else
#define EMU_MUTEX 0
#endif

/* The object cache's typedef kmem_cache_t exists up to 2.6.22. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 23) || !EMU_MODULE_VIEW
#define EMU_KMEM_CACHE_T 1
#else
#define EMU_KMEM_CACHE_T 0
#endif

/* The cache's struct is named kmem_cache from 2.6.15, kmem_cache_s before. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 15) || !EMU_MODULE_VIEW
#define EMU_STRUCT_KMEM_CACHE 1
#else
#define EMU_STRUCT_KMEM_CACHE 0
#endif

/* <asm/semaphore.h> exists up to 2.6.27 (from 2.6.26 it only forwards). */
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 28) || !EMU_MODULE_VIEW
#define EMU_ASM_SEMAPHORE_H 1
#else
#define EMU_ASM_SEMAPHORE_H 0
#endif
#endif
