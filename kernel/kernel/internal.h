// What the emulated kernel's own sources share about tasks and checks.
#ifndef EMU_KERNEL_INTERNAL_H
#define EMU_KERNEL_INTERNAL_H
#include <linux/sched.h>

#include "host/host.h"

struct emu_task {
	struct task_struct *task;
	struct host_parker *parker;
	struct host_thread *thread;	/* none for a host thread adopted as a task */
	int (*fn)(void *);		/* a kernel thread's entry */
	void *arg;
	void *exit_jmp;			/* where do_exit returns to */
	long exit_code;
	volatile int exited;
	int kernel_thread;		/* started by kernel_thread */
	void *body;			/* a test task's function */
};

/* Raises the task's atomic depth without taking a lock. */
void emu_raw_lock(volatile unsigned int *lock);
void emu_raw_unlock(volatile unsigned int *lock);
/* Frees an exited task's host thread. */
void emu_reap_tasks(void);
/* Module code range checks for the loader. */
int emu_task_runs_fn_in(unsigned long start, unsigned long end);
#endif
