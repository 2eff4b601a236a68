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
	int in_iowait;			/* sleeps in io_schedule; read and written atomically */
};

/* A plain spinning lock for the kernel's own records: unlike spin_lock it
 * leaves the task's preempt count alone, so a sleeper may drop it. */
void emu_raw_lock(volatile unsigned int *lock);
void emu_raw_unlock(volatile unsigned int *lock);
/* The semaphore behind struct mutex: set up without a lock class of its
 * own, and taken and given with the kind of lock the validator sees. */
struct semaphore;
void emu_sema_setup(struct semaphore *sem, int val);
int emu_down(struct semaphore *sem, int state, int kind, unsigned long ip);
int emu_down_trylock(struct semaphore *sem, int kind, unsigned long ip);
void emu_up(struct semaphore *sem, int kind);
struct mutex;
/* mutex_lock of a lock nested in one of its own class (EMU_LOCK_NESTED). */
void emu_mutex_lock_nested(struct mutex *lock, int subclass, unsigned long ip);
/* Wakes p when its state is one of `states`; 1 when it was woken. */
int wake_up_state(struct task_struct *p, long states);
/* The calling thread's task, or none while it is still being made one. */
struct task_struct *emu_current_if_any(void);
/* The world was reseeded: every task's preemption stream is keyed anew. */
void emu_preempt_reseed(void);
/* The pid of the task started last. */
pid_t emu_last_pid(void);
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
