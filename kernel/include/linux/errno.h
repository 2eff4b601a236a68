/*
 * Kernel error numbers, which failing calls return negated.
 */
#ifndef _EMU_LINUX_ERRNO_H
#define _EMU_LINUX_ERRNO_H
#define EPERM 1
#define ENOENT 2
#define ESRCH 3
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define E2BIG 7
#define EBADF 9
#define ECHILD 10
#define EAGAIN 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define EINVAL 22
#define ENFILE 23
#define EMFILE 24
#define ENOTTY 25
#define ENOSPC 28
#define ESPIPE 29
#define EDEADLK 35
#define ENOSYS 38
#define EOPNOTSUPP 95
/* A kernel-internal code above the ordinary range, asking for an interrupted call to be restarted. */
#define ERESTARTSYS 512
#endif
