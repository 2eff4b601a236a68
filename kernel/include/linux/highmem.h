#ifndef _EMU_LINUX_HIGHMEM_H
#define _EMU_LINUX_HIGHMEM_H
#include "linux/mm.h"
/* May sleep. Gives the page a kernel address until kunmap. */
__KERNEL_C void *kmap(struct page *page);
__KERNEL_C void kunmap(struct page *page);
#endif
