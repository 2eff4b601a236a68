// Command 10, the block-read command: blocks as they were at the
// snapshot, from the disk or the copy-on-write cache, into the agent's
// window.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "linux/errno.h"
#include "tests/driver/window_fixture.h"
#include "tests/probe/probe_road.h"

namespace {

using ReadCommand = WindowTest;

const char kIOErrorLine[] =
	"<4>ioctlReadBlocks: Received an IO error while reading sectors for backup.  Some sectors could not be read";

TEST_F(ReadCommand, block_i_lands_at_i_block_sizes_and_page_k_holds_its_blocks)
{
	for (unsigned long bs : {512ul, 1024ul, 4096ul}) {
		SCOPED_TRACE(testing::Message() << "block size " << bs);
		start(bs);
		const int pages = probe_max_vm_pages(b_);
		const uint32_t perPage = uint32_t(4096 / bs);
		int64_t w = map(pages);
		ASSERT_GT(w, 0);
		const uint32_t first = 1000;
		uint64_t bios = disk_->bios_seen();
		ASSERT_EQ(read_blocks(first, 256, uint32_t(w)), 0);
		EXPECT_EQ(disk_->bios_seen() - bios, 256u) << "one bio per block";
		for (int k : {0, 1, pages - 1}) {
			auto page = bytes(uint32_t(w) + k * 4096, 4096);
			for (uint32_t j = 0; j < perPage; j++) {
				auto want = pattern(first + k * perPage + j, 0);
				EXPECT_TRUE(std::equal(want.begin(), want.end(), page.begin() + j * bs))
					<< "page " << k << " block " << j;
			}
		}
		// Block 10 of the partition lies at the partition's start plus
		// ten blocks' sectors on the whole disk.
		ASSERT_EQ(read_blocks(10, 1, uint32_t(w)), 0);
		EXPECT_EQ(disk_->served().back().sector, kPartStart + 10 * (bs / 512));
		// The window, mapped already, shows the new read without a new fault.
		EXPECT_EQ(block_at(uint32_t(w), 0), pattern(10, 0));
		EXPECT_EQ(probe_road_counter(b_, "curAllocBRs"), 0) << "every read released";
		EXPECT_EQ(probe_road_counter(b_, "totalAllocBRs"), 257);
		EXPECT_EQ(probe_road_counter(b_, "totalReadBlocks"), 257);
		ASSERT_EQ(unmap(uint32_t(w), pages), 0);
	}
}

TEST_F(ReadCommand, each_check_refuses_with_status_2_and_its_message)
{
	start(1024);
	int64_t w = map(16), other = map(1);
	ASSERT_GT(w, 0);
	ASSERT_GT(other, 0);
	ASSERT_EQ(unmap(uint32_t(other), 1), 0);
	const uint32_t n = blocks_;	// 16384
	struct Case {
		const char *what;
		unsigned int state;
		uint32_t start, count, data;
		std::string line;
	};
	const uint32_t W = uint32_t(w);
	const Case cases[] = {
		{"state 2", 2, 0, 1, W, "<3>ioctlReadBlocks: state (2) not valid"},
		{"state 5", 5, 0, 1, W, "<3>ioctlReadBlocks: state (5) not valid"},
		{"state 10", 10, 0, 1, W, "<3>ioctlReadBlocks: state (10) not valid"},
		{"range wraps", 4, 0xFFFFFFF0u, 0x20, W, "<3>ioctlReadBlocks: invalid block read range (4294967280-16)"},
		{"past cacheMap", 4, n - 1, 2, W,
		 "<3>ioctlReadBlocks: block num (" + std::to_string(n + 1) + ") out of range (" + std::to_string(n) + ")"},
		{"inside a window", 4, 0, 1, W + 4096, "<3>ioctlReadBlocks: invalid data pointer"},
		{"an unmapped window", 4, 0, 1, uint32_t(other), "<3>ioctlReadBlocks: invalid data pointer"},
		{"one block more than the window", 4, 0, 65, W,
		 "<3>ioctlReadBlocks: tried to read (65) number of blocks size (1024) and mmap region can hold (65536) bytes"},
		{"past blockMap", 6, 99, 2, W, "<3>ioctlReadBlocks: end block number out of block map range"},
	};
	const unsigned int mapped[] = {5};
	ASSERT_EQ(probe_load_block_map(b_, 100, mapped, 1), 0);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		probe_set_state(b_, c.state);
		uint64_t bios = disk_->bios_seen();
		size_t mark = emu::klog_mark();
		EXPECT_EQ(read_blocks(c.start, c.count, c.data), 2);
		EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>{c.line});
		EXPECT_EQ(disk_->bios_seen(), bios);
	}
	// The edges just inside pass.
	probe_set_state(b_, 4);
	EXPECT_EQ(read_blocks(n - 1, 1, W), 0);
	EXPECT_EQ(read_blocks(0, 64, W), 0);
	probe_set_state(b_, 6);
	EXPECT_EQ(read_blocks(98, 2, W), 0);
	long status = 0;
	as_agent([&] { status = emu::sys_ioctl(fd_, KOR_IOCTL_READ_BLOCKS, 0x10); });
	EXPECT_EQ(status, 6) << "a record that cannot be copied in";
	size_t mark = emu::klog_mark();
	EXPECT_EQ(read_blocks(7, 0, W), 0) << "no blocks: nothing to do";
	EXPECT_TRUE(emu::klog_since(mark).empty());
}

TEST_F(ReadCommand, missing_maps_refuse_with_status_2)
{
	start(1024);
	int64_t w = map(1);
	ASSERT_GT(w, 0);
	unsigned int freed = 0;
	probe_set_state(b_, 6);
	size_t mark = emu::klog_mark();
	EXPECT_EQ(read_blocks(0, 1, uint32_t(w)), 2);
	EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>{"<3>ioctlReadBlocks: block map is null"});
	probe_set_state(b_, 4);
	probe_closeBlockMap(probe_backup_cache_map(b_), &freed);
	mark = emu::klog_mark();
	EXPECT_EQ(read_blocks(0, 1, uint32_t(w)), 2);
	EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>{"<3>ioctlReadBlocks: cache map is null"});
}

TEST_F(ReadCommand, a_count_whose_bytes_pass_32_bits_is_refused)
{
	start(4096);
	// A device of 2^21 blocks, so that only the window check stands.
	unsigned int pages = 0, freed = 0;
	void *cacheMap = probe_backup_cache_map(b_);
	probe_closeBlockMap(cacheMap, &freed);
	ASSERT_EQ(probe_newBlockMap(cacheMap, 1u << 21, 0, 1, &pages), 0);
	int64_t w = map(1);
	ASSERT_GT(w, 0);
	size_t mark = emu::klog_mark();
	EXPECT_EQ(read_blocks(0, (1u << 20) + 1, uint32_t(w)), 2);
	EXPECT_EQ(emu::klog_since(mark),
		  std::vector<std::string>{"<3>ioctlReadBlocks: tried to read (1048577) number of blocks size (4096) and "
					   "mmap region can hold (4096) bytes"});
}

TEST_F(ReadCommand, a_failing_sector_zeroes_its_block_only_and_gives_status_12)
{
	for (unsigned int state : {4u, 6u}) {
		SCOPED_TRACE(testing::Message() << "state " << state);
		start(1024, state);
		const unsigned int all[] = {200, 201, 202, 203, 204, 205, 206, 207};
		if (state == 6) {
			ASSERT_EQ(probe_load_block_map(b_, blocks_, all, 8), 0);
		}
		int64_t w = map(2);
		ASSERT_GT(w, 0);
		// The window first holds other blocks, so a block left unfilled shows.
		ASSERT_EQ(read_blocks(300, 8, uint32_t(w)), 0);
		disk_->fail_sector(sector_of(203) + 1);
		size_t mark = emu::klog_mark();
		EXPECT_EQ(read_blocks(200, 8, uint32_t(w)), 12);
		auto lines = emu::klog_since(mark);
		ASSERT_FALSE(lines.empty());
		EXPECT_EQ(lines.back(), kIOErrorLine);
		EXPECT_EQ(std::count(lines.begin(), lines.end(), kIOErrorLine), 1);
		for (uint32_t i = 0; i < 8; i++) {
			if (i == 3)
				EXPECT_EQ(block_at(uint32_t(w), i), std::vector<uint8_t>(bs_, 0));
			else
				EXPECT_EQ(block_at(uint32_t(w), i), pattern(200 + i, 0)) << "block " << i;
		}
		EXPECT_EQ(probe_road_counter(b_, "curAllocBRs"), 0);
		if (state == 6) {
			// The block that failed stays protected for a retry.
			for (uint32_t i = 0; i < 8; i++)
				EXPECT_EQ(probe_blockInMap(probe_backup_block_map(b_), 200 + i) != 0, i == 3)
					<< "block " << i;
		}
		disk_->heal_sector(sector_of(203) + 1);
		EXPECT_EQ(read_blocks(203, 1, uint32_t(w)), 0);
		EXPECT_EQ(block_at(uint32_t(w), 0), pattern(203, 0));
		ASSERT_EQ(unmap(uint32_t(w), 2), 0);
	}
}

TEST_F(ReadCommand, cached_blocks_come_from_the_cache_and_submit_nothing)
{
	struct Case {
		unsigned int state;
		uint8_t second_read;	// generation the second read delivers
	};
	for (Case c : {Case{4, 0}, Case{6, 1}}) {
		SCOPED_TRACE(testing::Message() << "state " << c.state);
		start(2048, c.state);
		const unsigned int all[] = {40, 41, 42, 43};
		if (c.state == 6) {
			ASSERT_EQ(probe_load_block_map(b_, blocks_, all, 4), 0);
		}
		// Blocks 40 to 43 were overwritten after their old content was saved.
		for (uint32_t n = 40; n < 44; n++) {
			cache_block(n, pattern(n, 0));
			put_block(n, pattern(n, 1));
		}
		int64_t w = map(2);
		ASSERT_GT(w, 0);
		uint64_t bios = disk_->bios_seen();
		EXPECT_EQ(read_blocks(40, 4, uint32_t(w)), 0);
		EXPECT_EQ(disk_->bios_seen(), bios) << "all cached: nothing submitted";
		EXPECT_EQ(probe_road_counter(b_, "totalAllocBRs"), 0);
		for (uint32_t i = 0; i < 4; i++)
			EXPECT_EQ(block_at(uint32_t(w), i), pattern(40 + i, 0)) << "block " << i;
		// State 4 keeps them protected; state 6 hands each over once.
		EXPECT_EQ(read_blocks(40, 4, uint32_t(w)), 0);
		for (uint32_t i = 0; i < 4; i++)
			EXPECT_EQ(block_at(uint32_t(w), i), pattern(40 + i, c.second_read)) << "block " << i;
		// A range partly cached takes the rest from the disk, quietly.
		size_t mark = emu::klog_mark();
		EXPECT_EQ(read_blocks(38, 4, uint32_t(w)), 0);
		EXPECT_EQ(log_since(mark), std::vector<std::string>{});
		EXPECT_EQ(block_at(uint32_t(w), 0), pattern(38, 0));
		EXPECT_EQ(block_at(uint32_t(w), 2), pattern(40, c.second_read));
		ASSERT_EQ(unmap(uint32_t(w), 2), 0);
	}
}

// A failed read hands nothing over: in state 6 every block of it, those
// read from the disk included, stays in blockMap for the next try.
TEST_F(ReadCommand, a_block_missing_from_the_cache_fails_the_read_after_every_disk_read_ended)
{
	for (unsigned int state : {4u, 6u}) {
		SCOPED_TRACE(testing::Message() << "state " << state);
		start(1024, state);
		int64_t w = map(1);
		ASSERT_GT(w, 0);
		const unsigned int wanted[] = {0, 1, 2, 3};
		if (state == 6) {
			ASSERT_EQ(probe_load_block_map(b_, 100, wanted, 4), 0);
		}
		// Marked as saved, yet the store has no copy.
		ASSERT_EQ(probe_setBlock(probe_backup_cache_map(b_), 2), 0);
		size_t mark = emu::klog_mark();
		EXPECT_EQ(read_blocks(0, 4, uint32_t(w)), 2);
		EXPECT_EQ(log_since(mark),
			  (std::vector<std::string>{
				  "<4>readFromCache: expected to read block number (2) from cache and block not found in "
				  "cache",
				  "<3>ioctlReadBlocks: read (3) blocks from disk and (0) blocks from cache and expected to "
				  "read (4) blocks"}));
		EXPECT_EQ(probe_road_counter(b_, "curAllocBRs"), 0) << "every disk read released";
		EXPECT_TRUE(disk_->wait_idle());
		if (state == 6) {
			for (uint32_t n : wanted)
				EXPECT_NE(probe_blockInMap(probe_backup_block_map(b_), n), 0) << "block " << n;
		}
		ASSERT_EQ(unmap(uint32_t(w), 1), 0);
	}
}

// Each read fills the window its address names, slot 1 as well as slot 0,
// and only that one. A window whose front the agent unmapped no longer
// starts where the driver's first page lies: it takes no read, rather than
// one that would show the agent other blocks than it asked for.
TEST_F(ReadCommand, a_read_fills_the_window_it_names_and_never_a_shifted_one)
{
	start(4096);
	int64_t w0 = map(4), w1 = map(4);
	ASSERT_GT(w0, 0);
	ASSERT_GT(w1, 0);
	ASSERT_EQ(window_pages(1), 4);
	const std::vector<uint8_t> zeros(4096, 0);
	ASSERT_EQ(read_blocks(100, 4, uint32_t(w1)), 0);
	for (uint32_t i = 0; i < 4; i++) {
		EXPECT_EQ(block_at(uint32_t(w1), i), pattern(100 + i, 0)) << "slot 1, block " << i;
		EXPECT_EQ(block_at(uint32_t(w0), i), zeros) << "slot 0, page " << i;
	}
	ASSERT_EQ(read_blocks(200, 2, uint32_t(w0)), 0);
	EXPECT_EQ(block_at(uint32_t(w0), 1), pattern(201, 0));
	EXPECT_EQ(block_at(uint32_t(w1), 1), pattern(101, 0));

	ASSERT_EQ(unmap(uint32_t(w1), 1), 0);
	ASSERT_EQ(window_pages(1), 4) << "the registered mapping keeps the window";
	for (uint32_t at : {uint32_t(w1) + 4096, uint32_t(w1)}) {
		size_t mark = emu::klog_mark();
		uint64_t bios = disk_->bios_seen();
		EXPECT_EQ(read_blocks(300, 2, at), 2);
		EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>{"<3>ioctlReadBlocks: invalid data pointer"});
		EXPECT_EQ(disk_->bios_seen(), bios);
	}
	EXPECT_EQ(block_at(uint32_t(w1), 1), pattern(101, 0)) << "the agent's view stays as it was";
	ASSERT_EQ(unmap(uint32_t(w1) + 4096, 3), 0);
	ASSERT_EQ(unmap(uint32_t(w0), 4), 0);
}

// A read holds no more blocks than the window holds pages before the first
// one the agent no longer maps (its tail or a middle page unmapped), nor
// more than the driver's pages of a window the agent grew in place: a
// longer read is refused, since blocks filled into pages the agent no
// longer maps would count as delivered unseen, and a grown window has no
// driver's page behind its new part.
TEST_F(ReadCommand, a_read_is_bounded_by_what_the_agent_still_maps_of_the_window)
{
	start(4096);
	struct Case {
		const char *what;
		size_t pages;			// mapped
		uint32_t hole, hole_pages;	// then unmapped
		size_t grown;			// or then grown to, in pages
		uint32_t fits;			// blocks a read may have
	};
	const Case cases[] = {
		{"the last two pages unmapped", 4, 2, 2, 0, 2},
		{"the last three pages unmapped", 4, 1, 3, 0, 1},
		{"the second page alone unmapped", 4, 1, 1, 0, 1},
		{"grown in place from two pages to four", 2, 0, 0, 4, 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		int64_t w = map(c.pages);
		ASSERT_GT(w, 0);
		if (c.hole_pages) {
			ASSERT_EQ(unmap(uint32_t(w) + c.hole * 4096, c.hole_pages), 0);
		}
		if (c.grown) {
			int64_t grown = 0;
			as_agent([&] { grown = emu::sys_mremap(uint32_t(w), c.pages * 4096, c.grown * 4096); });
			ASSERT_EQ(grown, w);
		}
		size_t mark = emu::klog_mark();
		uint64_t bios = disk_->bios_seen();
		EXPECT_EQ(read_blocks(100, c.fits + 1, uint32_t(w)), 2);
		EXPECT_EQ(emu::klog_since(mark),
			  std::vector<std::string>{"<3>ioctlReadBlocks: tried to read (" + std::to_string(c.fits + 1) +
						   ") number of blocks size (4096) and mmap region can hold (" +
						   std::to_string(c.fits * 4096) + ") bytes"});
		EXPECT_EQ(disk_->bios_seen(), bios);
		ASSERT_EQ(read_blocks(100, c.fits, uint32_t(w)), 0);
		for (uint32_t i = 0; i < c.fits; i++)
			EXPECT_EQ(block_at(uint32_t(w), i), pattern(100 + i, 0)) << "block " << i;
		ASSERT_EQ(unmap(uint32_t(w), std::max(c.pages, c.grown)), 0);
	}
	EXPECT_EQ(probe_counter(b_, "curAllocPages"), 0);
}

// After a fork each process may map a window of the handle at the same
// address: a read fills only the window of the process that asks, and
// answers 0 only when the blocks are in the caller's own memory.
TEST_F(ReadCommand, a_read_fills_the_callers_window_and_never_another_processs)
{
	start(4096);
	int64_t w = map(4);
	ASSERT_GT(w, 0);
	emu::process *child = emu::process_fork(agent);
	ASSERT_NE(child, nullptr);
	int64_t own = 0;
	emu::process_run(child, [&] {
		ASSERT_EQ(emu::sys_munmap(uint32_t(w), 4 * 4096), 0);
		own = emu::sys_mmap(uint32_t(w), 4 * 4096, emu::PROT_READ, emu::MAP_PRIVATE | emu::MAP_FIXED, fd_, 0);
	});
	ASSERT_EQ(own, w) << "the child's window is not where the parent's is";
	ASSERT_EQ(window_pages(1), 4);
	const std::vector<uint8_t> zeros(4096, 0);

	long status = -1;
	emu::process_run(child, [&] { status = read_blocks_here(100, 4, uint32_t(w)); });
	EXPECT_EQ(status, 0);
	for (uint32_t i = 0; i < 4; i++) {
		EXPECT_EQ(bytes(uint32_t(w) + i * 4096, 4096, child), pattern(100 + i, 0)) << "child, block " << i;
		EXPECT_EQ(block_at(uint32_t(w), i), zeros) << "parent, page " << i;
	}
	ASSERT_EQ(read_blocks(200, 4, uint32_t(w)), 0);
	for (uint32_t i = 0; i < 4; i++) {
		EXPECT_EQ(block_at(uint32_t(w), i), pattern(200 + i, 0)) << "parent, block " << i;
		EXPECT_EQ(bytes(uint32_t(w) + i * 4096, 4096, child), pattern(100 + i, 0)) << "child, block " << i;
	}

	// A process with no window of its own at the address is refused.
	ASSERT_EQ(unmap(uint32_t(w), 4), 0);
	size_t mark = emu::klog_mark();
	EXPECT_EQ(read_blocks(300, 1, uint32_t(w)), 2);
	EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>{"<3>ioctlReadBlocks: invalid data pointer"});
	EXPECT_EQ(bytes(uint32_t(w), 4096, child), pattern(100, 0));
	emu::process_exit(child);
	EXPECT_EQ(probe_counter(b_, "curAllocPages"), 0);
}

TEST_F(ReadCommand, a_block_saved_while_its_read_is_in_flight_comes_from_the_cache)
{
	start(4096);
	int64_t w = map(4);
	ASSERT_GT(w, 0);
	long status = read_while_in_flight(500, 4, uint32_t(w), [&] {
		// A held write of block 502: its old content is saved, then the
		// write reaches the disk before the read is served.
		cache_block(502, pattern(502, 0));
		put_block(502, pattern(502, 1));
	});
	EXPECT_EQ(status, 0);
	for (uint32_t i = 0; i < 4; i++)
		EXPECT_EQ(block_at(uint32_t(w), i), pattern(500 + i, 0)) << "block " << i;
}

TEST_F(ReadCommand, an_error_state_set_during_the_read_gives_status_2)
{
	for (unsigned int error : {8u, 10u, 13u}) {
		SCOPED_TRACE(testing::Message() << "state " << error);
		start(4096);
		int64_t w = map(4);
		ASSERT_GT(w, 0);
		size_t mark = emu::klog_mark();
		long status = read_while_in_flight(500, 4, uint32_t(w), [&] {
			// The old content is saved, and then the I/O path fails: the
			// cache answers no more, and the disk holds the new content.
			cache_block(502, pattern(502, 0));
			put_block(502, pattern(502, 1));
			probe_set_state(b_, error);
		});
		EXPECT_EQ(status, 2);
		EXPECT_EQ(log_since(mark),
			  std::vector<std::string>{"<3>ioctlReadBlocks: state (" + std::to_string(error) + ") not valid"});
		EXPECT_EQ(probe_road_counter(b_, "curAllocBRs"), 0);
		ASSERT_EQ(unmap(uint32_t(w), 4), 0);
	}
}

TEST_F(ReadCommand, unmapping_a_window_waits_for_the_read_that_fills_it)
{
	start(4096);
	int64_t w = map(64);
	ASSERT_GT(w, 0);
	std::atomic<bool> unmapped{false};
	struct task_struct *unmapper = nullptr;
	long status = read_while_in_flight(0, 64, uint32_t(w), [&] {
		unmapper = emu::process_thread(agent, "unmapper", [&] {
			EXPECT_EQ(emu::sys_munmap(uint32_t(w), 64 * 4096), 0);
			unmapped = true;
		});
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		EXPECT_FALSE(unmapped) << "the window went while its read was in flight";
		EXPECT_EQ(window_pages(0), 64);
	});
	emu::task_join(unmapper);
	EXPECT_EQ(status, 0);
	EXPECT_TRUE(unmapped);
	EXPECT_EQ(window_pages(0), -1);
	EXPECT_EQ(probe_counter(b_, "curAllocPages"), 0);
}

// A watchdog: a deadlock ends the test program with a message instead of
// a silent hang. Its bound leaves a loaded machine's slow run alone and
// still comes before the test's own time limit.
struct Watchdog {
	explicit Watchdog(int seconds)
		: t([this, seconds] {
			  std::unique_lock<std::mutex> l(m);
			  if (!cv.wait_for(l, std::chrono::seconds(seconds), [this] { return done; })) {
				  std::fprintf(stderr, "deadlock: the threads did not finish\n");
				  std::abort();
			  }
		  })
	{
	}
	~Watchdog()
	{
		{
			std::lock_guard<std::mutex> l(m);
			done = true;
		}
		cv.notify_all();
		t.join();
	}
	std::mutex m;
	std::condition_variable cv;
	bool done = false;
	std::thread t;
};

// A fault takes its page under the window's lock: a fork's copy faulting
// while the owner's unmapping waits for a read in flight waits too, and
// then finds the window gone (a bus error), never a page being freed.
TEST_F(ReadCommand, a_fault_behind_a_waiting_unmapping_finds_the_window_gone)
{
	start(4096);
	int64_t w = map(4);
	ASSERT_GT(w, 0);
	emu::process *child = emu::process_fork(agent);
	ASSERT_NE(child, nullptr);
	struct task_struct *unmapper = nullptr, *toucher = nullptr;
	std::atomic<bool> touched{false};
	int touch = 0;
	long status = read_while_in_flight(0, 1, uint32_t(w), [&] {
		unmapper = emu::process_thread(agent, "unmapper",
					       [&] { EXPECT_EQ(emu::sys_munmap(uint32_t(w), 4 * 4096), 0); });
		ASSERT_TRUE(testbed::wait_until([&] { return probe_vm_users_contended(b_); }));
		toucher = emu::process_thread(child, "toucher", [&] {
			char c;
			touch = emu::user_read(uint32_t(w) + 2 * 4096, &c, 1);
			touched = true;
		});
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		EXPECT_FALSE(touched) << "the fault did not wait for the unmapping";
	});
	emu::task_join(unmapper);
	emu::task_join(toucher);
	EXPECT_EQ(status, 0);
	EXPECT_EQ(touch, emu::kBusError);
	emu::process_exit(child);
	EXPECT_EQ(probe_counter(b_, "curAllocPages"), 0);
}

TEST_F(ReadCommand, mapping_and_commands_that_fault_under_the_handle_lock_do_not_wait_on_each_other)
{
	start(1024);
	constexpr int kRounds = 300;
	Watchdog watchdog(90);
	std::atomic<int> mapped{0}, faulted{0};
	// One thread maps, touches and unmaps windows: mmap_sem, then the
	// driver's locks.
	struct task_struct *mapper = emu::process_thread(agent, "mapper", [&] {
		for (int i = 0; i < kRounds; i++) {
			int64_t w = emu::sys_mmap(0, 4 * 4096, emu::PROT_READ, emu::MAP_PRIVATE, fd_, 0);
			if (w <= 0)
				continue;
			char c;
			emu::user_read(uint32_t(w) + 4096, &c, 1);
			emu::sys_munmap(uint32_t(w), 4 * 4096);
			mapped++;
		}
	});
	// The other copies in, with the handle's lock held as a command does,
	// from memory the agent has not touched yet (a fault, so mmap_sem),
	// and issues block reads whose records are fresh too.
	struct task_struct *commander = emu::process_thread(agent, "commander", [&] {
		for (int i = 0; i < kRounds; i++) {
			uint32_t fresh = emu::user_alloc(4096);
			char c;
			if (probe_copy_in_under_bsem(b_, fresh, &c, 1) == 0)
				faulted++;
			ReadBlocks rb = {uint32_t(i), 1, 0};
			uint32_t rec = emu::user_alloc(4096);
			emu::user_write(rec, &rb, sizeof(rb));
			emu::sys_ioctl(fd_, KOR_IOCTL_READ_BLOCKS, rec);
			emu::sys_munmap(fresh, 4096);
			emu::sys_munmap(rec, 4096);
		}
	});
	emu::task_join(mapper);
	emu::task_join(commander);
	EXPECT_EQ(mapped, kRounds);
	EXPECT_EQ(faulted, kRounds);
	EXPECT_EQ(probe_counter(b_, "curAllocPages"), 0);
	emu::klog_clear();
}

}  // namespace
