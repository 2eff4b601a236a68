#ifndef _EMU_LINUX_EMU_SEMAPHORE_H
#define _EMU_LINUX_EMU_SEMAPHORE_H
/* The semaphore itself, whichever header a release offers it through. */
#include "linux/list.h"
#include "linux/lockdep.h"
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

__KERNEL_C void __sema_init(struct semaphore *sem, int val, const struct lock_class_key *key);
__KERNEL_C void __init_MUTEX(struct semaphore *sem, int val, const struct lock_class_key *key);
/* A semaphore of count 1 is checked as a lock until a task other than its
 * taker gives it back, or its taker returns to user space holding it: then
 * it is a signal. Of any other count it is a signal or a counter. */
#define sema_init(sem, val) \
	do { \
		EMU_LOCK_CLASS_KEY(__key, sem); \
		__sema_init((sem), (val), &__key); \
	} while (0)
/* A semaphore used as a mutex: one held on return to user space is
 * reported. */
#define init_MUTEX(sem) \
	do { \
		EMU_LOCK_CLASS_KEY(__key, sem); \
		__init_MUTEX((sem), 1, &__key); \
	} while (0)
#define init_MUTEX_LOCKED(sem) sema_init(sem, 0)
/* May sleep. */
__KERNEL_C void down(struct semaphore *sem);
/* May sleep; -EINTR when a signal the task allows is pending. */
__KERNEL_C int down_interruptible(struct semaphore *sem);
/* 0 when taken, 1 when it would have to wait. */
__KERNEL_C int down_trylock(struct semaphore *sem);
__KERNEL_C void up(struct semaphore *sem);
#endif
