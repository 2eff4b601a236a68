/*
 * Error pointers carry a negative errno from -4095 to -1 in a pointer value, recognised by its
 * range.
 */
#ifndef _EMU_LINUX_ERR_H
#define _EMU_LINUX_ERR_H
#define MAX_ERRNO 4095
#define IS_ERR_VALUE(x) ((unsigned long)(x) >= (unsigned long)-MAX_ERRNO)
static inline void *ERR_PTR(long error) { return (void *)error; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline long IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
#endif
