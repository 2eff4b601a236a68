#ifndef _EMU_LINUX_TYPES_H
#define _EMU_LINUX_TYPES_H
#include "linux/compiler.h"
#include "linux/stddef.h"

typedef signed char s8;
typedef unsigned char u8;
typedef short s16;
typedef unsigned short u16;
typedef int s32;
typedef unsigned int u32;
typedef long long s64;
typedef unsigned long long u64;
typedef s8 __s8;
typedef u8 __u8;
typedef s16 __s16;
typedef u16 __u16;
typedef s32 __s32;
typedef u32 __u32;
typedef s64 __s64;
typedef u64 __u64;

typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ptrdiff_t;
/* Written to agree with the C library's own definitions, so the emulated
 * kernel's sources can see both. */
typedef __PTRDIFF_TYPE__ ssize_t;
typedef __INT64_TYPE__ loff_t;
typedef int pid_t;
/* The kernel's dev_t is 32 bits; the host's may be wider, hence the name. */
typedef u32 __kernel_dev_t;
#define dev_t __kernel_dev_t
typedef unsigned int gfp_t;
typedef unsigned short umode_t;
/* Large block devices are configured in: sector numbers are 64-bit. */
typedef u64 sector_t;
#endif
