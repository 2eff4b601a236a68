#ifndef _EMU_ASM_UACCESS_H
#define _EMU_ASM_UACCESS_H
#include "linux/types.h"
/*
 * Copies between the kernel and the current process's memory. They may
 * fault pages in (taking mmap_sem for reading) and so may sleep; they
 * return the number of bytes NOT copied, stopping at the first byte that
 * cannot be reached. A task without an address space copies nothing.
 */
__KERNEL_C unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
__KERNEL_C unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
__KERNEL_C int __put_user_bytes(void __user *to, const void *from, unsigned long n);
__KERNEL_C int __get_user_bytes(void *to, const void __user *from, unsigned long n);
/* 0 or -EFAULT. */
#define put_user(x, ptr) \
	({ __typeof__(*(ptr)) __pu_val = (x); __put_user_bytes((ptr), &__pu_val, sizeof(*(ptr))); })
#define get_user(x, ptr) \
	({ __typeof__(*(ptr)) __gu_val; int __gu_err = __get_user_bytes(&__gu_val, (ptr), sizeof(*(ptr))); \
	   (x) = __gu_val; __gu_err; })
#define VERIFY_READ 0
#define VERIFY_WRITE 1
/* Whether [addr, addr + size) lies below the user limit; says nothing of
 * whether it is mapped. */
__KERNEL_C int access_ok(int type, const void __user *addr, unsigned long size);
#endif
