// The lock validator: the order of lock classes across tasks, locks of one
// class taken nested, spinlocks taken in completion context and with
// interrupts on, locks held on return to user space, semaphores used as
// signals, and spinlocks taken without ever having been initialised.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/emu.h"
#include "testbed/world.h"

#include "chrdev_fixture.h"

#include "linux/mutex.h"
#include "linux/rwsem.h"
#include "linux/sched.h"
#include "linux/semaphore.h"
#include "linux/spinlock.h"

namespace {

std::vector<std::string> take_bugs()
{
	auto bugs = emu::bugs();
	emu::bugs_clear();
	return bugs;
}

bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

size_t log_lines_with(const std::string &part)
{
	size_t n = 0;
	for (auto &line : emu::klog())
		n += contains(line, part);
	return n;
}

void in_task(const char *name, std::function<void()> fn) { emu::task_join(emu::task_start(name, std::move(fn))); }

// Two locks of one kind, each initialised at a place of its own, so each
// is a class of its own.
union any_lock {
	spinlock_t spin;
	struct semaphore sem;
	struct rw_semaphore rw;
	struct mutex mutex;
};
struct lock_pair {
	any_lock a, b, c;
};

struct lock_kind {
	const char *name;
	void (*init)(lock_pair *);
	void (*take)(any_lock *);
	void (*give)(any_lock *);
	int (*trytake)(any_lock *);  // 1 when taken
};

const lock_kind kinds[] = {
	{"spinlock",
	 [](lock_pair *p) {
		 spin_lock_init(&p->a.spin);
		 spin_lock_init(&p->b.spin);
		 spin_lock_init(&p->c.spin);
	 },
	 [](any_lock *l) { spin_lock(&l->spin); }, [](any_lock *l) { spin_unlock(&l->spin); },
	 [](any_lock *l) { return spin_trylock(&l->spin); }},
	{"semaphore",
	 [](lock_pair *p) {
		 sema_init(&p->a.sem, 1);
		 init_MUTEX(&p->b.sem);
		 sema_init(&p->c.sem, 1);
	 },
	 [](any_lock *l) { down(&l->sem); }, [](any_lock *l) { up(&l->sem); },
	 [](any_lock *l) -> int { return down_trylock(&l->sem) == 0; }},
	{"rw_semaphore written",
	 [](lock_pair *p) {
		 init_rwsem(&p->a.rw);
		 init_rwsem(&p->b.rw);
		 init_rwsem(&p->c.rw);
	 },
	 [](any_lock *l) { down_write(&l->rw); }, [](any_lock *l) { up_write(&l->rw); },
	 [](any_lock *l) { return down_write_trylock(&l->rw); }},
	// A waiting writer makes a read-read inversion a deadlock too.
	{"rw_semaphore read",
	 [](lock_pair *p) {
		 init_rwsem(&p->a.rw);
		 init_rwsem(&p->b.rw);
		 init_rwsem(&p->c.rw);
	 },
	 [](any_lock *l) { down_read(&l->rw); }, [](any_lock *l) { up_read(&l->rw); },
	 [](any_lock *l) { return down_read_trylock(&l->rw); }},
	{"mutex",
	 [](lock_pair *p) {
		 mutex_init(&p->a.mutex);
		 mutex_init(&p->b.mutex);
		 mutex_init(&p->c.mutex);
	 },
	 [](any_lock *l) { mutex_lock(&l->mutex); }, [](any_lock *l) { mutex_unlock(&l->mutex); },
	 [](any_lock *l) { return mutex_trylock(&l->mutex); }},
};

class Lockdep : public testbed::KernelTest {};

// Takes first, then second, inside it, in a task of its own.
void nested(const char *task, const lock_kind &k, any_lock *first, any_lock *second)
{
	in_task(task, [&] {
		k.take(first);
		k.take(second);
		k.give(second);
		k.give(first);
	});
}

TEST_F(Lockdep, inversion_across_two_tasks_is_reported_with_both_chains)
{
	for (const lock_kind &k : kinds) {
		SCOPED_TRACE(k.name);
		lock_pair p;
		k.init(&p);
		size_t mark = emu::klog_mark();
		nested("first", k, &p.a, &p.b);
		EXPECT_TRUE(take_bugs().empty()) << "one order alone is no fault";
		nested("second", k, &p.b, &p.a);
		auto bugs = take_bugs();
		ASSERT_EQ(bugs.size(), 1u);
		EXPECT_TRUE(contains(bugs[0], "possible circular locking dependency")) << bugs[0];
		// Both classes by where they were initialised.
		EXPECT_TRUE(contains(bugs[0], "lockdep_test.cc:")) << bugs[0];
		EXPECT_TRUE(contains(bugs[0], "&p->a.")) << bugs[0];
		EXPECT_TRUE(contains(bugs[0], "&p->b.")) << bugs[0];
		// Both chains: the new one and the earlier one, each with its task.
		auto log = emu::klog_since(mark);
		auto has = [&](const std::string &part) {
			for (auto &line : log)
				if (contains(line, part))
					return true;
			return false;
		};
		EXPECT_TRUE(has("chain of second/")) << "the chain that closed the cycle";
		EXPECT_TRUE(has("chain of first/")) << "the earlier chain";
		EXPECT_TRUE(has("held &p->a.")) << "the earlier chain held a";
		EXPECT_TRUE(has("held &p->b.")) << "the new chain held b";
		// Once reported, the same inversion is not reported again.
		nested("third", k, &p.b, &p.a);
		EXPECT_TRUE(take_bugs().empty());
	}
}

TEST_F(Lockdep, consistent_order_enters_the_graph_and_is_not_reported)
{
	for (const lock_kind &k : kinds) {
		SCOPED_TRACE(k.name);
		lock_pair p;
		k.init(&p);
		nested("first", k, &p.a, &p.b);
		nested("second", k, &p.a, &p.b);
		EXPECT_TRUE(emu::lock_order_seen(&p.a, &p.b));
		EXPECT_FALSE(emu::lock_order_seen(&p.b, &p.a));
		EXPECT_TRUE(take_bugs().empty());
	}
}

// A -> B in one task, B -> C in another, C -> A in a third: the cycle is
// found through the graph, and each earlier link's chain is shown.
TEST_F(Lockdep, cycle_through_three_classes_is_reported_with_every_link)
{
	const lock_kind &k = kinds[2];
	lock_pair p;
	k.init(&p);
	size_t mark = emu::klog_mark();
	nested("ab", k, &p.a, &p.b);
	nested("bc", k, &p.b, &p.c);
	EXPECT_TRUE(take_bugs().empty());
	nested("ca", k, &p.c, &p.a);
	auto bugs = take_bugs();
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_TRUE(contains(bugs[0], "&p->a.rw")) << bugs[0];
	EXPECT_TRUE(contains(bugs[0], "&p->c.rw")) << bugs[0];
	size_t chains = 0;
	for (auto &line : emu::klog_since(mark))
		chains += contains(line, "chain of ab/") || contains(line, "chain of bc/") || contains(line, "chain of ca/");
	EXPECT_EQ(chains, 3u);
}

// Every lock initialised at one place is of one class: two locks from one
// site taken nested are the same class taken twice; a trylock adds no
// order but is held.
TEST_F(Lockdep, locks_from_one_site_are_one_class_and_trylocks_add_no_order)
{
	struct rw_semaphore sems[2];
	for (auto &s : sems)
		init_rwsem(&s);
	in_task("nest", [&] {
		down_read(&sems[0]);
		down_read(&sems[1]);
		up_read(&sems[1]);
		up_read(&sems[0]);
	});
	auto bugs = take_bugs();
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_TRUE(contains(bugs[0], "possible recursive locking")) << bugs[0];
	EXPECT_TRUE(contains(bugs[0], "&s (lockdep_test.cc:")) << bugs[0];

	for (const lock_kind &k : kinds) {
		SCOPED_TRACE(k.name);
		lock_pair p;
		k.init(&p);
		nested("first", k, &p.a, &p.b);
		in_task("second", [&] {
			k.take(&p.b);
			ASSERT_EQ(k.trytake(&p.a), 1);
			EXPECT_EQ(emu::locks_held(), 2) << "a trylock's lock is held";
			k.give(&p.a);
			k.give(&p.b);
			EXPECT_EQ(emu::locks_held(), 0);
		});
		EXPECT_FALSE(emu::lock_order_seen(&p.b, &p.a));
		EXPECT_TRUE(take_bugs().empty());
	}
}

// A spinlock class taken in the completion context must never be taken
// with interrupts on elsewhere: the completion could interrupt its holder
// on the same processor.
TEST_F(Lockdep, spinlock_in_completion_context_and_with_interrupts_on_is_reported)
{
	struct Case {
		const char *what;
		bool irqs_off_elsewhere;
		bool completion_first;
		bool reported;
	};
	const Case cases[] = {
		{"interrupts on, completion first", false, true, true},
		{"interrupts on, completion after", false, false, true},
		{"interrupts saved and off elsewhere", true, true, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		emu::lockdep_reset();
		spinlock_t lock;
		spin_lock_init(&lock);
		auto in_completion = [&] {
			emu::run_in_hardirq([&] {
				spin_lock(&lock);
				spin_unlock(&lock);
			});
		};
		auto elsewhere = [&] {
			unsigned long flags = 0;
			if (c.irqs_off_elsewhere)
				spin_lock_irqsave(&lock, flags);
			else
				spin_lock(&lock);
			if (c.irqs_off_elsewhere)
				spin_unlock_irqrestore(&lock, flags);
			else
				spin_unlock(&lock);
		};
		if (c.completion_first) {
			in_task("disk", in_completion);
			in_task("writer", elsewhere);
		} else {
			in_task("writer", elsewhere);
			in_task("disk", in_completion);
		}
		auto bugs = take_bugs();
		if (!c.reported) {
			EXPECT_TRUE(bugs.empty());
			continue;
		}
		ASSERT_EQ(bugs.size(), 1u);
		EXPECT_TRUE(contains(bugs[0], "inconsistent lock state: &lock (lockdep_test.cc:")) << bugs[0];
		EXPECT_EQ(log_lines_with("in completion context by disk/"), 1u);
		EXPECT_EQ(log_lines_with("with interrupts on by writer/"), 1u);
		emu::klog_clear();
	}
}

// The completion context interrupts whatever the task held: its locks are
// not held by the completion, so no order is taken from them.
TEST_F(Lockdep, completion_context_orders_only_its_own_locks)
{
	spinlock_t task_lock, irq_lock;
	spin_lock_init(&task_lock);
	spin_lock_init(&irq_lock);
	unsigned long flags;
	spin_lock_irqsave(&task_lock, flags);
	emu::run_in_hardirq([&] {
		spin_lock(&irq_lock);
		spin_unlock(&irq_lock);
	});
	spin_unlock_irqrestore(&task_lock, flags);
	EXPECT_FALSE(emu::lock_order_seen(&task_lock, &irq_lock));
}

// The big kernel lock is let go while its holder sleeps: against a
// sleeping lock it orders nothing, against a spinlock it deadlocks.
TEST_F(Lockdep, big_kernel_lock_orders_only_against_spinlocks)
{
	for (int k : {0, 1}) {
		const lock_kind &kind = kinds[k];  // spinlock, semaphore
		SCOPED_TRACE(kind.name);
		lock_pair p;
		kind.init(&p);
		in_task("bkl_first", [&] {
			lock_kernel();
			kind.take(&p.a);
			kind.give(&p.a);
			unlock_kernel();
		});
		in_task("bkl_inside", [&] {
			kind.take(&p.a);
			lock_kernel();
			unlock_kernel();
			kind.give(&p.a);
		});
		auto bugs = take_bugs();
		if (k == 0) {
			ASSERT_EQ(bugs.size(), 1u);
			EXPECT_TRUE(contains(bugs[0], "circular locking dependency")) << bugs[0];
			EXPECT_TRUE(contains(bugs[0], "kernel_flag")) << bugs[0];
		} else {
			EXPECT_TRUE(bugs.empty());
		}
	}
}

// Semaphores that are not locks: given back by another task, taken twice
// by one task to wait for a giver, or counting. They are neither held on
// return nor ordered, once seen so, for good and for their whole class.
TEST_F(Lockdep, semaphore_used_as_a_signal_is_not_a_lock)
{
	struct semaphore held_by_other, lock;
	sema_init(&lock, 1);

	// The thread-start pattern: taken here, given by the started task.
	sema_init(&held_by_other, 1);
	down(&held_by_other);
	in_task("starter", [&] { up(&held_by_other); });
	EXPECT_EQ(emu::locks_held(), 0) << "the given-back semaphore is not held any more";

	// Taken again by its taker: it waits for another task's up.
	struct semaphore wakeup;
	sema_init(&wakeup, 1);
	struct task_struct *waiter = emu::task_start("waiter", [&] {
		down(&wakeup);
		down(&wakeup);
		EXPECT_EQ(emu::locks_held(), 0);
		up(&wakeup);
	});
	while (!emu::task_exited(waiter) && __atomic_load_n(&waiter->state, __ATOMIC_SEQ_CST) == TASK_RUNNING)
		yield();
	up(&wakeup);
	emu::task_join(waiter);

	struct semaphore counter;
	sema_init(&counter, 3);
	struct semaphore never_free;
	init_MUTEX_LOCKED(&never_free);
	up(&never_free);

	// None of them orders against a real lock, in either direction.
	in_task("user", [&] {
		for (struct semaphore *s : {&held_by_other, &wakeup, &counter, &never_free}) {
			down(&lock);
			down(s);
			up(s);
			up(&lock);
			down(s);
			down(&lock);
			up(&lock);
			up(s);
			EXPECT_FALSE(emu::lock_order_seen(&lock, s));
			EXPECT_FALSE(emu::lock_order_seen(s, &lock));
		}
	});
	EXPECT_TRUE(take_bugs().empty());
}

// A spinlock's magic is set by every initialiser; taking one that never
// saw an initialiser (zero-filled memory, a locked lock on i386 before
// 2.6.25) is reported.
TEST_F(Lockdep, spinlock_never_initialised_is_reported_when_taken)
{
	static DEFINE_SPINLOCK(defined);
	spinlock_t initialised;
	spin_lock_init(&initialised);
	spinlock_t zeroed;
	std::memset(&zeroed, 0, sizeof(zeroed));
	struct Case {
		const char *what;
		spinlock_t *lock;
		bool trylock;
		bool reported;
	};
	const Case cases[] = {
		{"DEFINE_SPINLOCK", &defined, false, false},
		{"spin_lock_init", &initialised, false, false},
		{"zero-filled", &zeroed, false, true},
		{"zero-filled, trylock", &zeroed, true, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		unsigned long flags;
		local_irq_save(flags);
		if (c.trylock)
			ASSERT_TRUE(spin_trylock(c.lock));
		else
			spin_lock(c.lock);
		spin_unlock(c.lock);
		local_irq_restore(flags);
		auto bugs = take_bugs();
		if (!c.reported) {
			EXPECT_TRUE(bugs.empty());
			continue;
		}
		ASSERT_EQ(bugs.size(), 1u);
		EXPECT_TRUE(contains(bugs[0], "spinlock bad magic")) << bugs[0];
		EXPECT_TRUE(contains(bugs[0], "never initialised")) << bugs[0];
	}
}

// --- return to user space ---

using chrdev_fixture::dev;

class LockdepReturn : public chrdev_fixture::DeviceTest {};

TEST_F(LockdepReturn, lock_held_on_return_from_ioctl_is_reported_once)
{
	struct semaphore sem;
	init_MUTEX(&sem);
	struct rw_semaphore rw;
	init_rwsem(&rw);
	struct Case {
		const char *what;
		std::function<void()> take, give;
		const char *name;
	};
	const Case cases[] = {
		{"semaphore", [&] { down(&sem); }, [&] { up(&sem); }, "&sem (lockdep_test.cc:"},
		{"rw_semaphore read", [&] { down_read(&rw); }, [&] { up_read(&rw); }, "&rw (lockdep_test.cc:"},
	};
	int fd = open();
	ASSERT_GE(fd, 0);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		dev.ioctl = [&](struct file *, unsigned int cmd, unsigned long) {
			if (cmd == 1)
				c.take();
			else
				c.give();
			return 0L;
		};
		EXPECT_EQ(in([&] { return emu::sys_ioctl(fd, 1, 0); }), 0);
		auto bugs = take_bugs();
		ASSERT_EQ(bugs.size(), 1u);
		EXPECT_TRUE(contains(bugs[0], "lock held when returning to user space from ioctl")) << bugs[0];
		EXPECT_TRUE(contains(bugs[0], c.name)) << bugs[0];
		// Not again on the next return; given back by its taker, it is
		// still a lock.
		EXPECT_EQ(in([&] { return emu::sys_ioctl(fd, 2, 0); }), 0);
		EXPECT_TRUE(take_bugs().empty());
		EXPECT_EQ(in([] { return emu::locks_held(); }), 0);
	}
	// Taken and given back inside the call: nothing to report.
	dev.ioctl = [&](struct file *, unsigned int, unsigned long) {
		down(&sem);
		up(&sem);
		return 0L;
	};
	EXPECT_EQ(in([&] { return emu::sys_ioctl(fd, 1, 0); }), 0);
	EXPECT_TRUE(take_bugs().empty());
	EXPECT_EQ(in([&] { return emu::sys_close(fd); }), 0);
}

TEST_F(LockdepReturn, signal_semaphore_held_on_return_is_not_reported)
{
	struct semaphore started;
	sema_init(&started, 1);
	// Given back once by another task: a signal from then on.
	down(&started);
	in_task("thread", [&] { up(&started); });
	int fd = open();
	ASSERT_GE(fd, 0);
	dev.ioctl = [&](struct file *, unsigned int, unsigned long) {
		down(&started);
		return 0L;
	};
	EXPECT_EQ(in([&] { return emu::sys_ioctl(fd, 1, 0); }), 0);
	EXPECT_TRUE(take_bugs().empty());
	up(&started);

	// A plain semaphore of count 1 taken by a call and left for another
	// task to give (a thread-start count) is a signal too; one set up as
	// a mutex is not.
	struct semaphore start_count, as_mutex;
	sema_init(&start_count, 1);
	init_MUTEX(&as_mutex);
	for (struct semaphore *s : {&start_count, &as_mutex}) {
		dev.ioctl = [&](struct file *, unsigned int, unsigned long) {
			down(s);
			return 0L;
		};
		EXPECT_EQ(in([&] { return emu::sys_ioctl(fd, 1, 0); }), 0);
		auto bugs = take_bugs();
		EXPECT_EQ(bugs.size(), s == &as_mutex ? 1u : 0u);
		in_task("thread", [&] { up(s); });
		take_bugs();
	}
	EXPECT_EQ(in([&] { return emu::sys_close(fd); }), 0);
}

}  // namespace
