/* A small module for the loader's tests: a value set at load, a worker
 * thread that ends at unload, and a thread of its own code on request. */
#include <linux/completion.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/release.h>
#if EMU_LINUX_SEMAPHORE_H
#include <linux/semaphore.h>
#else
#include <asm/semaphore.h>
#endif

/* 41 in the file; every load's init makes it 42. */
static int loads = 41;

static pid_t worker_pid;
static DECLARE_COMPLETION(worker_started);
static DECLARE_COMPLETION(worker_done);
static DECLARE_MUTEX_LOCKED(worker_never);
static int worker_returns;

/* Set: the worker signals its end with complete() and returns, instead of
 * complete_and_exit. */
__KERNEL_C void simple_worker_returns(int returns);
void simple_worker_returns(int returns) { worker_returns = returns; }

/* Sleeps until unload sends it SIGTERM. */
static int simple_worker(void *arg)
{
	(void)arg;
	daemonize("ksimpled");
	allow_signal(SIGTERM);
	complete(&worker_started);
	if (down_interruptible(&worker_never) == 0)
		up(&worker_never);
	if (worker_returns) {
		complete(&worker_done);
		return 0;
	}
	complete_and_exit(&worker_done, 0);
}

/* Runs the module's own code until *release completes. */
static int simple_waiter(void *arg)
{
	daemonize("ksimplew");
	wait_for_completion((struct completion *)arg);
	return 0;
}

__KERNEL_C int simple_start_waiter(struct completion *release);
int simple_start_waiter(struct completion *release)
{
	return kernel_thread(simple_waiter, release, CLONE_KERNEL);
}

__KERNEL_C int simple_counter(void);
int simple_counter(void) { return loads; }

static int simple_init(void)
{
	loads++;
	worker_pid = kernel_thread(simple_worker, 0, CLONE_KERNEL);
	if (worker_pid < 0)
		return worker_pid;
	wait_for_completion(&worker_started);
	printk(KERN_INFO "simple: loaded, counter %d\n", loads);
	return 0;
}

static void simple_exit(void)
{
	int got = try_module_get(THIS_MODULE);
	printk(KERN_INFO "simple: unloading, try_module_get gives %d\n", got);
	if (got)
		module_put(THIS_MODULE);
	kill_proc(worker_pid, SIGTERM, 1);
	wait_for_completion(&worker_done);
}

module_init(simple_init);
module_exit(simple_exit);
MODULE_LICENSE("GPL");
