// Tasks: every task is a host thread with its own `current`. Sleeping,
// waking, signals, kernel threads and the atomic-context checks.
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "emu/loader.h"
#include "linux/completion.h"
#include "linux/errno.h"
#include "linux/module.h"
#include "linux/sched.h"

#include "kernel/internal.h"
#include "kernel/lockdep.h"
#include "host/book_lock.h"

namespace {

// Guards the task table, the zombies, every task's `exited` and the
// names others may read (comm).
std::mutex task_table_lock;
std::condition_variable task_exited_cv;  // a task exited; under task_table_lock
std::vector<struct task_struct *> task_table;  // live tasks
std::vector<struct emu_task *> zombies;        // exited, thread not yet joined
pid_t next_pid = 1;
thread_local struct task_struct *this_task;

struct host_mutex *bkl;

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

// Called with task_table_lock held.
void task_unlist(struct task_struct *t)
{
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
		{
			std::lock_guard<std::mutex> l(task_table_lock);
			task_unlist(t);
			t->emu->exited = 1;
		}
		this_task = nullptr;
		put_task_struct(t);
	}
};
thread_local adopted_task adopted;

void task_finish(struct task_struct *t, long code)
{
	struct emu_task *e = t->emu;
	e->exit_code = code;
	if (t->preempt_count > 0 || t->irqs_off || t->hardirq)
		emu::report_bug("exiting while atomic: %s/%d/%#x%s", t->comm, t->pid, (unsigned)t->preempt_count,
				t->irqs_off ? " (irqs disabled)" : "");
	if (t->lock_depth >= 0) {
		t->lock_depth = 0;
		unlock_kernel();
	}
	t->preempt_count = 0;
	t->irqs_off = 0;
	t->hardirq = 0;
	__atomic_store_n(&t->state, TASK_DEAD, __ATOMIC_SEQ_CST);
	{
		std::lock_guard<std::mutex> l(task_table_lock);
		task_unlist(t);
		zombies.push_back(e);
		e->exited = 1;
		task_exited_cv.notify_all();
	}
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
		// Returning runs the entry's last instructions in the module:
		// while it unloads, only complete_and_exit ends a thread safely.
		if (e->fn_module && __atomic_load_n(&e->fn_module->state, __ATOMIC_SEQ_CST) == MODULE_STATE_GOING)
			emu::report_bug("kernel thread %s of module %s returned from its entry while the module was "
					"unloading: it must end with complete_and_exit",
					t->comm, e->fn_module->name);
		__atomic_store_n(&e->exiting, 1, __ATOMIC_SEQ_CST);
	} else {
		code = e->exit_code;
	}
	task_finish(t, code);
}

// Starts the host thread of a listed task. The table's lock is held until
// the thread is recorded, so whoever reaps the task finds it.
void task_run(struct task_struct *t)
{
	std::lock_guard<std::mutex> l(task_table_lock);
	t->emu->thread = host_thread_start(task_trampoline, t);
}

void mark_exiting(struct task_struct *t)
{
	if (!t->emu->exit_jmp) {
		emu::report_bug("do_exit from a task the kernel did not start: %s", t->comm);
		emu_die();
	}
	__atomic_store_n(&t->emu->exiting, 1, __ATOMIC_SEQ_CST);
}

}  // namespace

int wake_up_state(struct task_struct *p, long states)
{
	// Orders the waker's change of the sleeper's condition before its look
	// at the sleeper's state, as the sleeper sets its state before looking
	// at the condition.
	smp_mb();
	struct host_parker *pk = p->emu->parker;
	int woken = 0;
	host_parker_lock(pk);
	if (__atomic_load_n(&p->state, __ATOMIC_SEQ_CST) & states) {
		__atomic_store_n(&p->state, TASK_RUNNING, __ATOMIC_SEQ_CST);
		host_parker_notify(pk);
		woken = 1;
	}
	host_parker_unlock(pk);
	return woken;
}

struct task_struct *get_current(void)
{
	if (!this_task) {
		adopted.t = task_new("test", nullptr);
		this_task = adopted.t;
	}
	return this_task;
}

struct task_struct *emu_current_if_any(void) { return this_task; }

pid_t emu_last_pid(void)
{
	std::lock_guard<std::mutex> l(task_table_lock);
	return next_pid - 1;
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
		emu::report_bug("scheduling while atomic: %s/%d/%#x%s%s", t->comm, t->pid, (unsigned)t->preempt_count,
				t->irqs_off ? " (irqs disabled)" : "", t->hardirq ? " (in completion context)" : "");
	// The big kernel lock is not held across a sleep: others may take it.
	int depth = t->lock_depth;
	if (depth >= 0)
		host_mutex_unlock(bkl);
	struct host_parker *pk = t->emu->parker;
	host_parker_lock(pk);
	if (__atomic_load_n(&t->state, __ATOMIC_SEQ_CST) == TASK_RUNNING) {
		host_parker_unlock(pk);
		host_yield();
	} else {
		for (;;) {
			long state = __atomic_load_n(&t->state, __ATOMIC_SEQ_CST);
			if (state == TASK_RUNNING)
				break;
			if (state == TASK_INTERRUPTIBLE && signal_pending(t))
				break;
			host_parker_wait(pk);
		}
		__atomic_store_n(&t->state, TASK_RUNNING, __ATOMIC_SEQ_CST);
		host_parker_unlock(pk);
	}
	if (depth >= 0)
		host_mutex_lock(bkl);
}

void io_schedule(void)
{
	struct emu_task *e = current->emu;
	// A look for the test world, not an ordering between tasks.
	{
		emu::quiet_scope quiet;
		__atomic_store_n(&e->in_iowait, 1, __ATOMIC_SEQ_CST);
	}
	schedule();
	emu::quiet_scope quiet;
	__atomic_store_n(&e->in_iowait, 0, __ATOMIC_SEQ_CST);
}

int wake_up_process(struct task_struct *p) { return wake_up_state(p, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE); }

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
	if (sig < 0 || sig > _NSIG)
		return -EINVAL;
	if (sig == 0)  // asks only whether the task is there
		return 0;
	__atomic_fetch_or(&p->pending_signals, __sigbit(sig), __ATOMIC_SEQ_CST);
	// A blocked signal stays pending without waking its task.
	if (!(__atomic_load_n(&p->blocked_signals, __ATOMIC_SEQ_CST) & __sigbit(sig)))
		wake_up_state(p, TASK_INTERRUPTIBLE);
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

extern "C" int emu_fault_kernel_thread(unsigned long caller);

// The caller's address lets a fault rule pick one module's threads.
__attribute__((__noinline__)) int kernel_thread(int (*fn)(void *), void *arg, unsigned long)
{
	might_sleep();
	if (emu_fault_kernel_thread((unsigned long)__builtin_return_address(0)))
		return -EAGAIN;
	struct task_struct *parent = current;
	struct task_struct *t = task_new(parent->comm, parent->mm);
	t->emu->fn = fn;
	t->emu->arg = arg;
	t->emu->kernel_thread = 1;
	t->emu->fn_module = emu::module_at(reinterpret_cast<unsigned long>(fn));
	pid_t pid = t->pid;
	// The task's own reference goes with it to the zombies, where the
	// thread is joined.
	task_run(t);
	return pid;
}

namespace {
std::vector<std::string> writeback_names;	// guarded by task_table_lock
}  // namespace

void emu::writeback_task_name(const char *comm)
{
	std::lock_guard<std::mutex> l(task_table_lock);
	writeback_names.emplace_back(comm);
}

void daemonize(const char *name, ...)
{
	struct task_struct *t = current;
	char comm[TASK_COMM_LEN];
	va_list ap;
	va_start(ap, name);
	vsnprintf(comm, sizeof(comm), name, ap);
	va_end(ap);
	{
		std::lock_guard<std::mutex> l(task_table_lock);
		std::memcpy(t->comm, comm, sizeof(comm));
		t->mm = nullptr;
		for (const std::string &n : writeback_names)
			if (n == comm)
				t->flags |= PF_MEMALLOC;
	}
	t->files = nullptr;
	__atomic_store_n(&t->blocked_signals, ~0ULL, __ATOMIC_SEQ_CST);
	flush_signals(t);
}

void do_exit(long code)
{
	struct task_struct *t = current;
	mark_exiting(t);
	t->emu->exit_code = code;
	std::longjmp(*static_cast<std::jmp_buf *>(t->emu->exit_jmp), 1);
}

// The thread is marked as gone from its entry's code before the waiter
// wakes: a module's exit may wait here and then be unloaded.
void complete_and_exit(struct completion *x, long code)
{
	mark_exiting(current);
	if (x)
		complete(x);
	do_exit(code);
}

void lock_kernel(void)
{
	struct task_struct *t = current;
	if (++t->lock_depth == 0) {
		lockdep_acquire(&bkl, EMU_LOCK_BKL, 0, 0, 0, _RET_IP_);
		host_mutex_lock(bkl);
	}
}

void unlock_kernel(void)
{
	struct task_struct *t = current;
	if (t->lock_depth < 0)
		emu::report_bug("unlock_kernel without the lock: %s", t->comm);
	else if (--t->lock_depth < 0) {
		lockdep_release(&bkl, EMU_LOCK_BKL);
		host_mutex_unlock(bkl);
	}
}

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
		struct emu_task *e = t->emu;
		unsigned long fn = reinterpret_cast<unsigned long>(e->fn);
		if (e->kernel_thread && !__atomic_load_n(&e->exiting, __ATOMIC_SEQ_CST) && fn >= start && fn < end)
			return 1;
	}
	return 0;
}

namespace {

struct task_setup {
	task_setup() { bkl = host_mutex_new(); }
	// Threads of tasks that ended but were never joined are joined before
	// the program's own exit.
	~task_setup() { emu_reap_tasks(); }
} task_setup_once;

}  // namespace

namespace emu {

struct task_struct *task_start(const char *name, std::function<void()> fn, struct mm_struct *mm)
{
	struct task_struct *t = task_new(name, mm);
	t->emu->body = new std::function<void()>(std::move(fn));
	get_task_struct(t);  // the caller's, dropped by task_join
	task_run(t);
	return t;
}

bool task_in_iowait(struct task_struct *t)
{
	emu::quiet_scope quiet;
	return __atomic_load_n(&t->emu->in_iowait, __ATOMIC_SEQ_CST) != 0;
}

bool task_exited(struct task_struct *t)
{
	std::lock_guard<std::mutex> l(task_table_lock);
	return t->emu->exited;
}

void task_join(struct task_struct *t)
{
	{
		std::unique_lock<std::mutex> l(task_table_lock);
		task_exited_cv.wait(l, [t] { return t->emu->exited != 0; });
	}
	emu_reap_tasks();
	put_task_struct(t);
}

std::vector<struct task_struct *> find_tasks(const char *comm)
{
	std::vector<struct task_struct *> out;
	std::lock_guard<std::mutex> l(task_table_lock);
	for (auto *t : task_table)
		if (std::strncmp(t->comm, comm, sizeof(t->comm)) == 0)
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

void run_in_interrupt(const std::function<void()> &fn)
{
	struct task_struct *own = current;
	// The caller's bookkeeping goes with the call; only the identity is
	// the interrupted task's.
	struct task_struct shown = *own;
	shown.pid = 0;
	snprintf(shown.comm, sizeof(shown.comm), "swapper");
	shown.mm = nullptr;
	uint64_t roll = random_u64();
	{
		std::lock_guard<std::mutex> l(task_table_lock);
		size_t pick = roll % (task_table.size() + 1);
		// Never the caller, nor another context of its kind (a disk's
		// completion tasks share a name).
		if (pick < task_table.size() && std::strncmp(task_table[pick]->comm, own->comm, sizeof(own->comm))) {
			struct task_struct *victim = task_table[pick];
			shown.pid = victim->pid;
			std::memcpy(shown.comm, victim->comm, sizeof(shown.comm));
			shown.mm = victim->mm;
		}
	}
	this_task = &shown;
	run_in_hardirq(fn);
	this_task = own;
	// What the call left of the atomic-context state stays with the task,
	// so the checks at its next sleep or exit still see it.
	own->preempt_count = shown.preempt_count;
	own->irqs_off = shown.irqs_off;
	own->lock_depth = shown.lock_depth;
}

bool wait_kernel_threads_gone(int timeout_ms)
{
	bool gone;
	{
		std::unique_lock<std::mutex> l(task_table_lock);
		gone = task_exited_cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [] {
			for (auto *t : task_table)
				if (t->emu->kernel_thread)
					return false;
			return true;
		});
	}
	emu_reap_tasks();
	return gone;
}

}  // namespace emu
