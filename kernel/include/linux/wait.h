/*
 * Wait queues: a head pairs a spinlock with a list of entries, each naming a task. Sleepers
 * bracket each sleep with prepare_to_wait and finish_wait, and the wait_event macros loop through
 * queue, test and schedule until the condition holds or, for the interruptible form, a signal is
 * pending.
 */
#ifndef _EMU_LINUX_WAIT_H
#define _EMU_LINUX_WAIT_H
#include "linux/errno.h"
#include "linux/list.h"
#include "linux/sched.h"
#include "linux/spinlock.h"

struct task_struct;
typedef struct __wait_queue {
	struct task_struct *task;
	struct list_head task_list;
} wait_queue_t;

typedef struct __wait_queue_head {
	spinlock_t lock;
	struct list_head task_list;
} wait_queue_head_t;

/* The list links to itself, which is how an empty list reads. */
#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { SPIN_LOCK_UNLOCKED, { &(name).task_list, &(name).task_list } }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
/* A self-linked entry reads as unqueued, so prepare_to_wait adds it on the first round only. */
#define DEFINE_WAIT(name) wait_queue_t name = { current, { &(name).task_list, &(name).task_list } }

__KERNEL_C void init_waitqueue_head(wait_queue_head_t *q);
/* Queue the current task on q and set its state; finish_wait undoes both. */
__KERNEL_C void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
__KERNEL_C void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);
/* Wakes every sleeper on q. */
__KERNEL_C void wake_up(wait_queue_head_t *q);
#define wake_up_all(q) wake_up(q)
/* Wakes only the sleepers in TASK_INTERRUPTIBLE. */
__KERNEL_C void wake_up_interruptible(wait_queue_head_t *q);

/* The state is set before the test, so a wake_up issued after the test still finds this task. */
#define __wait_event(wq, condition, state, ret) \
	do { \
		DEFINE_WAIT(__wait); \
		for (;;) { \
			prepare_to_wait(&(wq), &__wait, state); \
			if (condition) \
				break; \
			if ((state) == TASK_INTERRUPTIBLE && signal_pending(current)) { \
				ret = -ERESTARTSYS; \
				break; \
			} \
			schedule(); \
		} \
		finish_wait(&(wq), &__wait); \
	} while (0)
#define wait_event(wq, condition) \
	do { int __ret = 0; if (!(condition)) __wait_event(wq, condition, TASK_UNINTERRUPTIBLE, __ret); (void)__ret; } while (0)
#define wait_event_interruptible(wq, condition) \
	({ int __ret = 0; if (!(condition)) __wait_event(wq, condition, TASK_INTERRUPTIBLE, __ret); __ret; })
#endif
