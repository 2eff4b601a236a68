#ifndef _EMU_LINUX_EMU_SEMAPHORE_H
#define _EMU_LINUX_EMU_SEMAPHORE_H
/* The semaphore itself, whichever header a release offers it through. */
#include "linux/list.h"
#include "linux/release.h"

/* A counting semaphore: waiters are served first come, first served. */
struct semaphore {
	volatile unsigned int lock;
	unsigned int count;
	struct list_head wait_list;
#if EMU_SEMAPHORE_PAD
	char __pad[EMU_SEMAPHORE_PAD];
#endif
};

#if EMU_SEMAPHORE_PAD
#define __EMU_SEMAPHORE_PAD_INIT , { 0 }
#else
#define __EMU_SEMAPHORE_PAD_INIT
#endif
#define __SEMAPHORE_INITIALIZER(name, n) \
	{ 0, (n), { &(name).wait_list, &(name).wait_list } __EMU_SEMAPHORE_PAD_INIT }
#define __DECLARE_SEMAPHORE_GENERIC(name, count) struct semaphore name = __SEMAPHORE_INITIALIZER(name, count)
#define DECLARE_MUTEX(name) __DECLARE_SEMAPHORE_GENERIC(name, 1)
#define DECLARE_MUTEX_LOCKED(name) __DECLARE_SEMAPHORE_GENERIC(name, 0)

__KERNEL_C void sema_init(struct semaphore *sem, int val);
static inline void init_MUTEX(struct semaphore *sem) { sema_init(sem, 1); }
static inline void init_MUTEX_LOCKED(struct semaphore *sem) { sema_init(sem, 0); }
/* May sleep. */
__KERNEL_C void down(struct semaphore *sem);
/* May sleep; -EINTR when a signal the task allows is pending. */
__KERNEL_C int down_interruptible(struct semaphore *sem);
/* 0 when taken, 1 when it would have to wait. */
__KERNEL_C int down_trylock(struct semaphore *sem);
__KERNEL_C void up(struct semaphore *sem);
#endif
