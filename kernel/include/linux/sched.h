#ifndef _EMU_LINUX_SCHED_H
#define _EMU_LINUX_SCHED_H
#include "linux/kernel.h"
#include "linux/signal.h"
#include "linux/spinlock.h"
#include "asm/atomic.h"

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_DEAD 64
#define TASK_COMM_LEN 16

#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_KERNEL (CLONE_FS | CLONE_FILES | CLONE_SIGHAND)

struct mm_struct;
struct files_struct;
struct emu_task;

/*
 * Every task is a thread of the host. What the kernel's checks need is kept
 * per task: the spinlocks it holds, its interrupt state, whether it runs in
 * the completion context, and its big-kernel-lock depth.
 */
struct task_struct {
	volatile long state;
	unsigned int flags;		/* PF_*; the task's own */
	pid_t pid;
	char comm[TASK_COMM_LEN];
	struct mm_struct *mm;		/* the process's address space; none for kernel threads */
	struct files_struct *files;	/* open files of a process */
	u64 pending_signals;		/* a bit per signal; changed atomically */
	u64 blocked_signals;
	int preempt_count;		/* spinlocks held and preempt_disable depth */
	unsigned long irqs_off;		/* interrupts disabled on this task's processor */
	int hardirq;			/* runs in the block layer's completion context */
	int lock_depth;			/* big kernel lock depth, -1 when not held */
	atomic_t usage;
	struct emu_task *emu;		/* the host thread behind the task */
};

/* The task writes back for others: what it allocates must not wait on
 * I/O, so the kernel reports __GFP_IO and __GFP_FS allocations it makes. */
#define PF_MEMALLOC 0x00000800

__KERNEL_C struct task_struct *get_current(void);
#define current get_current()

/* A waker changes a sleeping task's state from another thread, so the
 * state is only ever touched atomically. */
#define __set_current_state(s) do { __atomic_store_n(&current->state, (s), __ATOMIC_RELAXED); } while (0)
#define set_current_state(s) do { __atomic_store_n(&current->state, (s), __ATOMIC_SEQ_CST); } while (0)

/* Sleeps when the task's state is not TASK_RUNNING, until woken (or, when
 * interruptible, until a signal it allows is pending); otherwise yields. */
__KERNEL_C void schedule(void);
/* schedule() as a wait for I/O: the task counts as in iowait meanwhile. */
__KERNEL_C void io_schedule(void);
/* Sets a sleeping (or about to sleep) task running; 1 when it was not
 * running, 0 when the wake-up found nothing to do. */
__KERNEL_C int wake_up_process(struct task_struct *p);
__KERNEL_C void yield(void);
__KERNEL_C int cond_resched(void);
/* Reports "scheduling while atomic" when the task may not sleep here. */
__KERNEL_C void __might_sleep(const char *file, int line);
#define might_sleep() __might_sleep(__FILE__, __LINE__)

__KERNEL_C int signal_pending(struct task_struct *p);
__KERNEL_C int send_sig(int sig, struct task_struct *p, int priv);
__KERNEL_C int kill_proc(pid_t pid, int sig, int priv);
__KERNEL_C void flush_signals(struct task_struct *p);
__KERNEL_C void allow_signal(int sig);
__KERNEL_C void disallow_signal(int sig);

/* Starts fn(arg) as a kernel thread; its pid or a negative error. */
__KERNEL_C int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
/* Names the thread, drops the caller's address space and blocks every
 * signal. */
__KERNEL_C void daemonize(const char *name, ...) __attribute__((format(printf, 1, 2)));
__KERNEL_C void do_exit(long code) __attribute__((noreturn));

static inline void get_task_struct(struct task_struct *t) { atomic_inc(&t->usage); }
__KERNEL_C void put_task_struct(struct task_struct *t);

/* The big kernel lock: released while its holder sleeps. */
__KERNEL_C void lock_kernel(void);
__KERNEL_C void unlock_kernel(void);
#endif
