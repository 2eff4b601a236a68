/*
 * Declares the emulated kernel's vmalloc allocator and vfree, which releases its blocks.
 */
#ifndef _EMU_LINUX_VMALLOC_H
#define _EMU_LINUX_VMALLOC_H
#include "linux/types.h"
/* May sleep. */
__KERNEL_C void *vmalloc(unsigned long size);
__KERNEL_C void vfree(const void *addr);
#endif
