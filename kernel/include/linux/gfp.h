#ifndef _EMU_LINUX_GFP_H
#define _EMU_LINUX_GFP_H
#include "linux/types.h"
#define __GFP_HIGHMEM 0x02u
#define __GFP_WAIT 0x10u	/* may sleep */
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u		/* may start I/O */
#define __GFP_FS 0x80u		/* may call into file systems */
#define __GFP_COMP 0x4000u
#define __GFP_ZERO 0x8000u
#define __GFP_HARDWALL 0x40000u
#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOIO (__GFP_WAIT)
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_USER (__GFP_WAIT | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)

struct page;
/* May sleep unless the class is atomic. */
__KERNEL_C struct page *alloc_pages(gfp_t gfp, unsigned int order);
#define alloc_page(gfp) alloc_pages(gfp, 0)
/* Drops the caller's reference on a block; the last one frees it. */
__KERNEL_C void __free_pages(struct page *page, unsigned int order);
#define __free_page(page) __free_pages((page), 0)
/* Low memory only: the block's address, or 0. */
__KERNEL_C unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
#define __get_free_page(gfp) __get_free_pages((gfp), 0)
__KERNEL_C unsigned long get_zeroed_page(gfp_t gfp);
__KERNEL_C void free_pages(unsigned long addr, unsigned int order);
#define free_page(addr) free_pages((addr), 0)
#endif
