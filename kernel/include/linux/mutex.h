#ifndef _EMU_LINUX_MUTEX_H
#define _EMU_LINUX_MUTEX_H
#include "linux/emu_semaphore.h"
#include "linux/release.h"

#if EMU_MUTEX

struct task_struct;

/* A sleeping lock with one owner: only the task that took it may release
 * it, and taking it twice in one task is caught. */
struct mutex {
	struct semaphore __sem;
	struct task_struct *__owner;
};

#define __MUTEX_INITIALIZER(name) { __SEMAPHORE_INITIALIZER((name).__sem, 1), 0 }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

__KERNEL_C void __mutex_init(struct mutex *lock, const struct lock_class_key *key);
#define mutex_init(lock) \
	do { \
		EMU_LOCK_CLASS_KEY(__key, lock); \
		__mutex_init((lock), &__key); \
	} while (0)
/* May sleep. */
__KERNEL_C void mutex_lock(struct mutex *lock);
/* May sleep; -EINTR when a signal the task allows is pending. */
__KERNEL_C int mutex_lock_interruptible(struct mutex *lock);
/* 1 when taken, 0 when busy (the opposite of down_trylock). */
__KERNEL_C int mutex_trylock(struct mutex *lock);
__KERNEL_C void mutex_unlock(struct mutex *lock);
__KERNEL_C int mutex_is_locked(struct mutex *lock);
#endif /* EMU_MUTEX */
#endif
