#ifndef _EMU_LINUX_KERNEL_H
#define _EMU_LINUX_KERNEL_H
#include "linux/types.h"
#include "linux/string.h"
#include "linux/err.h"

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

typedef __builtin_va_list va_list;
#ifndef va_start
#define va_start(v, l) __builtin_va_start(v, l)
#define va_end(v) __builtin_va_end(v)
#define va_arg(v, l) __builtin_va_arg(v, l)
#endif

/* Appends to the kernel log; a line ends at "\n", so several calls may
 * build one line. */
__KERNEL_C int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Nonzero when a rate-limited message may be printed now: ten in five
 * seconds, then "printk: N messages suppressed." before the next one. */
__KERNEL_C int printk_ratelimit(void);
__KERNEL_C int sprintf(char *__restrict, const char *__restrict, ...) __KERNEL_NOEXCEPT;
__KERNEL_C int snprintf(char *__restrict, size_t, const char *__restrict, ...) __KERNEL_NOEXCEPT;

/* Reports a kernel bug in the log and stops the offending task. */
__KERNEL_C void __emu_bug(const char *file, int line, const char *what) __attribute__((noreturn));
#define BUG() __emu_bug(__FILE__, __LINE__, "BUG()")
#define BUG_ON(cond) do { if (unlikely(cond)) __emu_bug(__FILE__, __LINE__, #cond); } while (0)

#define container_of(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define ALIGN(x, a) (((x) + (a) - 1) & ~((a) - 1))
#endif
