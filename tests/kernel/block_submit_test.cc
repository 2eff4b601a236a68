// generic_make_request: a partition's bio reaches the queue remapped to
// the whole disk, a bio past the device's end never reaches it, the
// queue's function runs without queue_lock and again while it asks, and a
// swap of the function affects later bios only.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/world.h"

// Kernel headers last: their macros must not meet the standard library.
#include "tests/kernel/block_util.h"

namespace {

using blocktest::queue_hook;
using blocktest::tracked_io;

// Each entry is {first sector, length in sectors}, as the cases below bear out. Partition 1 covers
// disk sectors 64 to 1063 and partition 2 covers 2048 to 6143.
const std::vector<emu::partition_entry> layout = {{64, 1000}, {2048, 4096}};

class BlockSubmit : public blocktest::block_test {};

TEST_F(BlockSubmit, partition_bio_reaches_queue_remapped_to_whole_disk)
{
	testbed::disk d({.partitions = layout});
	struct block_device *whole = d.open(0);
	struct {
		int partno;
		sector_t sector;
		sector_t absolute;
	} cases[] = {{1, 0, 64}, {1, 999, 1063}, {2, 5, 2053}, {0, 10, 10}};
	// Each case gives a partition (0 is the whole disk) and a relative sector, and expects the
	// absolute disk sector. That sector is the partition's start plus the relative one. For
	// example, partition 2 sector 5 gives 2048 + 5 = 2053, and the whole disk's sector 10 stays
	// 10.
	for (auto c : cases) {
		SCOPED_TRACE(testing::Message() << "partition " << c.partno << " sector " << c.sector);
		// The whole disk is opened once, outside the loop. Only partitions are opened, and later
		// closed, on each pass.
		struct block_device *bdev = c.partno ? d.open(c.partno) : whole;
		std::vector<std::pair<struct block_device *, sector_t>> seen;
		{
			// The hook is scoped so the disk's own function is back in place before the checks. It
			// records the device and sector that the queue function sees, then passes the bio on
			// so that the write really completes.
			queue_hook hook(d.queue(), [&](struct request_queue *q, struct bio *bio) {
				seen.push_back({bio->bi_bdev, bio->bi_sector});
				return queue_hook::pass(q, bio);
			});
			uint8_t data[512];
			// The fill byte differs per partition, 0x40 + partno. Reading the raw disk at the
			// absolute sector therefore shows that the data landed there and not at the relative
			// sector.
			std::memset(data, 0x40 + c.partno, sizeof(data));
			ASSERT_EQ(testbed::bdev_write(bdev, c.sector, data, sizeof(data)), 0);
		}
		ASSERT_EQ(seen.size(), 1u);
		// Remapping replaces bi_bdev as well as the sector: the queue only ever sees the whole
		// disk's device.
		EXPECT_EQ(seen[0].first, whole);
		EXPECT_EQ(seen[0].second, c.absolute);
		EXPECT_EQ(d.read_raw(c.absolute, 1)[0], 0x40 + c.partno);
		if (c.partno)
			d.close(bdev);
	}
	d.close(whole);
}

TEST_F(BlockSubmit, nonzero_from_queue_function_submits_bio_again_without_second_remap)
{
	testbed::disk d({.partitions = layout});
	struct block_device *part = d.open(2);
	struct block_device *whole = d.open(0);
	// The served count is taken after the opens, so only this write's visits to the disk are
	// counted.
	size_t served_before = d.served().size();
	std::vector<std::pair<struct block_device *, sector_t>> seen;
	{
		// Calls 1 and 2 return 1, which asks the block layer to submit the same bio again. Call 3
		// passes it to the disk.
		queue_hook hook(d.queue(), [&](struct request_queue *q, struct bio *bio) {
			seen.push_back({bio->bi_bdev, bio->bi_sector});
			// The first call hands the bio back; the block layer keeps it.
			return seen.size() < 3 ? 1 : queue_hook::pass(q, bio);
		});
		uint8_t data[512];
		std::memset(data, 0x5a, sizeof(data));
		ASSERT_EQ(testbed::bdev_write(part, 7, data, sizeof(data)), 0);
	}
	ASSERT_EQ(seen.size(), 3u);
	// All three calls must see 2048 + 7 = 2055. A second remap on resubmission would have moved
	// the bio to 4103.
	for (auto &s : seen) {
		EXPECT_EQ(s.first, whole);
		EXPECT_EQ(s.second, 2048u + 7);
	}
	EXPECT_EQ(d.read_raw(2048 + 7, 1)[0], 0x5a);
	// Three calls to the queue function still make only one request served by the disk.
	EXPECT_EQ(d.served().size(), served_before + 1);
	d.close(whole);
	d.close(part);
}

TEST_F(BlockSubmit, bio_past_device_end_fails_without_reaching_queue)
{
	// The disk has 8192 sectors, so its last sector is 8191. Sizes are in bytes of 512 per sector.
	testbed::disk d({.sectors = 8192, .partitions = layout});
	struct {
		int partno;
		sector_t sector;
		unsigned int bytes;
		bool fits;
	} cases[] = {
		{2, 4095, 512, true},   {2, 4095, 1024, false}, {2, 4096, 512, false},
		{1, 999, 512, true},    {1, 998, 4096, false},  {0, 8191, 512, true},
		{0, 8191, 1024, false}, {0, 8192, 512, false},  {0, ~sector_t(0), 512, false},
	};
	for (auto c : cases) {
		SCOPED_TRACE(testing::Message() << "partition " << c.partno << " sector " << c.sector << " bytes "
						<< c.bytes);
		struct block_device *bdev = d.open(c.partno);
		int calls = 0;
		{
			queue_hook hook(d.queue(), [&](struct request_queue *q, struct bio *bio) {
				calls++;
				return queue_hook::pass(q, bio);
			});
			// A READ is used, so the disk's contents are not changed by any case.
			tracked_io io(bdev, READ, c.sector, c.bytes);
			io.submit();
			io.wait();
			EXPECT_EQ(io.uptodate(), c.fits);
			// A refused bio never reaches the queue function. A bio that fits reaches it exactly
			// once.
			EXPECT_EQ(calls, c.fits ? 1 : 0);
			if (!c.fits) {
				// The refusal still arrives through the bio's completion, and the last completion
				// call carries -EIO.
				EXPECT_EQ(io.calls.back().error, -EIO);
			}
		}
		d.close(bdev);
	}
	// The "<6>" prefix is the kernel's informational log level.
	EXPECT_TRUE(emu::klog_contains("<6>attempt to access beyond end of device"));
}

TEST_F(BlockSubmit, queue_function_runs_without_queue_lock_in_submitter)
{
	// The check runs on a queue with a queue_lock and on one without, since the block layer must
	// hold neither around the call.
	for (bool with_lock : {false, true}) {
		SCOPED_TRACE(with_lock ? "queue with a lock" : "queue without a lock");
		testbed::disk d({.partitions = layout, .queue_lock = with_lock});
		EXPECT_EQ(d.queue()->queue_lock != nullptr, with_lock);
		struct block_device *part = d.open(1);
		struct task_struct *caller = nullptr;
		// Both flags start true, so a hook that never ran leaves the checks below failing.
		bool lock_held = true, atomic = true;
		{
			queue_hook hook(d.queue(), [&](struct request_queue *q, struct bio *bio) {
				// The function runs in the submitting task itself, not in a helper task.
				caller = current;
				// A queue without a lock counts as "not held".
				lock_held = q->queue_lock && spin_is_locked(q->queue_lock);
				// Neither a preempt count nor disabled interrupts are allowed: the queue function
				// must be free to sleep.
				atomic = in_atomic() || irqs_disabled();
				return queue_hook::pass(q, bio);
			});
			uint8_t data[512] = {};
			ASSERT_EQ(testbed::bdev_write(part, 0, data, sizeof(data)), 0);
		}
		EXPECT_EQ(caller, current);
		EXPECT_FALSE(lock_held);
		EXPECT_FALSE(atomic);
		d.close(part);
	}
}

// A bio already inside the old function finishes its road there; bios
// submitted after the swap go to the new one. A block layer holding any
// lock around the call would stall the swap.
TEST_F(BlockSubmit, swap_of_queue_function_affects_later_bios_only)
{
	testbed::disk d({.partitions = layout, .queue_lock = true});
	struct block_device *part = d.open(1);
	// The completion entered signals that the writer's bio is inside old_fn. The completion go_on
	// keeps it there until the test lets it go.
	struct completion entered, go_on;
	init_completion(&entered);
	init_completion(&go_on);
	std::atomic<int> old_calls{0}, new_calls{0};
	auto old_fn = [&](struct request_queue *q, struct bio *bio) {
		old_calls++;
		complete(&entered);
		wait_for_completion(&go_on);
		return queue_hook::pass(q, bio);
	};
	// The hooks are heap-held so the test chooses when each is removed. The new hook takes the
	// next free slot while the old one is still in use.
	auto old_hook = std::make_unique<queue_hook>(d.queue(), old_fn);
	std::atomic<int> first_result{1};
	// The writer runs as its own task so that it can block inside old_fn while this task goes on.
	struct task_struct *writer = emu::task_start("writer", [&] {
		uint8_t data[512];
		std::memset(data, 1, sizeof(data));
		first_result = testbed::bdev_write(part, 1, data, sizeof(data));
	});
	// The swap is made only once the first bio is known to be inside the old function.
	wait_for_completion(&entered);
	// Installing the new hook takes queue_lock. It would stall here if the writer's submission
	// held that lock around old_fn.
	auto new_hook = std::make_unique<queue_hook>(d.queue(), [&](struct request_queue *q, struct bio *bio) {
		new_calls++;
		return queue_hook::pass(q, bio);
	});
	uint8_t data[512];
	std::memset(data, 2, sizeof(data));
	// This write passes through the new function and completes while the writer still waits in the
	// old one.
	EXPECT_EQ(testbed::bdev_write(part, 2, data, sizeof(data)), 0);
	EXPECT_EQ(new_calls, 1);
	EXPECT_FALSE(emu::task_exited(writer));
	complete(&go_on);
	emu::task_join(writer);
	// Each hook's destructor puts the disk's own function back, so the order of removal does not
	// change the result.
	new_hook.reset();
	old_hook.reset();
	EXPECT_EQ(first_result, 0);
	EXPECT_EQ(old_calls, 1);
	EXPECT_EQ(new_calls, 1);
	// Partition 1 starts at 64, so its sectors 1 and 2 are disk sectors 65 and 66, holding bytes 1
	// and 2.
	EXPECT_EQ(d.read_raw(64 + 1, 1)[0], 1);
	EXPECT_EQ(d.read_raw(64 + 2, 1)[0], 2);
	d.close(part);
}

// A bio submitted from inside a queue's function: from 2.6.22 it waits on
// the task's list until the outer function returns; before, it recurses.
TEST_F(BlockSubmit, submission_from_inside_queue_function_follows_release)
{
	// A default disk is used, without partitions; only the whole device is opened.
	testbed::disk d;
	struct block_device *whole = d.open(0);
	// Two one-page reads are used, at sectors 0 and 8, and their bios are told apart by pointer in
	// the hook.
	tracked_io outer(whole, READ, 0), inner(whole, READ, 8);
	std::vector<std::string> events;
	{
		queue_hook hook(d.queue(), [&](struct request_queue *q, struct bio *bio) {
			const char *who = bio == outer.bio ? "outer" : "inner";
			events.push_back(std::string(who) + " in");
			// Only the outer bio's call submits the inner one, so the inner call returns without
			// submitting again.
			if (bio == outer.bio)
				inner.submit();
			events.push_back(std::string(who) + " out");
			return queue_hook::pass(q, bio);
		});
		// Both orders end with "returned": the outer submit comes back only after the inner bio
		// has been through the queue function.
		outer.submit();
		events.push_back("returned");
	}
#if EMU_BIO_LIST
	const std::vector<std::string> expected = {"outer in", "outer out", "inner in", "inner out", "returned"};
#else
	const std::vector<std::string> expected = {"outer in", "inner in", "inner out", "outer out", "returned"};
#endif
	EXPECT_EQ(events, expected);
	// Both completions are awaited before the test ends, so each tracked_io's bio is finished
	// before its destructor puts it.
	outer.wait();
	inner.wait();
	d.close(whole);
}

}  // namespace
