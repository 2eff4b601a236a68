// Tasks: every task is a host thread with its own `current`. Sleeping,
// waking, signals, kernel threads and the atomic-context checks.
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "emu/emu.h"
#include "linux/errno.h"
#include "linux/sched.h"

#include "kernel/internal.h"

namespace {

std::mutex task_table_lock;
std::vector<struct task_struct *> task_table;  // live tasks
std::vector<struct emu_task *> zombies;        // exited, thread not yet joined
pid_t next_pid = 1;
thread_local struct task_struct *this_task;

struct host_mutex *bkl;
struct task_struct *bkl_owner;

struct task_struct *task_new(const char *name, struct mm_struct *mm)
{
	auto *t = new task_struct{};
	auto *e = new emu_task{};
	e->task = t;
	e->parker = host_parker_new();
	t->emu = e;
	t->state = TASK_RUNNING;
	t->lock_depth = -1;
	t->mm = mm;
	atomic_set(&t->usage, 1);
	snprintf(t->comm, sizeof(t->comm), "%s", name);
	std::lock_guard<std::mutex> l(task_table_lock);
	t->pid = next_pid++;
	task_table.push_back(t);
	return t;
}

void task_unlist(struct task_struct *t)
{
	std::lock_guard<std::mutex> l(task_table_lock);
	for (auto it = task_table.begin(); it != task_table.end(); ++it)
		if (*it == t) {
			task_table.erase(it);
			break;
		}
}

// A host thread that the kernel did not start (the test's own thread)
// becomes a task the first time it asks for `current`.
struct adopted_task {
	struct task_struct *t = nullptr;
	~adopted_task()
	{
		if (!t)
			return;
		task_unlist(t);
		t->emu->exited = 1;
		put_task_struct(t);
	}
};
thread_local adopted_task adopted;

void task_finish(struct task_struct *t, long code)
{
	struct emu_task *e = t->emu;
	e->exit_code = code;
	t->preempt_count = 0;
	t->irqs_off = 0;
	task_unlist(t);
	{
		std::lock_guard<std::mutex> l(task_table_lock);
		zombies.push_back(e);
	}
	__atomic_store_n(&t->state, TASK_DEAD, __ATOMIC_SEQ_CST);
	__atomic_store_n(&e->exited, 1, __ATOMIC_SEQ_CST);
	this_task = nullptr;
}

void task_trampoline(void *arg)
{
	auto *t = static_cast<struct task_struct *>(arg);
	struct emu_task *e = t->emu;
	this_task = t;
	std::jmp_buf jb;
	e->exit_jmp = &jb;
	long code;
	if (setjmp(jb) == 0) {
		if (e->body)
			(*static_cast<std::function<void()> *>(e->body))();
		code = e->fn ? e->fn(e->arg) : 0;
	} else {
		code = e->exit_code;
	}
	if (t->lock_depth >= 0) {
		t->lock_depth = 0;
		unlock_kernel();
	}
	task_finish(t, code);
}

int stop_on_signal(void *arg)
{
	auto *t = static_cast<struct task_struct *>(arg);
	return t->state == TASK_INTERRUPTIBLE && signal_pending(t);
}

}  // namespace

struct task_struct *get_current(void)
{
	if (!this_task) {
		adopted.t = task_new("test", nullptr);
		this_task = adopted.t;
	}
	return this_task;
}

void put_task_struct(struct task_struct *t)
{
	if (!atomic_dec_and_test(&t->usage))
		return;
	struct emu_task *e = t->emu;
	host_parker_free(e->parker);
	delete static_cast<std::function<void()> *>(e->body);
	delete e;
	delete t;
}

void __might_sleep(const char *file, int line)
{
	struct task_struct *t = current;
	if (t->preempt_count > 0 || t->irqs_off || t->hardirq)
		emu::report_bug("scheduling while atomic: %s/%d/%#x at %s:%d%s%s", t->comm, t->pid,
				(unsigned)t->preempt_count, file, line, t->irqs_off ? " (irqs disabled)" : "",
				t->hardirq ? " (in completion context)" : "");
}

void schedule(void)
{
	struct task_struct *t = current;
	if (t->preempt_count > 0 || t->irqs_off || t->hardirq)
		emu::report_bug("scheduling while atomic: %s/%d/%#x", t->comm, t->pid, (unsigned)t->preempt_count);
	int depth = t->lock_depth;
	if (depth >= 0) {
		bkl_owner = nullptr;
		host_mutex_unlock(bkl);
	}
	if (__atomic_load_n(&t->state, __ATOMIC_SEQ_CST) == TASK_RUNNING)
		host_yield();
	else
		host_park(t->emu->parker, stop_on_signal, t);
	__atomic_store_n(&t->state, TASK_RUNNING, __ATOMIC_SEQ_CST);
	if (depth >= 0) {
		host_mutex_lock(bkl);
		bkl_owner = t;
	}
}

int wake_up_process(struct task_struct *p)
{
	host_unpark(p->emu->parker);
	return 1;
}

void yield(void)
{
	set_current_state(TASK_RUNNING);
	schedule();
}

int cond_resched(void)
{
	might_sleep();
	host_yield();
	return 0;
}

int signal_pending(struct task_struct *p)
{
	u64 pending = __atomic_load_n(&p->pending_signals, __ATOMIC_SEQ_CST);
	u64 blocked = __atomic_load_n(&p->blocked_signals, __ATOMIC_SEQ_CST);
	return (pending & ~blocked) != 0;
}

int send_sig(int sig, struct task_struct *p, int)
{
	if (sig <= 0 || sig > _NSIG)
		return -EINVAL;
	__atomic_fetch_or(&p->pending_signals, __sigbit(sig), __ATOMIC_SEQ_CST);
	wake_up_process(p);
	return 0;
}

int kill_proc(pid_t pid, int sig, int priv)
{
	struct task_struct *found = nullptr;
	{
		std::lock_guard<std::mutex> l(task_table_lock);
		for (auto *t : task_table)
			if (t->pid == pid) {
				found = t;
				get_task_struct(t);
				break;
			}
	}
	if (!found)
		return -ESRCH;
	int ret = send_sig(sig, found, priv);
	put_task_struct(found);
	return ret;
}

void flush_signals(struct task_struct *p) { __atomic_store_n(&p->pending_signals, 0, __ATOMIC_SEQ_CST); }

void allow_signal(int sig) { __atomic_fetch_and(&current->blocked_signals, ~__sigbit(sig), __ATOMIC_SEQ_CST); }

void disallow_signal(int sig)
{
	__atomic_fetch_or(&current->blocked_signals, __sigbit(sig), __ATOMIC_SEQ_CST);
	__atomic_fetch_and(&current->pending_signals, ~__sigbit(sig), __ATOMIC_SEQ_CST);
}

extern "C" int emu_fault_kernel_thread(void);

int kernel_thread(int (*fn)(void *), void *arg, unsigned long)
{
	if (emu_fault_kernel_thread())
		return -EAGAIN;
	struct task_struct *parent = current;
	struct task_struct *t = task_new(parent->comm, parent->mm);
	t->emu->fn = fn;
	t->emu->arg = arg;
	t->emu->kernel_thread = 1;
	pid_t pid = t->pid;
	// The task's own reference goes to the zombie list; the thread is
	// joined there.
	t->emu->thread = host_thread_start(task_trampoline, t);
	return pid;
}

void daemonize(const char *name, ...)
{
	struct task_struct *t = current;
	va_list ap;
	va_start(ap, name);
	vsnprintf(t->comm, sizeof(t->comm), name, ap);
	va_end(ap);
	t->mm = nullptr;
	t->files = nullptr;
	__atomic_store_n(&t->blocked_signals, ~0ULL, __ATOMIC_SEQ_CST);
	flush_signals(t);
}

void do_exit(long code)
{
	struct task_struct *t = current;
	if (!t->emu->exit_jmp)
		emu::report_bug("do_exit from a task the kernel did not start: %s", t->comm), host_abort();
	t->emu->exit_code = code;
	std::longjmp(*static_cast<std::jmp_buf *>(t->emu->exit_jmp), 1);
}

void lock_kernel(void)
{
	struct task_struct *t = current;
	if (++t->lock_depth == 0) {
		host_mutex_lock(bkl);
		bkl_owner = t;
	}
}

void unlock_kernel(void)
{
	struct task_struct *t = current;
	if (t->lock_depth < 0)
		emu::report_bug("unlock_kernel without the lock: %s", t->comm);
	else if (--t->lock_depth < 0) {
		bkl_owner = nullptr;
		host_mutex_unlock(bkl);
	}
}

namespace {
struct bkl_init {
	bkl_init() { bkl = host_mutex_new(); }
} bkl_init_once;
}  // namespace

void emu_reap_tasks(void)
{
	std::vector<struct emu_task *> dead;
	{
		std::lock_guard<std::mutex> l(task_table_lock);
		dead.swap(zombies);
	}
	for (auto *e : dead) {
		host_thread_join(e->thread);
		e->thread = nullptr;
		put_task_struct(e->task);
	}
}

int emu_task_runs_fn_in(unsigned long start, unsigned long end)
{
	std::lock_guard<std::mutex> l(task_table_lock);
	for (auto *t : task_table) {
		unsigned long fn = reinterpret_cast<unsigned long>(t->emu->fn);
		if (t->emu->kernel_thread && fn >= start && fn < end)
			return 1;
	}
	return 0;
}

namespace emu {

struct task_struct *task_start(const char *name, std::function<void()> fn, struct mm_struct *mm)
{
	struct task_struct *t = task_new(name, mm);
	t->emu->body = new std::function<void()>(std::move(fn));
	get_task_struct(t);  // the caller's, dropped by task_join
	t->emu->thread = host_thread_start(task_trampoline, t);
	return t;
}

bool task_exited(struct task_struct *t) { return __atomic_load_n(&t->emu->exited, __ATOMIC_SEQ_CST); }

void task_join(struct task_struct *t)
{
	while (!task_exited(t))
		host_yield();
	emu_reap_tasks();
	put_task_struct(t);
}

std::vector<struct task_struct *> find_tasks(const char *comm)
{
	std::vector<struct task_struct *> out;
	std::lock_guard<std::mutex> l(task_table_lock);
	for (auto *t : task_table)
		if (std::string(t->comm) == comm)
			out.push_back(t);
	return out;
}

size_t live_task_count()
{
	std::lock_guard<std::mutex> l(task_table_lock);
	return task_table.size();
}

void run_in_hardirq(const std::function<void()> &fn)
{
	struct task_struct *t = current;
	t->hardirq++;
	fn();
	t->hardirq--;
}

bool wait_kernel_threads_gone(int timeout_ms)
{
	u64 deadline = host_monotonic_ns() + u64(timeout_ms) * 1000000;
	for (;;) {
		bool any = false;
		{
			std::lock_guard<std::mutex> l(task_table_lock);
			for (auto *t : task_table)
				any = any || t->emu->kernel_thread;
		}
		if (!any) {
			emu_reap_tasks();
			return true;
		}
		if (host_monotonic_ns() > deadline)
			return false;
		host_yield();
	}
}

}  // namespace emu
