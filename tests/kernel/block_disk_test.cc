// The test disk behaves like a disk: it completes bios from a completion
// context of its own (or inline when synchronous), may serve reads before
// queued writes, completes in pieces before 2.6.24, fails chosen sectors,
// keeps a 2 TiB device sparsely, and serves the driver's own reads, which
// carry absolute sectors, without remapping them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/world.h"

// Kernel headers last: their macros must not meet the standard library.
#include "tests/kernel/block_util.h"

namespace {

using blocktest::tracked_io;

class BlockDisk : public blocktest::block_test {};

bool all_bytes(const uint8_t *p, size_t len, uint8_t value)
{
	return std::all_of(p, p + len, [value](uint8_t b) { return b == value; });
}

// The kernel reported exactly one sleep in atomic context; it is consumed.
void expect_one_atomic_sleep()
{
	auto bugs = emu::bugs();
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_NE(bugs[0].find("scheduling while atomic"), std::string::npos) << bugs[0];
	emu::bugs_clear();
}

TEST_F(BlockDisk, completion_runs_in_completion_context_of_another_task)
{
	testbed::disk d({.partitions = {{64, 1000}}});
	struct block_device *part = d.open(1);
	tracked_io io(part, READ, 0);
	io.submit();
	io.wait();
	ASSERT_EQ(io.calls.size() >= 1, true);
	for (auto &c : io.calls) {
		EXPECT_NE(c.task, current);
		EXPECT_NE(c.comm, "sda-irq") << "the disk's own task shows through";
		for (struct task_struct *t : d.completion_tasks())
			EXPECT_NE(c.pid, t->pid);
		EXPECT_TRUE(c.in_irq);
		EXPECT_TRUE(c.irqs_off);
	}
	d.close(part);
}

TEST_F(BlockDisk, synchronous_disk_completes_in_submitter_before_returning)
{
	testbed::disk d({.partitions = {{64, 1000}}, .synchronous = true});
	EXPECT_EQ(d.completion_task(), nullptr);
	struct block_device *part = d.open(1);
	tracked_io io(part, WRITE, 0);
	io.submit();
	// No wait: the completion has already run.
	ASSERT_FALSE(io.calls.empty());
#if EMU_BIO_PARTIAL_COMPLETION
	EXPECT_EQ(io.calls.back().size_left, 0u);
#endif
	for (auto &c : io.calls) {
		EXPECT_EQ(c.task, current);
		EXPECT_TRUE(c.in_irq);
	}
	EXPECT_FALSE(in_irq());
	io.wait();
	d.close(part);
}

TEST_F(BlockDisk, sleeping_in_completion_is_reported)
{
	for (bool synchronous : {false, true}) {
		SCOPED_TRACE(synchronous ? "synchronous" : "completion task");
		testbed::disk d({.synchronous = synchronous});
		struct block_device *whole = d.open(0);
		tracked_io io(whole, READ, 0);
		io.in_endio = [] { might_sleep(); };
		io.submit();
		io.wait();
		expect_one_atomic_sleep();
		d.close(whole);
	}
}

TEST_F(BlockDisk, completions_run_under_queue_lock_when_queue_has_one)
{
	for (bool with_lock : {false, true}) {
		testbed::disk d({.queue_lock = with_lock});
		struct block_device *whole = d.open(0);
		tracked_io io(whole, READ, 0);
		bool locked = false;
		io.in_endio = [&] { locked = with_lock && spin_is_locked(d.queue()->queue_lock) && irqs_disabled(); };
		io.submit();
		io.wait();
		EXPECT_EQ(locked, with_lock);
		d.close(whole);
	}
}

// Held bios are served in the disk's order once released: strictly in
// submission order without reordering (on one completion context),
// otherwise reads get ahead of writes queued before them.
TEST_F(BlockDisk, reads_may_overtake_queued_writes)
{
	for (unsigned reorder : {0u, 50u}) {
		SCOPED_TRACE(testing::Message() << "reorder " << reorder << "%");
		testbed::disk d({.reorder_percent = reorder, .completion_threads = 1});
		struct block_device *whole = d.open(0);
		std::vector<int> order;
		std::mutex order_lock;
		std::vector<std::unique_ptr<tracked_io>> ios;
		d.hold_completions();
		for (int i = 0; i < 16; i++) {
			// Writes first, then reads of the same blocks.
			auto io = std::make_unique<tracked_io>(whole, i < 8 ? WRITE : READ, 8 * (i % 8));
			io->index = i;
			io->order = &order;
			io->order_lock = &order_lock;
			io->fill(0x10 + i);
			io->submit();
			ios.push_back(std::move(io));
		}
		ASSERT_TRUE(blocktest::release_held(d, ios));
		ASSERT_EQ(order.size(), 16u);
		bool read_before_write = false;
		for (size_t k = 0; k < order.size(); k++)
			for (size_t j = k + 1; j < order.size(); j++)
				read_before_write |= order[k] >= 8 && order[j] < 8;
		EXPECT_EQ(read_before_write, reorder != 0);
		if (!reorder) {
			for (int i = 0; i < 16; i++)
				EXPECT_EQ(order[i], i);
		}
		// A read sees what the disk held when it served it.
		for (int r = 8; r < 16; r++) {
			uint8_t want = 0;
			for (int w : order) {
				if (w == r)
					break;
				if (w == r - 8)
					want = 0x10 + w;
			}
			EXPECT_EQ(ios[r]->data()[0], want) << "read " << r;
		}
		d.close(whole);
	}
}

TEST_F(BlockDisk, completion_signature_and_pieces_follow_release)
{
	testbed::disk d({.split_percent = 100});
	struct block_device *whole = d.open(0);
	tracked_io io(whole, READ, 16);
	io.submit();
	io.wait();
#if EMU_BIO_PARTIAL_COMPLETION
	// bi_size is what is still outstanding; bi_sector moves past what is
	// done; every piece is whole sectors.
	ASSERT_GE(io.calls.size(), 2u);
	ASSERT_LE(io.calls.size(), 4u);
	unsigned int done = 0;
	for (auto &c : io.calls) {
		EXPECT_EQ(c.bytes_done % 512, 0u);
		EXPECT_GT(c.bytes_done, 0u);
		done += c.bytes_done;
		EXPECT_EQ(c.size_left, 4096u - done);
		EXPECT_EQ(c.sector, 16u + done / 512);
	}
	EXPECT_EQ(done, 4096u);
#else
	// One call once the last piece is done: the request layer has moved
	// bi_size and bi_sector past the whole bio.
	ASSERT_EQ(io.calls.size(), 1u);
	EXPECT_EQ(io.calls[0].error, 0);
	EXPECT_EQ(io.calls[0].size_left, 0u);
	EXPECT_EQ(io.calls[0].sector, 16u + 8);
#endif
	EXPECT_GE(d.served().back().pieces, 2);
	EXPECT_TRUE(io.uptodate());
	d.close(whole);
}

TEST_F(BlockDisk, failed_sector_fails_only_bios_touching_it)
{
	testbed::disk d({.split_percent = 100});
	struct block_device *whole = d.open(0);
	uint8_t before[512];
	std::memset(before, 0x77, sizeof(before));
	d.write_raw(100, before, sizeof(before));
	d.fail_sector(100);
	struct {
		unsigned long rw;
		sector_t sector;
		bool fails;
	} cases[] = {{WRITE, 96, true}, {READ, 96, true}, {READ, 100, true}, {WRITE, 104, false}, {READ, 88, false}};
	for (auto c : cases) {
		SCOPED_TRACE(testing::Message() << (c.rw == WRITE ? "write" : "read") << " at " << c.sector);
		tracked_io io(whole, c.rw, c.sector);
		io.fill(0xee);
		io.submit();
		io.wait();
		EXPECT_EQ(io.uptodate(), !c.fails);
		bool error_seen = false;
		for (auto &call : io.calls)
			error_seen |= call.error == -EIO;
		EXPECT_EQ(error_seen, c.fails);
	}
	EXPECT_EQ(d.read_raw(100, 1)[0], 0x77) << "a failed sector must not be written";
	EXPECT_EQ(d.read_raw(97, 1)[0], 0xee) << "the good sectors of a failed write are written";
	// A disk may refuse with another error; the block layer passes it on.
	d.fail_sector(200, -EOPNOTSUPP);
	{
		tracked_io io(whole, READ, 200, 512);
		io.submit();
		io.wait();
		EXPECT_FALSE(io.uptodate());
		EXPECT_EQ(io.calls.back().error, -EOPNOTSUPP);
	}
	d.heal_sector(100);
	tracked_io io(whole, READ, 96);
	io.submit();
	io.wait();
	EXPECT_TRUE(io.uptodate());
	EXPECT_EQ(io.data()[4 * 512], 0x77);
	d.close(whole);
}

TEST_F(BlockDisk, two_tebibyte_disk_stores_only_what_is_written)
{
	const uint64_t sectors = uint64_t(1) << 32;
	testbed::disk d({.sectors = sectors, .partitions = {{2048, sectors - 2048}}});
	struct block_device *part = d.open(1);
	EXPECT_EQ(get_capacity(d.gendisk()), sectors);
	uint8_t data[4096];
	for (sector_t s : {sector_t(0), sector_t(sectors - 2048 - 8), sector_t(0x80000000)}) {
		std::memset(data, static_cast<uint8_t>(s >> 24) + 1, sizeof(data));
		ASSERT_EQ(testbed::bdev_write(part, s, data, sizeof(data)), 0);
		uint8_t back[4096];
		ASSERT_EQ(testbed::bdev_read(part, s, back, sizeof(back)), 0);
		EXPECT_EQ(std::memcmp(back, data, sizeof(data)), 0);
		EXPECT_EQ(d.read_raw(2048 + s, 1)[0], data[0]);
	}
	EXPECT_LE(d.stored_bytes(), 4u * 4096);
	EXPECT_EQ(testbed::bdev_write(part, sectors - 2048, data, 512), -EIO);
	d.close(part);
}

// The sectors written since a mark reach a sink once each, ascending
// whatever the order they were written in, and only those of the range
// asked for; copied through it, a buffer gets the disk's bytes.
TEST_F(BlockDisk, sectors_written_since_a_mark_reach_a_sink_ascending_and_once)
{
	testbed::disk d({.sectors = 4096});
	std::vector<uint8_t> data(512);
	auto put = [&](uint64_t s, uint8_t gen) {
		std::fill(data.begin(), data.end(), uint8_t(s * 7 + gen));
		d.write_raw(s, data.data(), data.size());
	};
	for (uint64_t s = 0; s < 64; s++)
		put(s, 1);
	const uint64_t mark = d.last_write_seq();
	// Descending and scattered; 15 to 17 cross a chunk's edge; 0, 3000
	// and 4095 lie outside the range.
	const uint64_t later[] = {3000, 2999, 2000, 100, 17, 16, 15, 9, 8, 7, 1, 0, 4095, 8};
	for (uint64_t s : later)
		put(s, 2);
	const uint64_t first = 1, sectors = 2999;	// 1 to 2999
	std::vector<uint8_t> image(sectors * 512, 0);
	std::vector<uint64_t> got;	// sectors handed over, in order
	uint64_t end = 0;
	bool ascending = true;
	uint64_t now = d.read_raw_since(mark, first, sectors * 512, [&](uint64_t offset, const uint8_t *p, size_t len) {
		ascending = ascending && offset >= end && len % 512 == 0;
		end = offset + len;
		std::copy_n(p, len, image.begin() + offset);
		for (uint64_t at = offset; at < offset + len; at += 512)
			got.push_back(first + at / 512);
	});
	EXPECT_EQ(now, d.last_write_seq());
	EXPECT_TRUE(ascending);
	EXPECT_EQ(got, (std::vector<uint64_t>{1, 7, 8, 9, 15, 16, 17, 100, 2000, 2999}));
	for (uint64_t s : got)
		EXPECT_EQ(std::memcmp(image.data() + (s - first) * 512, d.read_raw(s, 512).data(), 512), 0) << s;
	// The buffer form copies the same.
	std::vector<uint8_t> buffer(sectors * 512, 0);
	d.read_raw_since(mark, first, buffer.data(), buffer.size());
	EXPECT_TRUE(buffer == image);
}

TEST_F(BlockDisk, completion_comes_after_configured_delay)
{
	testbed::disk d({.delay_us = 20000});
	struct block_device *whole = d.open(0);
	tracked_io io(whole, READ, 0);
	auto start = std::chrono::steady_clock::now();
	io.submit();
	io.wait();
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
	d.close(whole);
}

// The driver hands its own reads to the disk's function directly, with
// the partition's device and the absolute sector: the disk must not add
// the partition's start again.
TEST_F(BlockDisk, driver_read_with_absolute_sector_is_served_as_is)
{
	testbed::disk d({.partitions = {{64, 1000}, {2048, 4096}}});
	struct block_device *part = d.open(2);
	uint8_t mark[512];
	std::memset(mark, 0x3c, sizeof(mark));
	d.write_raw(2048 + 3, mark, sizeof(mark));
	tracked_io io(part, READ, 2048 + 3, 512);
	struct request_queue *q = bdev_get_queue(part);
	ASSERT_EQ(q, d.queue());
	EXPECT_EQ(q->make_request_fn(q, io.bio), 0);
	io.wait();
	EXPECT_TRUE(io.uptodate());
	EXPECT_EQ(io.data()[0], 0x3c);
	EXPECT_EQ(d.served().back().sector, 2048u + 3);
	d.close(part);
}

// A real disk's request function may sleep (for a free request, for its
// lock): calling it where sleeping is forbidden is caught.
TEST_F(BlockDisk, request_function_called_in_atomic_context_is_reported)
{
	testbed::disk d;
	struct block_device *whole = d.open(0);
	tracked_io io(whole, READ, 0);
	spinlock_t lock;
	spin_lock_init(&lock);
	spin_lock(&lock);
	d.queue()->make_request_fn(d.queue(), io.bio);
	spin_unlock(&lock);
	io.wait();
	expect_one_atomic_sleep();
	d.close(whole);
}

TEST_F(BlockDisk, submitter_sleeps_while_disk_is_full_until_completions_drain)
{
	testbed::disk d({.max_queued = 2});
	struct block_device *whole = d.open(0);
	d.hold_completions();
	tracked_io first(whole, READ, 0), second(whole, READ, 8), third(whole, READ, 16);
	first.submit();
	second.submit();
	ASSERT_EQ(d.queued(), 2u);
	uint64_t seen = d.bios_seen();
	struct task_struct *t = emu::task_start("submitter", [&] { third.submit(); });
	ASSERT_TRUE(blocktest::wait_sleeping(t));
	EXPECT_TRUE(blocktest::stays_asleep(t));
	EXPECT_EQ(d.bios_seen(), seen);
	d.release_completions();
	emu::task_join(t);
	first.wait();
	second.wait();
	third.wait();
	EXPECT_EQ(d.bios_seen(), seen + 1);
	d.close(whole);
}

// Waits (bounded) until the bio's last completion ran; false when it did
// not by the time-out.
bool ends(tracked_io &io)
{
	bool ended = testbed::wait_until([&] {
		std::lock_guard<std::mutex> l(io.m);
		return !io.calls.empty() && io.calls.back().size_left == 0;
	});
	if (ended)
		io.wait();
	return ended;
}

// Writes touching the held range wait in the disk, unserved, while reads
// of it and writes beside it (up to its edges) are served; released, the
// held ones complete and land after them. A synchronous disk serves them
// in the releasing task.
TEST_F(BlockDisk, writes_of_a_held_range_wait_while_the_rest_is_served)
{
	struct io_case {
		const char *what;
		unsigned long rw;
		sector_t sector;
		unsigned int bytes;
		bool held;
	};
	// Held: sectors 64 to 71.
	const io_case cases[] = {
		{"a write inside", WRITE, 66, 2048, true},
		{"a write over the start", WRITE, 62, 2048, true},
		{"a write over the end", WRITE, 70, 2048, true},
		{"a write ending at the start", WRITE, 60, 2048, false},
		{"a write starting at the end", WRITE, 72, 2048, false},
		{"a read inside", READ, 64, 4096, false},
	};
	for (bool synchronous : {false, true}) {
		SCOPED_TRACE(synchronous ? "synchronous" : "completion tasks");
		testbed::disk d({.synchronous = synchronous});
		struct block_device *whole = d.open(0);
		d.hold_writes(64, 8);
		std::vector<std::unique_ptr<tracked_io>> ios;
		std::vector<uint8_t> before(32 * 512, 0), after(32 * 512, 0);	// sectors 48 to 79
		size_t held = 0;
		for (size_t i = 0; i < std::size(cases); i++) {
			const io_case &c = cases[i];
			SCOPED_TRACE(c.what);
			auto io = std::make_unique<tracked_io>(whole, c.rw, c.sector, c.bytes);
			io->fill(uint8_t(0xa0 + i));
			io->submit();
			if (c.held) {
				ASSERT_TRUE(d.wait_held_writes(++held));
			} else {
				ASSERT_TRUE(ends(*io));
				EXPECT_TRUE(io->uptodate());
			}
			if (c.rw == WRITE && !c.held)
				std::fill_n(before.begin() + (c.sector - 48) * 512, c.bytes, uint8_t(0xa0 + i));
			ios.push_back(std::move(io));
		}
		EXPECT_EQ(d.held_writes(), held);
		// The read saw none of the held writes.
		EXPECT_TRUE(all_bytes(ios[5]->data(), 4096, 0));
		EXPECT_TRUE(d.read_raw(48, before.size()) == before);
		after = before;
		for (size_t i = 0; i < std::size(cases); i++) {
			std::lock_guard<std::mutex> l(ios[i]->m);
			EXPECT_EQ(ios[i]->calls.empty(), cases[i].held) << cases[i].what;
			if (cases[i].held)
				std::fill_n(after.begin() + (cases[i].sector - 48) * 512, cases[i].bytes, uint8_t(0xa0 + i));
		}
		d.release_writes();
		EXPECT_EQ(d.held_writes(), 0u);
		for (size_t i = 0; i < std::size(cases); i++) {
			if (!cases[i].held)
				continue;
			ASSERT_TRUE(ends(*ios[i]));
			EXPECT_TRUE(ios[i]->uptodate());
			if (synchronous) {
				EXPECT_EQ(ios[i]->calls.back().task, current);
			}
		}
		EXPECT_TRUE(d.read_raw(48, after.size()) == after);

		// The release ended the hold; a new one replaces the range.
		tracked_io free_again(whole, WRITE, 64, 512);
		free_again.submit();
		ASSERT_TRUE(ends(free_again));
		d.hold_writes(64, 8);
		d.hold_writes(200, 8);
		tracked_io old_range(whole, WRITE, 64, 512), new_range(whole, WRITE, 204, 512);
		old_range.submit();
		ASSERT_TRUE(ends(old_range));
		new_range.submit();
		ASSERT_TRUE(d.wait_held_writes(1));
		d.release_writes();
		ASSERT_TRUE(ends(new_range));
		EXPECT_TRUE(d.wait_idle());
		d.close(whole);
	}
}

// Held writes are in the disk: they take its room, and it is not idle
// until they are let go.
TEST_F(BlockDisk, held_writes_take_room_in_the_disk)
{
	testbed::disk d({.max_queued = 2});
	struct block_device *whole = d.open(0);
	d.hold_writes(0, 64);
	tracked_io first(whole, WRITE, 0), second(whole, WRITE, 8), read(whole, READ, 128);
	first.submit();
	second.submit();
	ASSERT_TRUE(d.wait_held_writes(2));
	EXPECT_EQ(d.queued(), 0u);
	EXPECT_FALSE(d.wait_idle(50));
	struct task_struct *t = emu::task_start("submitter", [&] { read.submit(); });
	ASSERT_TRUE(blocktest::wait_sleeping(t));
	EXPECT_TRUE(blocktest::stays_asleep(t));
	d.release_writes();
	emu::task_join(t);
	first.wait();
	second.wait();
	read.wait();
	EXPECT_TRUE(d.wait_idle());
	d.close(whole);
}

// The chosen share of bios completes in the submitter before the request
// function returns; the others later, from the completion task.
TEST_F(BlockDisk, inline_share_completes_in_submitter_before_returning)
{
	struct share_case {
		unsigned percent;
		bool some_inline, some_deferred;
	};
	for (auto c : {share_case{0, false, true}, share_case{50, true, true}, share_case{100, true, false}}) {
		SCOPED_TRACE(c.percent);
		testbed::disk d({.inline_percent = c.percent});
		struct block_device *whole = d.open(0);
		int inline_done = 0, deferred = 0;
		for (int i = 0; i < 40; i++) {
			tracked_io io(whole, READ, 8 * i);
			io.submit();
			std::vector<blocktest::endio_call> calls;
			{
				std::lock_guard<std::mutex> l(io.m);
				calls = io.calls;
			}
			io.wait();
			if (io.calls.back().task == current) {
				// Inline: already complete when the submission returned.
				EXPECT_EQ(calls.size(), io.calls.size());
				inline_done++;
			} else {
				EXPECT_TRUE(io.calls.back().in_irq);
				EXPECT_NE(io.calls.back().comm, "sda-irq");
				deferred++;
			}
		}
		EXPECT_EQ(inline_done > 0, c.some_inline);
		EXPECT_EQ(deferred > 0, c.some_deferred);
		EXPECT_TRUE(d.wait_idle());
		d.close(whole);
	}
}

// Completions run with interrupts off, with or without a queue lock, and
// must return so.
TEST_F(BlockDisk, completion_changing_interrupt_state_is_reported)
{
	for (bool queue_lock : {false, true}) {
		SCOPED_TRACE(queue_lock ? "queue lock" : "no queue lock");
		testbed::disk d({.synchronous = true, .queue_lock = queue_lock});
		struct block_device *whole = d.open(0);
		tracked_io io(whole, READ, 0);
		bool were_off = false;
		io.in_endio = [&] {
			were_off = irqs_disabled();
			local_irq_enable();
		};
		io.submit();
		io.wait();
		EXPECT_TRUE(were_off);
		EXPECT_FALSE(irqs_disabled()) << "the submitter's own state is given back";
		auto bugs = emu::bugs();
		ASSERT_EQ(bugs.size(), 1u);
		EXPECT_NE(bugs[0].find("bi_end_io returned with interrupts"), std::string::npos) << bugs[0];
		emu::bugs_clear();
		d.close(whole);
	}
}

}  // namespace
