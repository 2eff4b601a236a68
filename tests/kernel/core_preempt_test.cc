// Seeded preemption: a race window of a few instructions opens within a
// bounded number of runs when the mode is on and never when it is off,
// and the world's seed replays each task's choices. A pause stops one
// task at a chosen point until the test lets it go.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testbed/world.h"

#include "tests/kernel/core_util.h"

#include "emu/emu.h"
#include "linux/sched.h"
#include "linux/spinlock.h"

namespace {

class Preemption : public testbed::KernelTest {
protected:
	void TearDown() override
	{
		emu::preempt_set(0);
		KernelTest::TearDown();
	}
};

// The planted race: check-then-act on a shared flag, so two tasks can
// both find it free.
atomic_t claimed;
atomic_t winners;

void claim()
{
	if (atomic_read(&claimed) == 0) {
		atomic_set(&claimed, 1);
		atomic_inc(&winners);
	}
}

// The second claimant starts its claim a while after the first began
// its own: a host thread stalled just inside the window does not open it,
// a preempted task does.
std::atomic<int> first_began;

void first_claimant()
{
	first_began.store(1, std::memory_order_relaxed);
	claim();
}

void second_claimant()
{
	while (!first_began.load(std::memory_order_relaxed))
		std::this_thread::yield();
	std::this_thread::sleep_for(std::chrono::microseconds(300));
	claim();
}

// Runs two claimants; true when both won.
bool both_won()
{
	atomic_set(&claimed, 0);
	atomic_set(&winners, 0);
	first_began = 0;
	struct task_struct *b = emu::task_start("claimant", second_claimant);
	struct task_struct *a = emu::task_start("claimant", first_claimant);
	emu::task_join(a);
	emu::task_join(b);
	return atomic_read(&winners) == 2;
}

// The first round, of at most `rounds`, in which the race showed; 0 if none.
int first_race(unsigned per_mille, int rounds)
{
	emu::preempt_set(per_mille);
	for (int i = 1; i <= rounds; i++)
		if (both_won())
			return i;
	return 0;
}

// A loaded host may stall a thread inside the window as well, so one batch
// of rounds can show the race without preemption; a fault shows it in
// every batch.
TEST_F(Preemption, check_then_act_race_opens_only_when_preempted)
{
	constexpr int kRounds = 100, kBatches = 3;
	int unpreempted = 0, preempted = 0;
	for (int i = 0; i < kBatches; i++) {
		unpreempted += first_race(0, kRounds) != 0;
		preempted += first_race(500, kRounds) != 0;
	}
	EXPECT_LT(unpreempted, kBatches) << "the race showed without preemption in every batch";
	EXPECT_GT(preempted, 0) << "no race in " << kBatches * kRounds << " preempted rounds";
}

// The choices one task makes through a fixed run of preemption points,
// some of them where the kernel forbids sleeping.
emu::preempt_choices choices_with(uint64_t seed)
{
	emu::seed(seed);
	emu::preempt_set(100);
	emu::preempt_choices made{};
	struct task_struct *t = emu::task_start("chooser", [&made] {
		DEFINE_SPINLOCK(lock);
		atomic_t count = ATOMIC_INIT(0);
		unsigned long flags;
		for (int i = 0; i < 150; i++) {
			spin_lock_irqsave(&lock, flags);
			atomic_inc(&count);
			spin_unlock_irqrestore(&lock, flags);
			smp_mb();
		}
		made = emu::preempt_record();
	});
	emu::task_join(t);
	return made;
}

TEST_F(Preemption, same_seed_replays_each_tasks_choices)
{
	emu::preempt_choices first = choices_with(7), again = choices_with(7), other = choices_with(8);
	EXPECT_EQ(first.points, 600u);
	EXPECT_GT(first.taken, 0u);
	EXPECT_LT(first.taken, first.points);
	EXPECT_EQ(again.points, first.points);
	EXPECT_EQ(again.taken, first.taken);
	EXPECT_EQ(again.digest, first.digest);
	EXPECT_NE(other.digest, first.digest);
	// Yielding or sleeping the host thread under a spinlock with
	// interrupts off is no kernel schedule.
	EXPECT_TRUE(emu::bugs().empty());
}

// KORVEL_PREEMPT arms the mode when the kernel loads: seen in a child
// program started with the setting.
TEST_F(Preemption, environment_setting_arms_at_load)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const struct {
		const char *setting;
		unsigned per_mille;
	} cases[] = {{"250", 250}, {"0", 0}, {"", 0}, {"5000", 1000}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string("KORVEL_PREEMPT=") + c.setting);
		setenv("KORVEL_PREEMPT", c.setting, 1);
		EXPECT_EXIT(std::exit(emu::preempt_per_mille() == c.per_mille ? 0 : 1), testing::ExitedWithCode(0), "");
		unsetenv("KORVEL_PREEMPT");
	}
}

class Pause : public testbed::KernelTest {
protected:
	void TearDown() override
	{
		emu::pause_release();
		KernelTest::TearDown();
	}
};

// A task that passes exactly one preemption point per step, each after
// its step is counted: the count tells at which point it stands. It
// waits, passing none, until the test lets it start.
struct Stepper {
	atomic_t steps = ATOMIC_INIT(0);
	std::atomic<bool> ready{false}, go{false};
	struct task_struct *task = nullptr;

	// arm_self: the task arms a pause at its own k-th point before it
	// says it is ready (0 for none).
	Stepper(int total, unsigned long arm_self = 0)
	{
		task = emu::task_start("stepper", [this, total, arm_self] {
			if (arm_self)
				emu::pause_at(arm_self);
			ready = true;
			while (!go)
				std::this_thread::yield();
			for (int i = 0; i < total; i++)
				atomic_inc(&steps);
		});
		core_test::await([this] { return ready.load(); }, "stepper ready");
	}
	int count() { return atomic_read(&steps); }
	bool exited() { return emu::task_exited(task); }
	void join() { emu::task_join(task); }
};

// Armed by the test for a running task or by the task for itself, the
// pause stops the task at exactly its k-th point and holds it there until
// released; the task then runs to its end, and the pause still tells that
// it stopped.
TEST_F(Pause, stops_at_exactly_the_kth_point_and_holds_until_released)
{
	for (bool self : {false, true}) {
		for (unsigned long k : {1ul, 7ul, 20ul}) {
			SCOPED_TRACE(std::string(self ? "armed by the task, k=" : "armed by the test, k=") +
				     std::to_string(k));
			Stepper s(20, self ? k : 0);
			if (!self)
				emu::pause_at(k, s.task);
			EXPECT_FALSE(emu::pause_stopped());
			s.go = true;
			ASSERT_TRUE(emu::pause_wait_stopped(testbed::kWaitMs));
			EXPECT_EQ(s.count(), int(k));
			core_test::settle();
			EXPECT_EQ(s.count(), int(k)) << "the task went on while paused";
			EXPECT_FALSE(s.exited());
			emu::pause_release();
			core_test::await([&] { return s.exited(); }, "stepper done");
			EXPECT_EQ(s.count(), 20);
			EXPECT_TRUE(emu::pause_stopped());
			s.join();
		}
	}
}

// Only the armed task stops: another one stepping before it or while it
// stands stopped, and the test itself, pass their points.
TEST_F(Pause, stops_only_the_armed_task)
{
	Stepper held(20), before(20), meanwhile(20);
	emu::pause_at(5, held.task);
	before.go = true;
	EXPECT_TRUE(testbed::wait_until([&] { return before.exited(); })) << "a task not armed stopped";
	EXPECT_FALSE(emu::pause_stopped());
	EXPECT_EQ(before.count(), 20);
	held.go = true;
	ASSERT_TRUE(emu::pause_wait_stopped(testbed::kWaitMs));
	EXPECT_EQ(held.count(), 5);
	meanwhile.go = true;
	core_test::await([&] { return meanwhile.exited(); }, "the stepper that ran meanwhile done");
	EXPECT_EQ(meanwhile.count(), 20);
	EXPECT_EQ(held.count(), 5);
	EXPECT_FALSE(held.exited());
	emu::pause_release();
	held.join();
	before.join();
	meanwhile.join();
	EXPECT_EQ(held.count(), 20);
}

// A task that ends before its k-th point never stops, and a pause armed
// anew goes by its own count.
TEST_F(Pause, a_task_with_fewer_points_never_stops)
{
	Stepper short_run(20);
	emu::pause_at(21, short_run.task);
	short_run.go = true;
	core_test::await([&] { return short_run.exited(); }, "short stepper done");
	EXPECT_EQ(short_run.count(), 20);
	EXPECT_FALSE(emu::pause_stopped());
	short_run.join();

	Stepper again(20);
	emu::pause_at(3, again.task);
	again.go = true;
	ASSERT_TRUE(emu::pause_wait_stopped(testbed::kWaitMs));
	EXPECT_EQ(again.count(), 3);
	emu::pause_release();
	again.join();
}

// The stop is the host thread's wait, no kernel schedule: a task may be
// held inside a spinlock with interrupts off, and the kernel sees no bug.
TEST_F(Pause, holds_a_task_inside_a_spinlock_without_a_kernel_schedule)
{
	static DEFINE_SPINLOCK(lock);
	atomic_t inside = ATOMIC_INIT(0);
	std::atomic<bool> go{false};
	struct task_struct *t = emu::task_start("locker", [&] {
		while (!go)
			std::this_thread::yield();
		unsigned long flags;
		// Points: the acquire, the increment, the release.
		spin_lock_irqsave(&lock, flags);
		atomic_inc(&inside);
		spin_unlock_irqrestore(&lock, flags);
	});
	emu::pause_at(2, t);
	go = true;
	ASSERT_TRUE(emu::pause_wait_stopped(testbed::kWaitMs));
	EXPECT_EQ(atomic_read(&inside), 1);
	EXPECT_TRUE(spin_is_locked(&lock));
	emu::pause_release();
	emu::task_join(t);
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_TRUE(emu::bugs().empty());
}

}  // namespace
