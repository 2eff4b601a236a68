// The queue of held requests that "vazevara" works off, oldest first.
#include <atomic>
#include <set>
#include <vector>

#include "emu/emu.h"
#include "tests/driver/agent_fixture.h"
#include "tests/probe/probe.h"

#include "linux/sched.h"

namespace {

// Owns one Backup per test. TearDown takes and closes every request still queued before the Backup
// is freed.
class HeldRequests : public testbed::DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		b = probe_backup_alloc();
	}
	void TearDown() override
	{
		// Ends when getTopMR returns null, that is, when the queue is empty.
		while (void *mr = probe_getTopMR(b))
			probe_closeMR(mr);
		probe_backup_free(b);
		DriverTest::TearDown();
	}
	void *b = nullptr;
};

TEST_F(HeldRequests, empty_queue_gives_none)
{
	EXPECT_EQ(probe_getTopMR(b), nullptr);
	EXPECT_EQ(probe_mr_head(b), nullptr);
	EXPECT_EQ(probe_mr_tail(b), nullptr);
}

TEST_F(HeldRequests, requests_leave_in_queuing_order_and_each_wakes_the_thread)
{
	unsigned int before = probe_signal_thread_count();
	for (unsigned int i = 0; i < 3; i++)
		probe_addMRToQueue(b, probe_mr_new(i * 10, i * 10 + 1));
	// Each add wakes the thread once: three adds, three signals.
	EXPECT_EQ(probe_signal_thread_count(), before + 3);
	for (unsigned int i = 0; i < 3; i++) {
		void *mr = probe_getTopMR(b);
		ASSERT_NE(mr, nullptr);
		EXPECT_EQ(probe_mr_start(mr), i * 10);
		// A request leaves the queue with its next link cleared.
		EXPECT_EQ(probe_mr_next(mr), nullptr);
		EXPECT_EQ(probe_mr_in_queue(b), 3);  // lowered by the worker, not here
		probe_closeMR(mr);
	}
	EXPECT_EQ(probe_mr_head(b), nullptr);
	EXPECT_EQ(probe_mr_tail(b), nullptr);
	// Starting afresh after the queue ran empty.
	probe_addMRToQueue(b, probe_mr_new(42, 42));
	// With a single entry, head and tail are the same request.
	EXPECT_EQ(probe_mr_head(b), probe_mr_tail(b));
	void *mr = probe_getTopMR(b);
	EXPECT_EQ(probe_mr_start(mr), 42u);
	probe_closeMR(mr);
}

// Many submitters and one taker: nothing is lost or reordered per submitter.
TEST_F(HeldRequests, concurrent_submitters_lose_nothing)
{
	const unsigned int kTasks = 4, kEach = 200;
	std::vector<struct task_struct *> tasks;
	for (unsigned int t = 0; t < kTasks; t++)
		tasks.push_back(emu::task_start("submitter", [&, t] {
			// Start holds the submitter's index and end its sequence number, so the taker can
			// check the order for each submitter separately.
			for (unsigned int i = 0; i < kEach; i++)
				probe_addMRToQueue(b, probe_mr_new(t, i));
		}));
	std::vector<int> next(kTasks, 0);
	unsigned int taken = 0;
	while (taken < kTasks * kEach) {
		void *mr = probe_getTopMR(b);
		if (!mr) {
			// The queue may be empty while submitters are still running, so the taker yields and
			// tries again.
			yield();
			continue;
		}
		unsigned int t = probe_mr_start(mr);
		ASSERT_LT(t, kTasks);
		EXPECT_EQ(probe_mr_end(mr), unsigned(next[t])) << "submitter " << t << " reordered";
		probe_closeMR(mr);
		next[t]++;
		taken++;
	}
	for (auto *t : tasks)
		emu::task_join(t);
	// Nothing here lowers the count, so it equals all 800 adds.
	EXPECT_EQ(probe_mr_in_queue(b), int(kTasks * kEach));
	EXPECT_EQ(probe_getTopMR(b), nullptr);
}

}  // namespace
