// Completions as a request-based 2.6 disk delivers them: a bio served in
// several pieces whose data lands piece by piece while the bio's fields
// move, completions of several bios running at once on several contexts,
// with interrupts off and in whatever task the interrupt found; a disk
// that serves one bio at a time; and sectors that remember their writer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/world.h"

// Kernel headers last: their macros must not meet the standard library.
#include "tests/kernel/block_util.h"

namespace {

using blocktest::tracked_io;

class BlockCompletion : public blocktest::block_test {};

// The byte a test disk holds at offset i of sector s before the test;
// never the disk's mark for bytes not landed yet.
uint8_t pattern(uint64_t s, unsigned i) { return static_cast<uint8_t>((s * 7 + i % 61) % 0x7f + 1); }

void fill_pattern(testbed::disk &d, uint64_t first, unsigned sectors)
{
	std::vector<uint8_t> data(sectors * 512);
	for (unsigned k = 0; k < data.size(); k++)
		data[k] = pattern(first + k / 512, k % 512);
	d.write_raw(first, data.data(), data.size());
}

// A read bio over two pages whose completion routine notes, at every
// call, the bio's fields and how much of the data is in place.
struct piece_probe {
	static constexpr unsigned bytes = 2 * PAGE_SIZE;
	struct call {
		unsigned size_left;
		sector_t sector;
		unsigned position;	// where bi_idx and bv_offset point, in bytes
		bool segment_consistent;	// bv_len ends where the page's data ends
		unsigned landed;	// leading bytes equal to the disk's
		bool any_after;		// a byte past those equals the disk's
	};
	struct bio *bio;
	struct page *pages[2];
	sector_t start;
	std::vector<call> calls;
	struct completion done;
	// Signal the waiter on every call instead of the last one only.
	bool signal_every_piece = false;
	// What the waiter could see at the earliest: the data in place when
	// the routine first signalled it.
	unsigned landed_at_signal = 0;
	bool signalled = false;

	piece_probe(struct block_device *bdev, sector_t sector) : start(sector)
	{
		init_completion(&done);
		bio = bio_alloc(GFP_NOIO, 2);
		for (auto &p : pages) {
			p = alloc_page(GFP_KERNEL);
			bio_add_page(bio, p, PAGE_SIZE, 0);
		}
		bio->bi_bdev = bdev;
		bio->bi_sector = sector;
		bio->bi_rw = READ;
		bio->bi_private = this;
		bio->bi_end_io = end_io;
	}
	// The completion leaves the bio's one reference to us.
	~piece_probe()
	{
		bio_put(bio);
		for (auto p : pages)
			__free_page(p);
	}
	uint8_t byte(unsigned k) const { return static_cast<uint8_t *>(pages[k / PAGE_SIZE]->mem)[k % PAGE_SIZE]; }
	uint8_t expected(unsigned k) const { return pattern(start + k / 512, k % 512); }
	unsigned landed() const
	{
		unsigned k = 0;
		while (k < bytes && byte(k) == expected(k))
			k++;
		return k;
	}
	void note()
	{
		struct bio_vec *bv = bio->bi_idx < bio->bi_vcnt ? &bio->bi_io_vec[bio->bi_idx] : nullptr;
		call c = {bio->bi_size, bio->bi_sector, 0, true, landed(), false};
		c.position = bio->bi_idx * PAGE_SIZE + (bv ? bv->bv_offset : 0);
		c.segment_consistent = !bv || bv->bv_offset + bv->bv_len == PAGE_SIZE;
		for (unsigned k = c.landed; k < bytes && !c.any_after; k++)
			c.any_after = byte(k) == expected(k);
		calls.push_back(c);
	}
#if EMU_BIO_PARTIAL_COMPLETION
	static int end_io(struct bio *bio, unsigned int, int)
	{
		auto *p = static_cast<piece_probe *>(bio->bi_private);
		p->note();
		if (bio->bi_size && !p->signal_every_piece)
			return 1;
		p->signal();
		return bio->bi_size ? 1 : 0;
	}
#else
	static void end_io(struct bio *bio, int)
	{
		auto *p = static_cast<piece_probe *>(bio->bi_private);
		p->note();
		p->signal();
	}
#endif
	void signal()
	{
		if (!signalled)
			landed_at_signal = calls.back().landed;
		signalled = true;
		complete(&done);
	}
};

// Only the bytes of the pieces done are in place when a piece ends, and
// the bio's segment fields move past them (before the call on kernels with
// one call per piece, so they show the pieces before it).
TEST_F(BlockCompletion, read_data_lands_piece_by_piece_while_fields_move)
{
	testbed::disk d({.split_percent = 100, .max_pieces = 4});
	struct block_device *whole = d.open(0);
	fill_pattern(d, 0, 16 * 20);
	std::set<size_t> piece_counts;
	for (sector_t first = 0; first < 16 * 20; first += 16) {
		SCOPED_TRACE(testing::Message() << "bio at sector " << first);
		piece_probe p(whole, first);
		generic_make_request(p.bio);
		wait_for_completion(&p.done);
		ASSERT_TRUE(d.wait_idle());
		const int pieces = d.served().back().pieces;
		ASSERT_GE(pieces, 2);
		ASSERT_LE(pieces, 4);
		piece_counts.insert(pieces);
#if EMU_BIO_PARTIAL_COMPLETION
		ASSERT_EQ(p.calls.size(), size_t(pieces));
		unsigned before = 0;
		for (auto &c : p.calls) {
			unsigned done = piece_probe::bytes - c.size_left;
			EXPECT_GT(done, before);
			EXPECT_EQ(done % 512, 0u);
			EXPECT_EQ(c.sector, first + done / 512);
			EXPECT_EQ(c.landed, done) << "exactly the bytes done are in place";
			EXPECT_FALSE(c.any_after) << "a byte of a later piece landed early";
			EXPECT_EQ(c.position, before) << "the fields move after each call";
			EXPECT_TRUE(c.segment_consistent);
			before = done;
		}
#else
		ASSERT_EQ(p.calls.size(), 1u);
		auto &c = p.calls[0];
		EXPECT_EQ(c.size_left, 0u);
		EXPECT_EQ(c.sector, first + 16);
		EXPECT_EQ(c.landed, piece_probe::bytes);
		// Moved by every piece but the last, and left there.
		EXPECT_GT(c.position, 0u);
		EXPECT_LT(c.position, piece_probe::bytes);
		EXPECT_EQ(c.position % 512, 0u);
		EXPECT_TRUE(c.segment_consistent);
#endif
	}
	EXPECT_GT(piece_counts.size(), 1u) << "piece counts should vary";
	EXPECT_TRUE(piece_counts.count(3) || piece_counts.count(4)) << "never more than two pieces";
	d.close(whole);
}

// A completion routine that wakes its waiter on a piece that is not the
// last lets the waiter read data that is not there yet; on the releases
// with one call per bio the call always comes with the last piece.
TEST_F(BlockCompletion, waiter_woken_on_non_final_piece_sees_missing_data)
{
	for (bool every_piece : {false, true}) {
		SCOPED_TRACE(every_piece ? "signals every piece" : "signals the last piece");
		testbed::disk d({.split_percent = 100, .max_pieces = 4});
		struct block_device *whole = d.open(0);
		fill_pattern(d, 64, 16);
		piece_probe p(whole, 64);
		p.signal_every_piece = every_piece;
		generic_make_request(p.bio);
		wait_for_completion(&p.done);
		ASSERT_TRUE(d.wait_idle());
		EXPECT_EQ(p.landed_at_signal < piece_probe::bytes, EMU_BIO_PARTIAL_COMPLETION && every_piece);
		EXPECT_EQ(p.landed(), piece_probe::bytes);
		d.close(whole);
	}
}

// Completions of two bios overlap on two contexts; a serial disk never
// serves two at once.
TEST_F(BlockCompletion, two_completions_run_at_once_unless_disk_is_serial)
{
	struct overlap_case {
		const char *name;
		testbed::disk_options opts;
		bool overlap;
	};
	overlap_case cases[] = {
		{"two contexts", {.completion_threads = 2}, true},
		{"four contexts", {.completion_threads = 4}, true},
		{"serial", {.serial = true}, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		testbed::disk d(c.opts);
		struct block_device *whole = d.open(0);
		std::atomic<int> inside{0}, most{0};
		std::vector<std::unique_ptr<tracked_io>> ios;
		d.hold_completions();
		for (int i = 0; i < 4; i++) {
			auto io = std::make_unique<tracked_io>(whole, READ, 8 * i, 512);
			// Each completion waits (bounded, without sleeping) for
			// another one to run beside it: as long as it takes where
			// that must happen, a short chance where it must not.
			io->in_endio = [&, bound_ms = c.overlap ? testbed::kWaitMs : 200] {
				int now = ++inside;
				int m = most;
				while (now > m && !most.compare_exchange_weak(m, now))
					;
				auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
				while (most < 2 && std::chrono::steady_clock::now() < end)
					std::this_thread::yield();
				--inside;
			};
			io->submit();
			ios.push_back(std::move(io));
		}
		ASSERT_TRUE(blocktest::release_held(d, ios));
		EXPECT_EQ(most >= 2, c.overlap);
		EXPECT_EQ(d.peak_in_service() >= 2, c.overlap);
		d.close(whole);
	}
}

// In the completion context `current` is whatever task the interrupt
// found: never the disk's own, and not always the same one.
TEST_F(BlockCompletion, current_in_completion_context_is_an_interrupted_task)
{
	struct completion park;
	init_completion(&park);
	std::vector<struct task_struct *> bystanders;
	for (int i = 0; i < 3; i++)
		bystanders.push_back(emu::task_start("bystander", [&] { wait_for_completion(&park); }));
	testbed::disk d({.completion_threads = 2});
	struct block_device *whole = d.open(0);
	std::set<pid_t> pids;
	for (int i = 0; i < 40; i++) {
		tracked_io io(whole, READ, 8 * i, 512);
		io.submit();
		io.wait();
		for (auto &c : io.calls) {
			EXPECT_TRUE(c.in_irq);
			EXPECT_TRUE(c.irqs_off);
			EXPECT_NE(c.comm, "sda-irq");
			for (struct task_struct *t : d.completion_tasks())
				EXPECT_NE(c.pid, t->pid);
			pids.insert(c.pid);
		}
	}
	EXPECT_GE(pids.size(), 2u) << "the same task every time";
	d.close(whole);
	complete_all(&park);
	for (auto *t : bystanders)
		emu::task_join(t);
}

// A serial disk serves bios one at a time in the order they came: the
// second bio of a block waits in the disk while the first is served, and
// a read sees exactly the writes served before it.
TEST_F(BlockCompletion, serial_disk_lets_two_bios_of_one_block_meet_in_order)
{
	for (bool write_first : {true, false}) {
		SCOPED_TRACE(write_first ? "write, then read" : "read, then write");
		testbed::disk d({.service_us = 100000, .serial = true});
		struct block_device *whole = d.open(0);
		fill_pattern(d, 40, 8);
		tracked_io write(whole, WRITE, 40), read(whole, READ, 40);
		write.fill(0xab);
		tracked_io &first = write_first ? write : read;
		tracked_io &second = write_first ? read : write;
		const size_t before = d.served().size();
		// The first is in service and the second waits behind it: seen
		// from the first's completion, both queued before either is served.
		std::atomic<size_t> waiting{0}, served_then{0};
		first.in_endio = [&] {
			waiting = d.queued();
			served_then = d.served().size();
		};
		d.hold_completions();
		first.submit();
		second.submit();
		d.release_completions();
		first.wait();
		second.wait();
		EXPECT_EQ(waiting, 1u);
		EXPECT_EQ(served_then, before + 1);
		auto served = d.served();
		ASSERT_EQ(served.size(), before + 2);
		EXPECT_EQ(served[before].rw & 1, write_first ? 1u : 0u);
		EXPECT_EQ(read.data()[0], write_first ? 0xab : pattern(40, 0));
		EXPECT_EQ(d.peak_in_service(), 1u);
		d.close(whole);
	}
}

// Every sector says which write reached it last and whose bio that was:
// the task that first submitted it, also when another task passes it to
// the disk. A failed sector keeps its old stamp.
TEST_F(BlockCompletion, sectors_remember_their_last_write_and_its_task)
{
	testbed::disk d;
	struct block_device *whole = d.open(0);
	d.fail_sector(30);
	std::vector<uint8_t> data(4096, 0x11);
	pid_t a = 0, b = 0;
	struct task_struct *ta = emu::task_start("writer-a", [&] {
		a = current->pid;
		EXPECT_EQ(testbed::bdev_write(whole, 0, data.data(), 4096), 0);
	});
	emu::task_join(ta);
	struct task_struct *tb = emu::task_start("writer-b", [&] {
		b = current->pid;
		EXPECT_EQ(testbed::bdev_write(whole, 4, data.data(), 4096), 0);
		EXPECT_EQ(testbed::bdev_write(whole, 24, data.data(), 4096), -EIO);
	});
	emu::task_join(tb);
	for (uint64_t s = 0; s < 4; s++)
		EXPECT_EQ(d.stamp(s).writer, a) << "sector " << s;
	for (uint64_t s = 4; s < 12; s++)
		EXPECT_EQ(d.stamp(s).writer, b) << "sector " << s;
	EXPECT_LT(d.stamp(0).seq, d.stamp(4).seq);
	EXPECT_EQ(d.stamp(12).seq, 0u);
	EXPECT_EQ(d.stamp(29).writer, b);
	EXPECT_EQ(d.stamp(30).seq, 0u) << "a failed sector was stamped";
	d.write_raw(0, data.data(), 512);
	EXPECT_EQ(d.stamp(0).writer, 0);
	EXPECT_EQ(d.stamp(0).seq, d.last_write_seq());

	// A bio held on the way and passed on by another task is still the
	// writer's.
	std::vector<struct bio *> held;
	std::mutex held_lock;
	pid_t c = 0;
	{
		blocktest::queue_hook hook(d.queue(), [&](struct request_queue *, struct bio *bio) {
			std::lock_guard<std::mutex> l(held_lock);
			held.push_back(bio);
			return 0;
		});
		struct task_struct *tc = emu::task_start("writer-c", [&] {
			c = current->pid;
			EXPECT_EQ(testbed::bdev_write(whole, 100, data.data(), 512), 0);
		});
		testbed::wait_until([&] {
			std::lock_guard<std::mutex> l(held_lock);
			return !held.empty();
		});
		ASSERT_EQ(held.size(), 1u);
		testbed::disk::make_request(d.queue(), held[0]);
		emu::task_join(tc);
	}
	EXPECT_EQ(d.stamp(100).writer, c);
	EXPECT_EQ(d.served().back().origin, c);
	EXPECT_EQ(d.served().back().submitter, current->pid);
	d.close(whole);
}

}  // namespace
