// "vazevara" as a thread: its start and stop keep signalThread's count,
// signals neither end it nor wake it without a count, and the Backup it
// serves outlives every request function that read it.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/kernel/block_util.h"
#include "tests/driver/road_fixture.h"

#include "emu/fault.h"
#include "linux/sched.h"
#include "linux/signal.h"

namespace {

class Worker : public RoadTest {
protected:
	// A test that ends early leaves no preemption to the ones after it.
	void TearDown() override
	{
		emu::preempt_set(0);
		RoadTest::TearDown();
	}
};

TEST_F(Worker, start_and_stop_keep_the_wakeup_count)
{
	void *x = probe_backup_alloc();
	ASSERT_EQ(probe_signal_thread_count(), 1u);
	emu::fault_inject({.cls = emu::fault_class::kernel_thread, .nth = 1});
	size_t mark = emu::klog_mark();
	EXPECT_EQ(probe_startWorkQueue(x), -EAGAIN);
	EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>({"<4>FAULT_INJECTION: kernel_thread failed (injected)",
								    "<3>startWorkQueue: error starting cache thread"}));
	EXPECT_EQ(probe_signal_thread_count(), 1u);
	EXPECT_TRUE(emu::find_tasks("vazevara").empty());
	// No thread was started: the close stops none.
	probe_killWorkQueue(x);
	EXPECT_EQ(int(probe_worker_pid()), -EAGAIN);
	emu::fault_clear();

	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		mark = emu::klog_mark();
		ASSERT_EQ(probe_startWorkQueue(x), 0);
		EXPECT_EQ(emu::find_tasks("vazevara").size(), 1u);
		EXPECT_GT(int(probe_worker_pid()), 0);
		EXPECT_EQ(probe_signal_thread_count(), 0u);
		probe_killWorkQueue(x);
		EXPECT_EQ(probe_worker_pid(), 0u);
		EXPECT_TRUE(emu::wait_kernel_threads_gone(testbed::kWaitMs));
		EXPECT_EQ(probe_signal_thread_count(), 1u);
		EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>({"<6>backup_cache: vazevara thread started",
									    "<6>backup_cache: backupd thread exiting"}));
	}
	probe_backup_free(x);
}

// The stop clears the run flag before it wakes the worker: a worker that
// runs at once after the wake-up must already find the flag cleared, or
// it sleeps again and the stop waits for it without end. Preempted, the
// stopping task often loses its processor right after the wake-up.
TEST_F(Worker, stop_is_seen_by_a_worker_that_wakes_at_once)
{
	void *x = probe_backup_alloc();
	emu::preempt_set(1000);
	for (int round = 0; round < 20; round++) {
		SCOPED_TRACE(round);
		ASSERT_EQ(probe_startWorkQueue(x), 0);
		std::atomic<bool> stopped{false};
		struct task_struct *stopper = emu::task_start("stopper", [&] {
			probe_killWorkQueue(x);
			stopped = true;
		});
		testbed::wait_until([&] { return stopped.load(); });
		EXPECT_TRUE(stopped) << "the worker slept through its stop";
		if (!stopped)
			probe_stop_worker_again();
		emu::task_join(stopper);
		if (HasFailure())
			break;
	}
	emu::preempt_set(0);
	EXPECT_TRUE(emu::wait_kernel_threads_gone(testbed::kWaitMs));
	EXPECT_EQ(probe_signal_thread_count(), 1u);
	probe_backup_free(x);
}

// Signals sent while it sleeps and while it waits for a read of old
// content change nothing: no request is taken twice or lost, and the stop
// still finds the count where it belongs.
TEST_F(Worker, signals_neither_end_nor_spin_it)
{
	road_disk({.delay_us = 30, .reorder_percent = 0});
	struct block_device *part = open(*disk, 1);
	snapshot();
	auto tasks = emu::find_tasks("vazevara");
	ASSERT_EQ(tasks.size(), 1u);
	struct task_struct *worker = tasks[0];
	const int signals[] = {SIGTERM, SIGKILL, SIGUSR1, SIGINT, SIGHUP};

	// Asleep.
	ASSERT_TRUE(blocktest::wait_sleeping(worker));
	for (int sig : signals)
		send_sig(sig, worker, 1);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(emu::task_exited(worker));
	EXPECT_EQ(probe_signal_thread_count(), 0u);
	EXPECT_EQ(probe_road_counter(b, "mrInQueue"), 0);

	// At work: waiting for the old content of block 70.
	disk->hold_completions();
	auto data = block_data(70, 1, 4096);
	blocktest::tracked_io w(part, WRITE, 70 * 8);
	std::memcpy(w.page->mem, data.data(), 4096);
	w.submit();
	ASSERT_TRUE(disk->wait_queued(1));
	for (int sig : signals)
		send_sig(sig, worker, 1);
	disk->release_completions();
	w.wait();
	settle();
	EXPECT_TRUE(w.uptodate());
	EXPECT_EQ(on_disk(70), data);
	EXPECT_EQ(saved(70), block_data(70, 0, 4096));
	EXPECT_EQ(probe_backup_state(b), 4u);
	EXPECT_FALSE(emu::task_exited(worker));

	close_backup();
	EXPECT_TRUE(emu::wait_kernel_threads_gone(testbed::kWaitMs));
	EXPECT_EQ(probe_signal_thread_count(), 1u);
}

// A write that read the Backup from activeSession just before the close
// took writers waits for it through the whole close, a drain of held
// requests included; the close frees the Backup only after that write has
// let go, and the write reaches the disk.
TEST_F(Worker, backup_outlives_a_request_function_waiting_for_it)
{
	road_disk({.delay_us = 30, .reorder_percent = 0});
	struct block_device *part = open(*disk, 1);
	snapshot();
	disk->hold_completions();
	auto first = block_data(60, 1, 4096);
	blocktest::tracked_io w1(part, WRITE, 60 * 8);
	std::memcpy(w1.page->mem, first.data(), 4096);
	w1.submit();
	ASSERT_TRUE(disk->wait_queued(1));  // the worker waits for block 60's old content

	void *closing = b;
	b = nullptr;
	std::atomic<int> step{0};
	struct task_struct *closer = emu::task_start("closer", [&step, closing] {
		probe_road_close_begin(closing);
		step = 1;
		while (step != 2)
			yield();
		probe_road_close_finish(closing);
	});
	while (step != 1)
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	int second_result = -1;
	auto second = block_data(61, 2, 4096);
	struct task_struct *writer = emu::task_start(
		"writer", [&] { second_result = testbed::bdev_write(part, 61 * 8, second.data(), second.size()); });
	while (probe_mrf_users(closing) != 1)
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	step = 2;
	EXPECT_TRUE(blocktest::stays_asleep(closer, 20));  // the drain waits for block 60
	EXPECT_TRUE(blocktest::stays_asleep(writer, 5));
	disk->release_completions();
	emu::task_join(writer);
	emu::task_join(closer);
	w1.wait();
	EXPECT_TRUE(w1.uptodate());
	EXPECT_EQ(second_result, 0);
	EXPECT_EQ(on_disk(60), first);
	EXPECT_EQ(on_disk(61), second);
}

}  // namespace
