/*
 * Supplies NULL and offsetof when not already defined, in C or C++ form.
 */
#ifndef _EMU_LINUX_STDDEF_H
#define _EMU_LINUX_STDDEF_H
#ifndef NULL
#ifdef __cplusplus
#define NULL nullptr
#else
#define NULL ((void *)0)
#endif
#endif
#ifndef offsetof
#define offsetof(type, member) __builtin_offsetof(type, member)
#endif
#endif
