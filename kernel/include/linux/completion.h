/*
 * A completion is a done count paired with a wait queue, on which tasks sleep until another
 * signals it.
 */
#ifndef _EMU_LINUX_COMPLETION_H
#define _EMU_LINUX_COMPLETION_H
#include "linux/wait.h"

struct completion {
	unsigned int done;
	wait_queue_head_t wait;
};
#define COMPLETION_INITIALIZER(work) { 0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)

__KERNEL_C void init_completion(struct completion *x);
/* Resets only the done count, so the completion can be waited on again. */
#define INIT_COMPLETION(x) ((x).done = 0)
/* May sleep. */
__KERNEL_C void wait_for_completion(struct completion *x);
__KERNEL_C void complete(struct completion *x);
__KERNEL_C void complete_all(struct completion *x);
/* Completes x and ends the calling kernel thread with code. */
__KERNEL_C void complete_and_exit(struct completion *x, long code) __attribute__((noreturn));
#endif
