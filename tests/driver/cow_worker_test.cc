// The road of a bio during a backup: korMRF holds what must wait for its
// old content, "vazevara" saves that content through a driver read and
// only then passes the bio on, in the order the bios were held.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/kernel/block_util.h"
#include "tests/driver/road_fixture.h"

#include "emu/fault.h"
#include "emu/ledger.h"

namespace {

// A one-block bio through the block layer, not waited for.
struct block_io {
	blocktest::tracked_io io;
	block_io(struct block_device *bdev, unsigned long rw, uint32_t n, uint32_t salt)
		: io(bdev, rw, sector_t(n) * 8)
	{
		auto data = block_data(n, salt, 4096);
		std::memcpy(io.page->mem, data.data(), 4096);
	}
	std::vector<uint8_t> data() const { return std::vector<uint8_t>(io.data(), io.data() + 4096); }
};

class CopyOnWrite : public RoadTest {
protected:
	void SetUp() override
	{
		RoadTest::SetUp();
		// One completion context serving in order: the order of the bios the
		// worker passes on is the order they meet the disk.
		road_disk({.delay_us = 30, .reorder_percent = 0, .completion_threads = 1});
		part = open(*disk, 1);
	}
	int write(uint32_t n, uint32_t salt, uint32_t count = 1)
	{
		std::vector<uint8_t> data;
		for (uint32_t i = 0; i < count; i++) {
			auto one = block_data(n + i, salt, 4096);
			data.insert(data.end(), one.begin(), one.end());
		}
		int ret = testbed::bdev_write(part, sector_t(n) * 8, data.data(), data.size());
		if (b)
			settle();
		return ret;
	}
	// The queue's current function.
	void *queue_fn() const
	{
		void *fn = nullptr;
		probe_registry_look(disk->queue(), &fn);
		return fn;
	}
	struct block_device *part = nullptr;
};

// Blocks 10 to 13, of which 10 and 12 are saved already: 11 and 13 are
// read, in that order, and saved before the write reaches the disk; then
// all four count as saved.
TEST_F(CopyOnWrite, held_write_reaches_disk_after_old_content_saved)
{
	snapshot();
	for (uint32_t n : {10u, 12u})
		probe_setBlock(probe_backup_cache_map(b), n);
	size_t mark = disk->served().size();
	int pages = probe_counter(b, "curAllocPages"), total = probe_counter(b, "totalAllocPages");
	ASSERT_EQ(write(10, 1, 4), 0);
	EXPECT_EQ(served_since(mark), (std::vector<served_bio>{{'R', 11, 1, true, 0},
							       {'R', 13, 1, true, 0},
							       {'W', 10, 4, true, 0}}));
	for (uint32_t n = 10; n < 14; n++) {
		EXPECT_TRUE(cached(n)) << n;
		EXPECT_EQ(on_disk(n), block_data(n, 1, 4096));
	}
	EXPECT_EQ(saved(11), block_data(11, 0, 4096));
	EXPECT_EQ(saved(13), block_data(13, 0, 4096));
	EXPECT_TRUE(saved(10).empty());
	EXPECT_EQ(probe_counter(b, "curCBs"), 2);
	EXPECT_EQ(probe_road_counter(b, "mrInQueue"), 0);
	EXPECT_EQ(probe_road_counter(b, "curAllocBRs"), 0);
	EXPECT_EQ(probe_counter(b, "curAllocPages"), pages);
	EXPECT_EQ(probe_counter(b, "totalAllocPages"), total + 2);

	// Saved already: the next write of those blocks goes straight on.
	mark = disk->served().size();
	ASSERT_EQ(write(11, 2), 0);
	EXPECT_EQ(served_since(mark), (std::vector<served_bio>{{'W', 11, 1, false, 0}}));
	EXPECT_EQ(saved(11), block_data(11, 0, 4096));
}

// What korMRF does with a bio by the backup's state and the request's two
// low bits: a request with the write bit writes the disk, so it is held,
// preserved and marked like a write; read-ahead alone is never held.
TEST_F(CopyOnWrite, hold_decision_by_state_and_request_class)
{
	snapshot();
	void *ams = nullptr;
	ASSERT_EQ(probe_newAMS(b, &ams), 0);
	probe_set_ams_state(ams, 1);
	struct Case {
		const char *what;
		unsigned int state;
		bool in_block_map, in_cache_map;
		bool needed;	// the block still needs its old content saved
	};
	const Case states[] = {
		{"state 2", 2, true, false, false},	       {"state 4", 4, false, false, true},
		{"state 4, saved already", 4, false, true, false}, {"state 5", 5, false, false, true},
		{"state 6, in the map", 6, true, false, true},	       {"state 6, not in the map", 6, false, false, false},
		{"state 6, in the map, saved", 6, true, true, false}, {"state 7", 7, true, false, false},
		{"state 13", 13, true, false, false},
	};
	const unsigned long classes[] = {READ, WRITE, READA, 3};
	std::vector<unsigned int> in_map;
	uint32_t n = 100;
	for (const Case &c : states)
		for (unsigned long rw : classes) {
			(void)rw;
			if (c.in_block_map)
				in_map.push_back(n);
			n++;
		}
	probe_road_load_map(b, in_map.data(), int(in_map.size()));
	n = 100;
	for (const Case &c : states) {
		for (unsigned long rw : classes) {
			SCOPED_TRACE(std::string(c.what) + ", rw " + std::to_string(rw));
			if (c.in_cache_map)
				probe_setBlock(probe_backup_cache_map(b), n);
			probe_road_state(b, c.state);
			bool writes = rw & 1, held = c.needed && rw != READA;
			size_t mark = disk->served().size();
			block_io w(part, rw, n, 7);
			w.io.submit();
			w.io.wait();
			settle();
			EXPECT_TRUE(w.io.uptodate());
			auto served = served_since(mark);
			std::vector<served_bio> want;
			if (held && writes)
				want.push_back({'R', n, 1, true, 0});
			want.push_back({writes ? 'W' : 'R', n, 1, held, 0});
			EXPECT_EQ(served, want);
			EXPECT_EQ(on_disk(n), block_data(n, writes ? 7 : 0, 4096));
			if (!writes) {
				EXPECT_EQ(w.data(), block_data(n, 0, 4096));
			}
			probe_road_state(b, 4);
			EXPECT_EQ(saved(n).empty(), !(held && writes));
			EXPECT_EQ(probe_blockInMap(probe_ams_map(ams), n) != 0, writes);
			n++;
		}
	}
	EXPECT_EQ(probe_ams_state(ams), 1u);
}

// A read held before a write of the same block reaches the disk first and
// sees the old content; the write then saves that content and goes on.
TEST_F(CopyOnWrite, write_held_behind_a_read_of_the_same_block)
{
	snapshot();
	size_t mark = disk->served().size();
	block_io r(part, READ, 50, 0), w1(part, WRITE, 50, 1), w2(part, WRITE, 50, 2);
	r.io.submit();
	w1.io.submit();
	w2.io.submit();
	r.io.wait();
	w1.io.wait();
	w2.io.wait();
	settle();
	EXPECT_EQ(r.data(), block_data(50, 0, 4096));
	// Two writes of one block: it is saved once, from before the first.
	// The second is held as well unless the save was done before it came
	// (its submitter lost the processor meanwhile): it then passes on at
	// once. Either way it lands last.
	auto served = served_since(mark);
	if (served.size() == 4 && served[3].rw == 'W')
		served[3].by_worker = true;
	EXPECT_EQ(served, (std::vector<served_bio>{{'R', 50, 1, true, 0},
						   {'R', 50, 1, true, 0},
						   {'W', 50, 1, true, 0},
						   {'W', 50, 1, true, 0}}));
	EXPECT_EQ(saved(50), block_data(50, 0, 4096));
	EXPECT_EQ(on_disk(50), block_data(50, 2, 4096));
	EXPECT_EQ(probe_counter(b, "curCBs"), 1);
}

// By its first sector a raw write through the whole disk's node that
// starts before the partition belongs to the whole disk; its blocks inside
// the partition are still saved first. Writes elsewhere are never held.
TEST_F(CopyOnWrite, write_running_into_the_partition_from_outside_is_held_for_its_blocks_inside)
{
	snapshot();
	struct block_device *whole = open(*disk, 0), *other = open(*disk, 2);
	struct Case {
		const char *what;
		struct block_device *bdev;
		uint64_t sector;
		size_t bytes;
		std::vector<served_bio> served;
		std::vector<uint32_t> saved;
	};
	const Case cases[] = {
		{"from 8 sectors before into block 0", whole, kStart - 8, 8192, {{'R', 0, 1, true, 0}, {'W', 0, 2, true, 0}},
		 {0}},
		{"from 1 sector before into block 0 and 1", whole, kStart - 1, 4096 + 1024,
		 {{'R', 1, 1, true, 0}, {'W', 0, 1, true, 0}}, {1}},
		{"ending before the partition", whole, kStart - 16, 8192, {{'W', 0, 2, false, 0}}, {}},
		{"another partition", other, 0, 4096, {{'W', 1024, 1, false, 0}}, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<uint8_t> data(c.bytes, 0x5A);
		size_t mark = disk->served().size();
		ASSERT_EQ(testbed::bdev_write(c.bdev, c.sector, data.data(), data.size()), 0);
		settle();
		auto served = served_since(mark);
		// A write from before the partition has no block number of its own.
		for (auto &s : served)
			if (s.rw == 'W' && c.bdev == whole)
				s.block = 0;
		EXPECT_EQ(served, c.served);
		for (uint32_t n : c.saved)
			EXPECT_EQ(saved(n), block_data(n, 0, 4096)) << n;
	}
}

// A held write is marked in its automap before it is queued: once queued,
// the worker may save its block, pass it on and the disk complete it.
// With the marking held up, the write stays out of the queue and off the
// disk; let go, it is marked, then saved and written.
TEST_F(CopyOnWrite, held_write_is_marked_in_the_automap_before_it_is_queued)
{
	snapshot();
	void *ams = nullptr;
	ASSERT_EQ(probe_newAMS(b, &ams), 0);
	probe_set_ams_state(ams, 1);
	void *map = probe_ams_map(ams);
	probe_map_sem_down(map);
	size_t mark = disk->served().size();
	int err = -1;
	struct task_struct *writer = emu::task_start("writer", [&] {
		err = testbed::bdev_write(part, 7 * 8, block_data(7, 1, 4096).data(), 4096);
	});
	ASSERT_TRUE(blocktest::wait_sleeping(writer));
	// Only a chance for what must not happen: the worker taking the write.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_EQ(probe_road_counter(b, "mrInQueue"), 0);
	EXPECT_EQ(served_since(mark), std::vector<served_bio>{});
	probe_map_sem_up(map);
	emu::task_join(writer);
	EXPECT_EQ(err, 0);
	settle();
	EXPECT_TRUE(probe_blockInMap(map, 7));
	EXPECT_EQ(served_since(mark), (std::vector<served_bio>{{'R', 7, 1, true, 0}, {'W', 7, 1, true, 0}}));
	EXPECT_EQ(on_disk(7), block_data(7, 1, 4096));
}

// With no room in the store the first block to save fails the backup
// (state 10) and ends interception; no write is lost.
TEST_F(CopyOnWrite, store_without_room_fails_the_backup_and_lets_writes_through)
{
	snapshot(0);
	size_t mark = emu::klog_mark();
	ASSERT_EQ(write(20, 1), 0);
	EXPECT_EQ(probe_backup_state(b), 10u);
	EXPECT_EQ(on_disk(20), block_data(20, 1, 4096));
	auto lines = emu::klog_since(mark);
	EXPECT_NE(std::find(lines.begin(), lines.end(),
			    "<3>cacheBlock: Error caching blockNum=20 MAJOR=8 MINOR=1"),
		  lines.end());
	size_t at = disk->served().size();
	ASSERT_EQ(write(21, 1), 0);
	EXPECT_EQ(served_since(at), (std::vector<served_bio>{{'W', 21, 1, false, 0}}));
	EXPECT_NE(queue_fn(), probe_sym("korMRF"));
}

// A machine whose memory runs out under the saves, with the store's own
// limit far off: the allocator refuses, the backup fails with state 10 as
// it does at its limit, every write reaches the disk, and the close frees
// what the saves held.
TEST_F(CopyOnWrite, machine_out_of_memory_under_the_saves_fails_the_backup_with_state_10)
{
	snapshot(4096);
	const emu::memory_zones size = emu::memory_size();
	const emu::memory_zones used = emu::memory_used();
	// Room for a few dozen saved blocks, high memory full: what a save asks
	// of high memory comes from low memory, as in 2.6.
	emu::set_memory_size({used.low + 48 * 4096, used.high});
	size_t mark = emu::klog_mark();
	uint32_t n = 100;
	for (; n < 300 && probe_backup_state(b) == 4; n++)
		ASSERT_EQ(write(n, 1), 0) << "block " << n;
	const unsigned int state = probe_backup_state(b);
	emu::set_memory_size(size);
	EXPECT_EQ(state, 10u) << "after " << n - 100 << " writes";
	EXPECT_GT(n - 100, 20u) << "the saves had room";
	// The allocator refused, not the store's limit.
	auto lines = emu::klog_since(mark);
	EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string &l) {
		return l.find("configured max cache memory reached") != std::string::npos;
	}));
	for (uint32_t m = 100; m < n; m++)
		EXPECT_EQ(on_disk(m), block_data(m, 1, 4096)) << "block " << m;
	EXPECT_NE(queue_fn(), probe_sym("korMRF"));
	close_backup();
	EXPECT_LE(emu::memory_used().low, used.low) << "the close frees the saves";
}

// Failures on the road, each once: the state the backup ends in, and the
// writer's bio reaching the disk with its own status in every case.
TEST_F(CopyOnWrite, failures_on_the_road_end_in_their_state_and_lose_no_write)
{
	struct Case {
		const char *what;
		emu::fault_rule rule;
		unsigned int state;
		bool held;
	};
	const Case cases[] = {
		{"no page for the old content", {.cls = emu::fault_class::pages, .nth = 1, .owner = "korvel"}, 10, true},
		{"no bio for the old content", {.cls = emu::fault_class::bio_alloc, .nth = 1, .owner = "korvel"}, 4, true},
		{"no buffer head for the old content", {.cls = emu::fault_class::kmalloc, .nth = 2}, 4, true},
		{"no memory to hold the write", {.cls = emu::fault_class::kmalloc, .nth = 1, .owner = "korvel"}, 13, false},
	};
	uint32_t n = 30;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		snapshot();
		size_t held = emu::ledger_count("korvel");
		size_t mark = disk->served().size();
		emu::fault_inject(c.rule);
		ASSERT_EQ(write(n, 1), 0);
		EXPECT_EQ(emu::fault_injected(), 1u);
		emu::fault_clear();
		EXPECT_EQ(probe_backup_state(b), c.state);
		EXPECT_EQ(on_disk(n), block_data(n, 1, 4096));
		auto served = served_since(mark);
		ASSERT_FALSE(served.empty());
		EXPECT_EQ(served.back(), (served_bio{'W', n, 1, c.held, 0}));
		EXPECT_EQ(saved(n).empty(), c.state != 4);
		if (c.state != 4) {
			// Interception has ended: the next write goes straight on.
			EXPECT_NE(queue_fn(), probe_sym("korMRF"));
			size_t at = disk->served().size();
			ASSERT_EQ(write(n + 1, 1), 0);
			EXPECT_EQ(served_since(at), (std::vector<served_bio>{{'W', n + 1, 1, false, 0}}));
		}
		EXPECT_EQ(probe_road_counter(b, "curAllocBRs"), 0);
		// A saved block holds an entry and its data; a failure unhooks the
		// queue and frees its registry entry and node.
		EXPECT_EQ(emu::ledger_count("korvel"), c.state == 4 ? held + 2 : held - 2);
		close_backup();
		n += 2;
	}
}

// A read of the old content that fails: state 8 with its message; the
// write still goes on, with its own status.
TEST_F(CopyOnWrite, old_content_that_cannot_be_read_fails_the_backup_with_state_8)
{
	snapshot();
	disk->fail_sector(sector_of(40));
	size_t mark = emu::klog_mark();
	EXPECT_EQ(write(40, 1), -EIO);
	EXPECT_EQ(probe_backup_state(b), 8u);
	auto lines = emu::klog_since(mark);
	EXPECT_NE(std::find(lines.begin(), lines.end(), "<3>cacheBlock: Block read error blockNum=40 MAJOR=8 MINOR=1"),
		  lines.end());
	disk->heal_sector(sector_of(40));
	ASSERT_EQ(write(40, 2), 0);
	EXPECT_EQ(on_disk(40), block_data(40, 2, 4096));
}

// Requests held before the backup failed or began to close are passed on
// in their turn without a read or a save: the worker's store is of no use
// any more, and no write may wait for it.
TEST_F(CopyOnWrite, requests_held_before_a_failure_or_the_close_pass_on_unsaved)
{
	uint32_t n = 60;
	for (unsigned int state : {7u, 8u, 10u, 13u}) {
		SCOPED_TRACE(testing::Message() << "state " << state);
		snapshot();
		size_t mark = disk->served().size();
		disk->hold_completions();
		// The worker's read for the first write waits in the disk; the
		// second write waits in the queue behind it.
		block_io first(part, WRITE, n, 1), second(part, WRITE, n + 1, 1);
		first.io.submit();
		ASSERT_TRUE(disk->wait_queued(1));
		second.io.submit();
		testbed::wait_until([&] { return probe_road_counter(b, "mrInQueue") >= 2; });
		ASSERT_EQ(probe_road_counter(b, "mrInQueue"), 2);
		probe_road_state(b, state);
		disk->release_completions();
		first.io.wait();
		second.io.wait();
		settle();
		EXPECT_EQ(served_since(mark), (std::vector<served_bio>{{'R', n, 1, true, 0},
								     {'W', n, 1, true, 0},
								     {'W', n + 1, 1, true, 0}}));
		EXPECT_EQ(on_disk(n + 1), block_data(n + 1, 1, 4096));
		probe_road_state(b, 4);
		EXPECT_TRUE(saved(n + 1).empty());
		close_backup();
		n += 2;
	}
}

// In state 6 a held write marks as saved only the blocks it saved: its
// blocks outside the loaded map stay unmarked, so the agent's read of them
// goes to the disk instead of to a cache that never held them.
TEST_F(CopyOnWrite, held_write_marks_only_the_blocks_the_loaded_map_wants)
{
	snapshot();
	const unsigned int wanted[] = {50, 52};
	probe_road_load_map(b, wanted, 2);
	size_t mark = disk->served().size();
	ASSERT_EQ(write(49, 1, 5), 0);
	EXPECT_EQ(served_since(mark), (std::vector<served_bio>{{'R', 50, 1, true, 0},
							     {'R', 52, 1, true, 0},
							     {'W', 49, 5, true, 0}}));
	for (uint32_t k = 49; k <= 53; k++)
		EXPECT_EQ(cached(k), k == 50 || k == 52) << "block " << k;
}

}  // namespace

namespace {

// A backup of the whole disk: bios that start in no partition are its own,
// and a write through a partition's node changes the whole disk too, so it
// is held for its blocks like the disk's own.
class WholeDisk : public RoadTest {};

TEST_F(WholeDisk, writes_through_a_partition_are_held_for_a_whole_disk_backup)
{
	auto &d = add_disk({.sectors = 16384, .partitions = {{2048, 4096}}, .delay_us = 30, .reorder_percent = 0});
	disk = &d;
	for (uint32_t n = 0; n < 2048; n++)
		d.write_raw(uint64_t(n) * 8, block_data(n, 0, 4096).data(), 4096);
	mount(d.dev(0), 4096);
	int status = -1;
	b = probe_road_start(d.dev(0), 2048, 4096, &status);
	ASSERT_EQ(status, 0);
	ASSERT_EQ(probe_road_snapshot(b), 0);
	struct block_device *whole = open(d, 0), *p1 = open(d, 1);
	pid_t worker = pid_t(probe_worker_pid());
	struct Case {
		const char *what;
		struct block_device *bdev;
		unsigned long rw;
		uint64_t sector;	// on that device
		uint32_t block;		// of the whole disk
		bool held;
	};
	const Case cases[] = {
		{"the disk's own write", whole, WRITE, 8 * 5, 5, true},
		{"a write through partition 1", p1, WRITE, 8 * 3, 256 + 3, true},
		{"the disk's own read", whole, READ, 8 * 6, 6, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		size_t mark = d.served().size();
		blocktest::tracked_io io(c.bdev, c.rw, c.sector);
		auto data = block_data(c.block, 1, 4096);
		std::memcpy(io.page->mem, data.data(), 4096);
		io.submit();
		io.wait();
		settle();
		EXPECT_TRUE(io.uptodate());
		auto served = d.served();
		ASSERT_GT(served.size(), mark);
		EXPECT_EQ(served.back().submitter == worker, c.held);
		EXPECT_EQ(served.back().sector, uint64_t(c.block) * 8);
		if (c.rw == WRITE) {
			EXPECT_EQ(saved(c.block), block_data(c.block, 0, 4096));
			EXPECT_EQ(d.read_raw(uint64_t(c.block) * 8, 4096), data);
		}
	}
}

}  // namespace
