/*
 * Kernel annotation macros reduced to nothing or to compiler builtins, plus linkage words that
 * give kernel functions C linkage under C++.
 */
#ifndef _EMU_LINUX_COMPILER_H
#define _EMU_LINUX_COMPILER_H
/* Address-space markers are documentation here: nothing checks them. */
#define __user
#define __iomem
#define __kernel
#define __force
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define barrier() __asm__ __volatile__("" ::: "memory")
#define __init
#define __exit
#define asmlinkage
#define fastcall
#define noinline __attribute__((noinline))
#ifdef __cplusplus
/* Under C++ this gives C linkage, so C and C++ sources name the same symbols. */
#define __KERNEL_C extern "C"
#define __KERNEL_NOEXCEPT noexcept
#else
#define __KERNEL_C extern
#define __KERNEL_NOEXCEPT
#endif
#endif
