#ifndef _EMU_LINUX_STRING_H
#define _EMU_LINUX_STRING_H
#include "linux/types.h"
/* The kernel's string helpers behave as the C library's; the emulated
 * kernel lends the host's, declared exactly as the host declares them. */
__KERNEL_C void *memset(void *, int, size_t) __KERNEL_NOEXCEPT;
__KERNEL_C void *memcpy(void *__restrict, const void *__restrict, size_t) __KERNEL_NOEXCEPT;
__KERNEL_C void *memmove(void *, const void *, size_t) __KERNEL_NOEXCEPT;
__KERNEL_C int memcmp(const void *, const void *, size_t) __KERNEL_NOEXCEPT;
__KERNEL_C size_t strlen(const char *) __KERNEL_NOEXCEPT;
__KERNEL_C int strcmp(const char *, const char *) __KERNEL_NOEXCEPT;
__KERNEL_C int strncmp(const char *, const char *, size_t) __KERNEL_NOEXCEPT;
__KERNEL_C char *strncpy(char *__restrict, const char *__restrict, size_t) __KERNEL_NOEXCEPT;
__KERNEL_C char *strcpy(char *__restrict, const char *__restrict) __KERNEL_NOEXCEPT;
#endif
