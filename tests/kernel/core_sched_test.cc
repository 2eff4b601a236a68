// Tasks of the emulated kernel: each a real thread with its own `current`,
// sleeping and waking without lost wake-ups, signals, kernel threads, the
// big kernel lock, and the report of sleeping where a task must not.
#include <atomic>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/emu.h"
#include "testbed/world.h"

#include "core_util.h"

#include "kernel/fs/file_table.h"
#include "linux/bio.h"
#include "linux/blkdev.h"
#include "linux/buffer_head.h"
#include "linux/completion.h"
#include "linux/fs.h"
#include "linux/mutex.h"
#include "linux/slab.h"
#include "linux/errno.h"
#include "linux/rwsem.h"
#include "linux/sched.h"
#include "linux/semaphore.h"
#include "linux/wait.h"
#include "asm/uaccess.h"

using core_test::asleep;
using core_test::await;
using core_test::await_asleep;
using core_test::settle;
using core_test::task_named;

namespace {

class CoreSched : public testbed::KernelTest {};

// Sleeps until *turn reaches want, in the kernel's way: state first, then
// the look at the condition, then schedule.
void sleep_until_turn(const std::atomic<int> &turn, int want)
{
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (turn.load() == want)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

TEST_F(CoreSched, each_task_has_its_own_current)
{
	struct task_struct *me = current;
	std::atomic<struct task_struct *> seen{nullptr};
	std::atomic<int> release{0};
	struct task_struct *t = emu::task_start("alpha", [&] {
		seen = current;
		sleep_until_turn(release, 1);
	});
	await([&] { return seen.load() != nullptr; }, "alpha to start");
	EXPECT_EQ(seen.load(), t);
	EXPECT_NE(t, me);
	EXPECT_NE(t->pid, me->pid);
	EXPECT_STREQ(t->comm, "alpha");
	EXPECT_EQ(emu::find_tasks("alpha"), std::vector<struct task_struct *>{t});
	release = 1;
	wake_up_process(t);
	emu::task_join(t);
	EXPECT_TRUE(emu::find_tasks("alpha").empty());
}

TEST_F(CoreSched, schedule_sleeps_until_woken)
{
	std::atomic<int> returns{0};
	struct task_struct *t = emu::task_start("sleeper", [&] {
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
		returns++;
	});
	await_asleep(t, "sleeper");
	settle();
	EXPECT_EQ(returns.load(), 0) << "schedule returned without a wake-up";
	EXPECT_EQ(wake_up_process(t), 1);
	emu::task_join(t);
	EXPECT_EQ(returns.load(), 1);
}

// io_schedule sleeps as schedule does, counted as a wait for I/O only
// while it sleeps there: not in a plain schedule, not once woken.
TEST_F(CoreSched, io_schedule_is_a_sleep_in_iowait)
{
	std::atomic<int> turn{0};
	std::atomic<int> after{-1};
	struct task_struct *io = emu::task_start("iowaiter", [&] {
		set_current_state(TASK_UNINTERRUPTIBLE);
		io_schedule();
		after = emu::task_in_iowait(current);
		sleep_until_turn(turn, 1);
	});
	struct task_struct *plain = emu::task_start("waiter", [&] { sleep_until_turn(turn, 1); });
	await([&] { return emu::task_in_iowait(io); }, "iowaiter in iowait");
	EXPECT_TRUE(asleep(io));
	await_asleep(plain, "waiter");
	EXPECT_FALSE(emu::task_in_iowait(plain));
	settle();
	EXPECT_EQ(after.load(), -1) << "io_schedule returned without a wake-up";
	EXPECT_EQ(wake_up_process(io), 1);
	await([&] { return after.load() != -1; }, "iowaiter woken");
	EXPECT_EQ(after.load(), 0);
	await_asleep(io, "iowaiter in a plain sleep");
	EXPECT_FALSE(emu::task_in_iowait(io));
	turn = 1;
	wake_up_process(io);
	wake_up_process(plain);
	emu::task_join(io);
	emu::task_join(plain);
}

// A wake-up that finds the task running is nothing: it does not make the
// task's next sleep return at once.
TEST_F(CoreSched, wake_up_of_running_task_is_not_kept)
{
	std::atomic<int> phase{0};
	struct task_struct *t = emu::task_start("runner", [&] {
		phase = 1;
		while (phase.load() != 2)
			cond_resched();
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
		phase = 3;
	});
	await([&] { return phase.load() == 1; }, "runner running");
	EXPECT_EQ(wake_up_process(t), 0);
	phase = 2;
	await_asleep(t, "runner");
	settle();
	EXPECT_EQ(phase.load(), 2);
	EXPECT_EQ(wake_up_process(t), 1);
	emu::task_join(t);
	EXPECT_EQ(phase.load(), 3);
}

// Two tasks hand a turn back and forth many times; a wake-up lost between
// a sleeper's look at the condition and its sleep would stop them both.
TEST_F(CoreSched, no_wake_up_is_lost_in_a_ping_pong)
{
	const int rounds = 3000;
	std::atomic<int> turn{0};
	struct task_struct *me = current;
	struct task_struct *t = emu::task_start("pong", [&] {
		for (int i = 0; i < rounds; i++) {
			sleep_until_turn(turn, 2 * i + 1);
			turn = 2 * i + 2;
			wake_up_process(me);
		}
	});
	for (int i = 0; i < rounds; i++) {
		turn = 2 * i + 1;
		wake_up_process(t);
		sleep_until_turn(turn, 2 * i + 2);
	}
	emu::task_join(t);
	EXPECT_EQ(turn.load(), 2 * rounds);
}

// A kernel thread as a module starts one: it names itself and blocks every
// signal with daemonize, and lets through what it allows.
struct signal_case {
	const char *name;
	int allow;       // signal the thread allows after daemonize, 0 for none
	int disallow;    // and then blocks again, 0 for none
	int sent;        // signal sent while it sleeps in down_interruptible
	bool interrupted;
};

void PrintTo(const signal_case &c, std::ostream *os) { *os << c.name; }

struct signal_thread {
	const signal_case *c;
	struct semaphore sem;
	struct completion ready;
	std::atomic<int> result{1};
	std::atomic<int> pending_after{-1};
	std::atomic<struct mm_struct *> mm_after{reinterpret_cast<struct mm_struct *>(1)};
};

int signal_thread_fn(void *arg)
{
	auto *st = static_cast<signal_thread *>(arg);
	daemonize("ksig%d", st->c->sent);
	if (st->c->allow)
		allow_signal(st->c->allow);
	if (st->c->disallow)
		disallow_signal(st->c->disallow);
	st->mm_after = current->mm;
	complete(&st->ready);
	int ret = down_interruptible(&st->sem);
	st->pending_after = signal_pending(current);
	st->result = ret;
	if (ret == 0)
		up(&st->sem);
	return 0;
}

class CoreSignals : public testbed::KernelTest, public testing::WithParamInterface<signal_case> {};

TEST_P(CoreSignals, down_interruptible_ends_only_on_an_allowed_signal)
{
	const signal_case &c = GetParam();
	signal_thread st;
	st.c = &c;
	sema_init(&st.sem, 0);
	init_completion(&st.ready);
	current->mm = reinterpret_cast<struct mm_struct *>(0x1234);  // the parent's, not inherited past daemonize
	int pid = kernel_thread(signal_thread_fn, &st, CLONE_KERNEL);
	current->mm = nullptr;
	ASSERT_GT(pid, 0);
	wait_for_completion(&st.ready);
	std::string comm = "ksig" + std::to_string(c.sent);
	struct task_struct *t = task_named(comm.c_str());
	ASSERT_NE(t, nullptr) << "daemonize did not name the thread " << comm;
	EXPECT_EQ(t->pid, pid);
	EXPECT_EQ(st.mm_after.load(), nullptr);
	await_asleep(t, comm);

	EXPECT_EQ(kill_proc(pid, c.sent, 1), 0);
	if (c.interrupted) {
		await([&] { return st.result.load() != 1; }, "down_interruptible to return");
		EXPECT_EQ(st.result.load(), -EINTR);
		EXPECT_EQ(st.pending_after.load(), 1);
		// The interrupted waiter left the queue: the next up() is a free unit.
		up(&st.sem);
		EXPECT_EQ(down_trylock(&st.sem), 0);
	} else {
		settle();
		EXPECT_EQ(st.result.load(), 1) << "a blocked signal interrupted the sleep";
		EXPECT_TRUE(asleep(t));
		up(&st.sem);
		await([&] { return st.result.load() != 1; }, "down_interruptible to return");
		EXPECT_EQ(st.result.load(), 0);
		EXPECT_EQ(st.pending_after.load(), 0);
	}
	EXPECT_TRUE(emu::wait_kernel_threads_gone(testbed::kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(
	Cases, CoreSignals,
	testing::Values(signal_case{"allowed", SIGTERM, 0, SIGTERM, true},
			signal_case{"other_signal_allowed", SIGTERM, 0, SIGUSR1, false},
			signal_case{"none_allowed", 0, 0, SIGTERM, false},
			signal_case{"allowed_then_blocked", SIGTERM, SIGTERM, SIGTERM, false},
			signal_case{"kill_allowed", SIGKILL, 0, SIGKILL, true}),
	[](const testing::TestParamInfo<signal_case> &info) { return std::string(info.param.name); });

TEST_F(CoreSched, kill_proc_finds_the_task_by_pid)
{
	std::atomic<int> woke{0};
	struct task_struct *a = emu::task_start("a", [&] {
		set_current_state(TASK_INTERRUPTIBLE);
		while (!signal_pending(current)) {
			schedule();
			set_current_state(TASK_INTERRUPTIBLE);
		}
		__set_current_state(TASK_RUNNING);
		woke = 1;
	});
	struct task_struct *b = emu::task_start("b", [&] {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	});
	await_asleep(a, "a");
	await_asleep(b, "b");
	pid_t a_pid = a->pid;
	EXPECT_EQ(kill_proc(a_pid, SIGUSR1, 1), 0);
	emu::task_join(a);
	EXPECT_EQ(woke.load(), 1);
	EXPECT_TRUE(asleep(b)) << "the signal reached the wrong task";
	EXPECT_FALSE(signal_pending(b));
	EXPECT_EQ(kill_proc(a_pid, SIGUSR1, 1), -ESRCH) << "an exited task still takes signals";
	EXPECT_EQ(kill_proc(b->pid, 0, 1), 0);
	EXPECT_EQ(kill_proc(b->pid, _NSIG + 1, 1), -EINVAL);
	EXPECT_TRUE(asleep(b));
	wake_up_process(b);
	emu::task_join(b);
}

// A thread that ends with complete_and_exit runs nothing after it, and its
// waiter wakes; the completion is declared once and reused every round.
struct exit_round {
	int round;
	std::atomic<struct task_struct *> who{nullptr};
	std::atomic<int> ran_past_exit{0};
};
DECLARE_COMPLETION(round_done);

int exit_round_fn(void *arg)
{
	auto *r = static_cast<exit_round *>(arg);
	daemonize("kexit%d", r->round);
	r->who = current;
	complete_and_exit(&round_done, r->round);
	r->ran_past_exit = 1;
	return -1;
}

TEST_F(CoreSched, complete_and_exit_ends_the_thread_and_wakes_the_waiter)
{
	for (int round = 0; round < 4; round++) {
		INIT_COMPLETION(round_done);
		exit_round r;
		r.round = round;
		ASSERT_GT(kernel_thread(exit_round_fn, &r, CLONE_KERNEL), 0);
		wait_for_completion(&round_done);
		EXPECT_NE(r.who.load(), current);
		EXPECT_TRUE(emu::wait_kernel_threads_gone(testbed::kWaitMs));
		EXPECT_TRUE(emu::find_tasks(("kexit" + std::to_string(round)).c_str()).empty());
		EXPECT_EQ(r.ran_past_exit.load(), 0);
		EXPECT_EQ(round_done.done, 0u) << "round " << round;
	}
}

// wake_up wakes every sleeper on the queue; wake_up_interruptible only
// those sleeping interruptibly, so an uninterruptible sleeper stays asleep
// even when its condition holds.
TEST_F(CoreSched, wake_up_interruptible_wakes_only_interruptible_sleepers)
{
	static DECLARE_WAIT_QUEUE_HEAD(q);
	std::atomic<bool> go{false};
	auto sleeper = [&](bool interruptible) {
		return [&go, interruptible] {
			if (interruptible)
				(void)wait_event_interruptible(q, go.load());
			else
				wait_event(q, go.load());
		};
	};
	struct task_struct *hard = emu::task_start("hard_sleeper", sleeper(false));
	struct task_struct *soft = emu::task_start("soft_sleeper", sleeper(true));
	await_asleep(hard, "hard_sleeper");
	await_asleep(soft, "soft_sleeper");
	go = true;
	wake_up_interruptible(&q);
	emu::task_join(soft);
	settle();
	EXPECT_TRUE(asleep(hard)) << "an uninterruptible sleeper was woken";
	EXPECT_FALSE(emu::task_exited(hard));
	wake_up(&q);
	emu::task_join(hard);
}

// The holder of the big kernel lock lets go of it while it sleeps and has
// it again, at the same depth, when it runs on.
TEST_F(CoreSched, big_kernel_lock_is_dropped_while_its_holder_sleeps)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	std::atomic<int> holder_back{0}, other_in{0}, holder_depth{-2};
	struct task_struct *holder = emu::task_start("holder", [&] {
		lock_kernel();
		lock_kernel();
		down(&sem);
		holder_back = 1;
		holder_depth = current->lock_depth;
		// Had the other task still held it, this would not be reached first.
		EXPECT_EQ(other_in.load(), 2);
		unlock_kernel();
		unlock_kernel();
	});
	await_asleep(holder, "holder in down()");
	struct task_struct *other = emu::task_start("other", [&] {
		lock_kernel();
		other_in = 1;
		up(&sem);
		settle();
		// The holder is awake but waits for the lock.
		EXPECT_EQ(holder_back.load(), 0);
		other_in = 2;
		unlock_kernel();
	});
	emu::task_join(other);
	emu::task_join(holder);
	EXPECT_EQ(holder_back.load(), 1);
	EXPECT_EQ(holder_depth.load(), 1);
}

// Every call that may sleep reports "scheduling while atomic" when made
// holding a spinlock, with interrupts off or in the completion context,
// whether or not it would really have slept.
struct atomic_context {
	const char *name;
	std::function<void(const std::function<void()> &)> run;
};

spinlock_t ctx_lock = SPIN_LOCK_UNLOCKED;

const std::vector<atomic_context> &atomic_contexts()
{
	static const std::vector<atomic_context> contexts = {
		{"spinlock",
		 [](const std::function<void()> &fn) {
			 spin_lock(&ctx_lock);
			 fn();
			 spin_unlock(&ctx_lock);
		 }},
		{"spinlock_irqsave",
		 [](const std::function<void()> &fn) {
			 unsigned long flags;
			 spin_lock_irqsave(&ctx_lock, flags);
			 fn();
			 spin_unlock_irqrestore(&ctx_lock, flags);
		 }},
		{"irqs_off",
		 [](const std::function<void()> &fn) {
			 unsigned long flags;
			 local_irq_save(flags);
			 fn();
			 local_irq_restore(flags);
		 }},
		{"preempt_disabled",
		 [](const std::function<void()> &fn) {
			 preempt_disable();
			 fn();
			 preempt_enable();
		 }},
		{"completion_context", [](const std::function<void()> &fn) { emu::run_in_hardirq(fn); }},
	};
	return contexts;
}

struct sleeping_call {
	const char *name;
	std::function<void()> call;  // does not really block: its lock is free
	std::function<void()> prepare = nullptr;  // run before each call, outside any atomic context
};

struct semaphore free_sem;
struct rw_semaphore free_rwsem;
struct completion done_completion;
struct mutex free_mutex;
struct buffer_head *free_bh;
struct block_device *no_disk_bdev;
struct kmem_cache *doomed_cache;
struct file *last_file;
struct block_device *held_bdev;
int unregistered_major;
const struct file_operations no_ops = {};

int quick_thread(void *) { return 0; }

// A bio for a device without a disk: the block layer fails it at once.
void submit_to_nowhere(bool through_submit_bio)
{
	struct bio *bio = bio_alloc(GFP_ATOMIC, 0);
	bio->bi_bdev = no_disk_bdev;
	if (through_submit_bio)
		submit_bio(READ, bio);
	else
		generic_make_request(bio);
	bio_put(bio);
}

const std::vector<sleeping_call> &sleeping_calls()
{
	static const std::vector<sleeping_call> calls = {
		{"schedule", [] { schedule(); }},
		{"down",
		 [] {
			 down(&free_sem);
			 up(&free_sem);
		 }},
		{"down_interruptible",
		 [] {
			 if (down_interruptible(&free_sem) == 0)
				 up(&free_sem);
		 }},
		{"down_read",
		 [] {
			 down_read(&free_rwsem);
			 up_read(&free_rwsem);
		 }},
		{"down_write",
		 [] {
			 down_write(&free_rwsem);
			 up_write(&free_rwsem);
		 }},
		{"wait_for_completion",
		 [] {
			 complete(&done_completion);
			 wait_for_completion(&done_completion);
		 }},
		{"yield", [] { yield(); }},
		{"cond_resched", [] { cond_resched(); }},
		{"mutex_lock",
		 [] {
			 mutex_lock(&free_mutex);
			 mutex_unlock(&free_mutex);
		 }},
		{"lock_buffer",
		 [] {
			 lock_buffer(free_bh);
			 unlock_buffer(free_bh);
		 }},
		{"wait_on_buffer", [] { wait_on_buffer(free_bh); }},
		{"generic_make_request", [] { submit_to_nowhere(false); }},
		{"submit_bio", [] { submit_to_nowhere(true); }},
		{"get_super", [] { EXPECT_EQ(get_super(no_disk_bdev), nullptr); }},
		{"bdget", [] { bdput(bdget(MKDEV(250, 1))); }},
		{"bdput", [] { bdput(held_bdev); }, [] { held_bdev = bdget(MKDEV(250, 3)); }},
		{"kernel_thread", [] { EXPECT_GT(kernel_thread(quick_thread, nullptr, CLONE_KERNEL), 0); }},
		// No address space here: the copies fail, but say first that they
		// may sleep, as they do when the page is there.
		{"copy_to_user", [] { EXPECT_EQ(copy_to_user((void __user *)0x1000, "x", 1), 1ul); }},
		{"copy_from_user",
		 [] {
			 char c;
			 EXPECT_EQ(copy_from_user(&c, (const void __user *)0x1000, 1), 1ul);
		 }},
		{"put_user", [] { EXPECT_EQ(put_user(1, (int __user *)0x1000), -EFAULT); }},
		{"freeze_bdev",
		 [] {
			 struct super_block *sb = freeze_bdev(no_disk_bdev);
			 thaw_bdev(no_disk_bdev, sb);
		 }},
		{"the last fput", [] { fput(last_file); },
		 [] { last_file = emu_alloc_file(&no_ops, MKDEV(250, 2), O_RDONLY); }},
		{"register_chrdev",
		 [] {
			 int major = register_chrdev(0, "atomic_chr", &no_ops);
			 EXPECT_GT(major, 0);
			 unregister_chrdev(major, "atomic_chr");
		 }},
		{"unregister_chrdev", [] { unregister_chrdev(unregistered_major, "atomic_chr"); },
		 [] { unregistered_major = register_chrdev(0, "atomic_chr", &no_ops); }},
		{"kmem_cache_destroy", [] { kmem_cache_destroy(doomed_cache); },
		 [] {
#if EMU_SLAB_DTOR
			 doomed_cache = kmem_cache_create("atomic_cache", 32, 0, 0, nullptr, nullptr);
#else
			 doomed_cache = kmem_cache_create("atomic_cache", 32, 0, 0, nullptr);
#endif
		 }},
	};
	return calls;
}

TEST_F(CoreSched, sleeping_in_atomic_context_is_reported)
{
	sema_init(&free_sem, 1);
	init_rwsem(&free_rwsem);
	init_completion(&done_completion);
	mutex_init(&free_mutex);
	free_bh = alloc_buffer_head(GFP_KERNEL);
	no_disk_bdev = bdget(MKDEV(250, 0));
	for (auto &call : sleeping_calls()) {
		emu::bugs_clear();
		if (call.prepare)
			call.prepare();
		call.call();
		EXPECT_TRUE(emu::bugs().empty()) << call.name << " reported outside atomic context";
		for (auto &ctx : atomic_contexts()) {
			if (call.prepare)
				call.prepare();
			emu::bugs_clear();
			ctx.run(call.call);
			auto bugs = emu::bugs();
			ASSERT_FALSE(bugs.empty()) << call.name << " in " << ctx.name << " was not reported";
			for (auto &b : bugs)
				EXPECT_NE(b.find("scheduling while atomic"), std::string::npos) << b;
			EXPECT_FALSE(in_atomic()) << ctx.name << " left the task atomic";
			EXPECT_FALSE(irqs_disabled()) << ctx.name << " left interrupts off";
		}
	}
	emu::bugs_clear();
	free_buffer_head(free_bh);
	bdput(no_disk_bdev);
	EXPECT_TRUE(emu::wait_kernel_threads_gone(testbed::kWaitMs));
}

// A sleep that really happens in atomic context is reported from the
// sleeping task, not only at the call's entry.
TEST_F(CoreSched, real_sleep_under_spinlock_is_reported)
{
	static spinlock_t lock = SPIN_LOCK_UNLOCKED;
	struct task_struct *t = emu::task_start("atomic_sleeper", [&] {
		spin_lock(&lock);
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
		spin_unlock(&lock);
	});
	await_asleep(t, "atomic_sleeper");
	await([] { return !emu::bugs().empty(); }, "the report");
	wake_up_process(t);
	emu::task_join(t);
	auto bugs = emu::bugs();
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_NE(bugs[0].find("scheduling while atomic: atomic_sleeper/"), std::string::npos) << bugs[0];
	emu::bugs_clear();
}

TEST_F(CoreSched, thread_exiting_with_a_spinlock_held_is_reported)
{
	static spinlock_t lock = SPIN_LOCK_UNLOCKED;
	struct task_struct *t = emu::task_start("leaker", [] { spin_lock(&lock); });
	emu::task_join(t);
	auto bugs = emu::bugs();
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_NE(bugs[0].find("exiting while atomic: leaker/"), std::string::npos) << bugs[0];
	emu::bugs_clear();
}

}  // namespace
