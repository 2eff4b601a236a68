// What the emulated kernel's own sources share about tasks and checks.
#ifndef EMU_KERNEL_INTERNAL_H
#define EMU_KERNEL_INTERNAL_H
#include "linux/sched.h"

#include "host/host.h"

#include <cstdarg>
#include <string>

struct emu_task {
	struct task_struct *task;
	struct host_parker *parker;	/* where the task sleeps; guards state changes by wakers */
	struct host_thread *thread;	/* none for a host thread adopted as a task */
	int (*fn)(void *);		/* a kernel thread's entry */
	void *arg;
	void *exit_jmp;			/* where do_exit returns to */
	long exit_code;
	int exited;			/* set under the task table's lock */
	int exiting;			/* in do_exit: runs none of its entry's code any more */
	int kernel_thread;		/* started by kernel_thread */
	void *body;			/* a test task's function */
	struct module *fn_module;	/* the module holding a kernel thread's entry */
};

/* A plain spinning lock for the kernel's own records: unlike spin_lock it
 * leaves the task's preempt count alone, so a sleeper may drop it. */
void emu_raw_lock(volatile unsigned int *lock);
void emu_raw_unlock(volatile unsigned int *lock);
/* Wakes p when its state is one of `states`; 1 when it was woken. */
int wake_up_state(struct task_struct *p, long states);
/* Joins the host threads of exited tasks and drops their references. */
void emu_reap_tasks(void);
/* Whether a live kernel thread's entry lies in [start, end). */
int emu_task_runs_fn_in(unsigned long start, unsigned long end);
/* Writes the kernel log to standard error and stops the program: for
 * faults after which the emulation cannot go on. */
[[noreturn]] void emu_die(void);
/* printk's text: formatted as the kernel's vsnprintf does (vsprintf.cc). */
std::string emu_format(const char *fmt, va_list ap);
#endif
