#ifndef _EMU_LINUX_HIGHMEM_H
#define _EMU_LINUX_HIGHMEM_H
#include "linux/mm.h"
/* kmap addresses of high memory pages come from a pool of this many
 * slots, as on i386 without PAE. */
#define LAST_PKMAP 1024
/* May sleep, until a slot is free. Gives the page a kernel address; after
 * its kunmap the address stays until the pool's slots are next flushed. */
__KERNEL_C void *kmap(struct page *page);
__KERNEL_C void kunmap(struct page *page);
#endif
