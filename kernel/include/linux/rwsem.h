#ifndef _EMU_LINUX_RWSEM_H
#define _EMU_LINUX_RWSEM_H
#include "linux/list.h"
#include "linux/lockdep.h"

/* Read-write semaphore. Waiters are served in arrival order, so a writer
 * that waits holds back readers that come after it. activity: 0 free,
 * n > 0 readers inside, -1 a writer inside. */
struct rw_semaphore {
	volatile unsigned int lock;
	int activity;
	struct list_head wait_list;
};
#define __RWSEM_INITIALIZER(name) { 0, 0, { &(name).wait_list, &(name).wait_list } }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

__KERNEL_C void __init_rwsem(struct rw_semaphore *sem, const struct lock_class_key *key);
#define init_rwsem(sem) \
	do { \
		EMU_LOCK_CLASS_KEY(__key, sem); \
		__init_rwsem((sem), &__key); \
	} while (0)
__KERNEL_C void down_read(struct rw_semaphore *sem);
__KERNEL_C int down_read_trylock(struct rw_semaphore *sem);
__KERNEL_C void up_read(struct rw_semaphore *sem);
__KERNEL_C void down_write(struct rw_semaphore *sem);
__KERNEL_C int down_write_trylock(struct rw_semaphore *sem);
__KERNEL_C void up_write(struct rw_semaphore *sem);
__KERNEL_C void downgrade_write(struct rw_semaphore *sem);
#endif
