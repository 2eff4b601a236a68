// Seeded preemption: a race window of a few instructions opens within a
// bounded number of runs when the mode is on and never when it is off,
// and the world's seed replays each task's choices.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testbed/world.h"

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

}  // namespace
