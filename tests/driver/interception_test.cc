// The request function between backups, as bios meet it on a real disk:
// which partition a bio belongs to, which blocks it covers, what is marked
// in the automaps, and that every bio still reaches the disk. Also the
// unload, which must leave no queue calling into the module.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/kernel/block_util.h"

#include "emu/emu.h"
#include "tests/driver/disk_fixture.h"
#include "tests/probe/probe_road.h"

namespace {

// Read under the queue's lock, when it has one, as the driver writes it.
void *queue_fn(struct request_queue *q)
{
	unsigned long flags = 0;
	if (q->queue_lock)
		spin_lock_irqsave(q->queue_lock, flags);
	void *fn = reinterpret_cast<void *>(q->make_request_fn);
	if (q->queue_lock)
		spin_unlock_irqrestore(q->queue_lock, flags);
	return fn;
}
void *disk_fn() { return reinterpret_cast<void *>(testbed::disk::make_request); }

// The blocks set in a session's map, below limit.
std::set<unsigned int> marked(void *ams, unsigned int limit)
{
	std::set<unsigned int> out;
	for (unsigned int n = 0; n < limit; n++)
		if (probe_blockInMap(probe_ams_map(ams), n))
			out.insert(n);
	return out;
}

// The blocks of a session's map set since before was taken.
std::set<unsigned int> marked_since(void *ams, const std::set<unsigned int> &before, unsigned int limit)
{
	std::set<unsigned int> out;
	for (unsigned int n : marked(ams, limit))
		if (!before.count(n))
			out.insert(n);
	return out;
}

std::vector<uint8_t> pattern(size_t len, uint8_t salt)
{
	std::vector<uint8_t> data(len);
	for (size_t i = 0; i < len; i++)
		data[i] = uint8_t(i / 512 * 7 + salt);
	return data;
}

class BlockRange : public testbed::DriverTest {};

TEST_F(BlockRange, blocks_of_a_bio_are_bounded_by_the_partition)
{
	struct Case {
		const char *what;
		uint64_t sector;	// absolute, as the request function sees it
		unsigned int size;
		unsigned int start, end;
	};
	// Partition at 64 of 800 sectors, 4096-byte blocks.
	const Case cases[] = {
		{"two blocks", 144, 8192, 10, 11},
		{"two sectors, the second partial", 144, 1000, 10, 10},
		{"one sector", 151, 512, 10, 10},
		{"a partial last sector crossing a block", 64 + 86, 1124, 10, 11},
		{"to one past the end", 64 + 792, 9 * 512, 99, 99},
		{"to two past the end", 64 + 792, 10 * 512, 99, 99},
		{"starting before the partition", 0, 4096, 0, 0},
		{"no data at a block boundary", 64 + 80, 0, 10, 9},
		{"no data inside a block", 64 + 83, 0, 10, 10},
		{"no data at the start", 64, 0, 0, 0},
	};
	for (const Case &c : cases) {
		unsigned int start = 0xdead, end = 0xdead;
		probe_BIOToBlockNumbers(64, 800, 3, c.sector, c.size, &start, &end);
		EXPECT_EQ(start, c.start) << c.what;
		EXPECT_EQ(end, c.end) << c.what;
	}
	// 1024-byte blocks, and an empty partition.
	unsigned int start, end;
	probe_BIOToBlockNumbers(1000, 2000, 1, 1000 + 5, 3 * 512, &start, &end);
	EXPECT_EQ(start, 2u);
	EXPECT_EQ(end, 3u);
	probe_BIOToBlockNumbers(1000, 0, 1, 1000 + 6, 1024, &start, &end);
	EXPECT_EQ(start, 3u);
	EXPECT_EQ(end, 0u);
}

class Interception : public DiskWorldTest {
protected:
	void SetUp() override
	{
		DiskWorldTest::SetUp();
		amrf = fn("korAMRF");
	}
	void *amrf = nullptr;
};

TEST_F(Interception, bio_belongs_to_the_partition_of_its_first_sector)
{
	// Minors from 16; partition 3 is a hole.
	auto &d = add_disk({.name = "sdb", .major = 8, .first_minor = 16, .sectors = 8192,
			    .partitions = {{64, 800}, {1000, 500}, {0, 0}, {2000, 100}}});
	// A session's device is mounted and its geometry read, as the lookup
	// (up to 2.6.27 from the driver's copy) expects.
	mount(d.dev(2), 4096);
	backup_of(d.dev(2), 62);
	struct block_device *whole = open(d, 0);
	struct Case {
		uint64_t sector;
		unsigned int size;
		int minor;
	};
	const Case cases[] = {
		{0, 512, 16},	  {63, 512, 16},   {64, 512, 17},   {863, 512, 17},	 {864, 512, 16},
		{999, 4096, 16}, {1000, 512, 18}, {1499, 512, 18}, {1500, 512, 16}, {2000, 512, 20},
		{2099, 512, 20}, {2100, 512, 16}, {8191, 512, 16},
		{860, 8192, 17},  // runs over partition 1's end
		{1990, 8192, 16}, // starts in no partition, ends in partition 4
	};
	for (const Case &c : cases)
		EXPECT_EQ(probe_BIOToMinor(whole, c.sector, c.size), c.minor) << "sector " << c.sector;
}

// Blocks first to last.
std::set<unsigned int> span(unsigned int first, unsigned int last)
{
	std::set<unsigned int> out;
	for (unsigned int n = first; n <= last; n++)
		out.insert(n);
	return out;
}

// Writes through the partition nodes and the whole disk's node, with the
// disk completing from its own context: each write is marked in every
// tracking session whose device it overlaps, for the blocks inside that
// device (the whole disk's session holds its partitions), and every bio
// reaches the disk.
TEST_F(Interception, writes_are_marked_in_every_tracking_session_they_overlap)
{
	auto &d = add_disk({.sectors = 8192, .partitions = {{64, 800}, {1000, 800}, {2000, 800}}, .delay_us = 50});
	for (int p = 0; p <= 3; p++)
		mount(d.dev(p), 4096);
	void *b0 = backup_of(d.dev(0), 1024), *b1 = backup_of(d.dev(1), 100), *b2 = backup_of(d.dev(2), 100);
	void *b3 = backup_of(d.dev(3), 100);
	void *s0 = session_of(b0, 1), *s1 = session_of(b1, 1), *s2 = session_of(b2, 1), *s3 = session_of(b3, 0);
	ASSERT_EQ(probe_setMRF(b1, amrf), 0);
	struct block_device *whole = open(d, 0), *p1 = open(d, 1), *p2 = open(d, 2), *p3 = open(d, 3);

	struct Case {
		const char *what;
		struct block_device *bdev;
		uint64_t sector;	// on that device
		size_t bytes;
		std::set<unsigned int> in0, in1, in2;
	};
	const Case cases[] = {
		{"partition 1, blocks 10 and 11", p1, 80, 8192, {18, 19}, {10, 11}, {}},
		{"partition 2, block 5", p2, 40, 4096, {130}, {}, {5}},
		{"partition 3 does not track", p3, 8, 4096, {251}, {}, {}},
		{"whole disk inside partition 1", whole, 64 + 24, 4096, {11}, {3}, {}},
		{"whole disk outside every partition", whole, 904, 8192, {113, 114}, {}, {}},
		{"whole disk over partition 1's end", whole, 64 + 796, 8192, span(107, 109), {99}, {}},
		{"whole disk from before partition 2 into it", whole, 992, 24 * 512, span(124, 126), {}, {0, 1}},
		{"whole disk from partition 2's end over partition 3", whole, 1792, 216 * 512, span(224, 250), {},
		 {99}},
	};
	void *sessions[] = {s0, s1, s2};
	uint64_t writes = d.writes_seen();
	uint8_t salt = 1;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::set<unsigned int> before[3], want[3] = {c.in0, c.in1, c.in2};
		for (int i = 0; i < 3; i++)
			before[i] = marked(sessions[i], 1024);
		auto data = pattern(c.bytes, salt++);
		ASSERT_EQ(testbed::bdev_write(c.bdev, c.sector, data.data(), data.size()), 0);
		EXPECT_EQ(d.writes_seen(), ++writes);
		uint64_t at = c.sector + (c.bdev == whole ? 0 : c.bdev->bd_part->start_sect);
		EXPECT_EQ(d.read_raw(at, c.bytes), data);
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(marked_since(sessions[i], before[i], 1024), want[i]) << "session of minor " << i;
		EXPECT_TRUE(marked(s3, 100).empty());
	}
	for (void *s : sessions)
		EXPECT_EQ(probe_ams_state(s), 1u);
	EXPECT_EQ(probe_mrf_callers(), 0);
}

// Two disks on one major, the second's minors right after the first's,
// each with a tracking session (the second on its whole disk): a write is
// marked only in the sessions of its own disk, never by its sector numbers
// in the next disk's.
TEST_F(Interception, writes_are_marked_only_in_the_sessions_of_their_own_disk)
{
	auto &da = add_disk({.name = "sda", .first_minor = 0, .sectors = 8192, .partitions = {{64, 800}}});
	auto &db = add_disk({.name = "sdb", .first_minor = 16, .sectors = 8192});
	mount(da.dev(1), 4096);
	mount(db.dev(0), 4096);
	void *ba = backup_of(da.dev(1), 100), *bb = backup_of(db.dev(0), 1024);
	void *sa = session_of(ba, 1), *sb = session_of(bb, 1);
	ASSERT_EQ(probe_setMRF(ba, amrf), 0);
	ASSERT_EQ(probe_setMRF(bb, amrf), 0);
	struct block_device *a1 = open(da, 1), *a0 = open(da, 0), *b0 = open(db, 0);
	struct Case {
		const char *what;
		struct block_device *bdev;
		uint64_t sector;
		std::set<unsigned int> ina, inb;
	};
	const Case cases[] = {
		{"sda1, block 10", a1, 80, {10}, {}},
		{"sda at sector 0, outside its partition", a0, 0, {}, {}},
		{"sda over sda1's block 3", a0, 64 + 24, {3}, {}},
		{"sdb, block 30", b0, 240, {}, {30}},
	};
	uint8_t salt = 1;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::set<unsigned int> before_a = marked(sa, 1024), before_b = marked(sb, 1024);
		auto data = pattern(4096, salt++);
		ASSERT_EQ(testbed::bdev_write(c.bdev, c.sector, data.data(), data.size()), 0);
		EXPECT_EQ(marked_since(sa, before_a, 1024), c.ina) << "session of sda1";
		EXPECT_EQ(marked_since(sb, before_b, 1024), c.inb) << "session of sdb";
	}
	EXPECT_EQ(probe_mrf_callers(), 0);
}

// A snapshot holding its session exclusively, as at the frozen instant,
// is no bar to writes that do not touch that session's device: they are
// marked in their own session and reach the disk.
TEST_F(Interception, writes_elsewhere_on_the_disk_pass_a_session_held_by_its_snapshot)
{
	auto &d = add_disk({.sectors = 8192, .partitions = {{64, 800}, {1000, 800}}});
	for (int p = 1; p <= 2; p++)
		mount(d.dev(p), 4096);
	void *b1 = backup_of(d.dev(1), 100), *b2 = backup_of(d.dev(2), 100);
	void *s1 = session_of(b1, 1), *s2 = session_of(b2, 1);
	ASSERT_EQ(probe_setMRF(b1, amrf), 0);
	struct block_device *p2 = open(d, 2);
	unsigned long flags = 0;
	HoldingTask holder("snapshot", [&] { flags = probe_ams_hold(s1); }, [&] { probe_ams_release(s1, flags); });
	ASSERT_TRUE(testbed::wait_until([&] { return holder.holding(); }));
	std::atomic<int> result{-1};
	auto data = pattern(4096, 7);
	struct task_struct *writer = emu::task_start(
		"writer", [&] { result = testbed::bdev_write(p2, 40, data.data(), data.size()); });
	const bool passed = testbed::wait_until([&] { return result.load() != -1; });
	holder.join();
	emu::task_join(writer);
	EXPECT_TRUE(passed) << "a write to partition 2 waited for partition 1's session";
	EXPECT_EQ(result, 0);
	EXPECT_EQ(marked(s2, 100), std::set<unsigned int>{5});
	EXPECT_TRUE(marked(s1, 100).empty());
}

// A queue whose own function is nowhere to be found (which no hook
// leaves): each request function says so and fails the bio with an I/O
// error rather than lose it, and its call is no longer counted.
TEST_F(Interception, bio_of_a_queue_without_its_own_function_is_failed)
{
	auto &d = add_disk({.sectors = 8192, .partitions = {{64, 800}}});
	// A session's device is mounted and its geometry read, as the lookup
	// (up to 2.6.27 from the driver's copy) expects.
	mount(d.dev(1), 4096);
	backup_of(d.dev(1), 100);
	struct block_device *whole = open(d, 0);
	struct request_queue *q = d.queue();
	probe_addQueueToList(q, d.dev(1));
	probe_registry_set_real(q, nullptr);
	struct Case {
		const char *fn;
		unsigned long rw;
		std::string line;
	};
	const Case cases[] = {
		{"korAMRF", WRITE,
		 "<2>korAMRF: request intercepted for unknown device major=8 realMRF=" + std::string(2 * sizeof(void *), '0')},
		{"korMRF", WRITE, "<2>korMRF: request intercepted for unknown device major=8 minor=1"},
		{"korMRF", READ, "<2>korMRF: request intercepted for unknown device major=8 minor=1"},
	};
	uint64_t bios = d.bios_seen();
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.fn) + (c.rw == WRITE ? " write" : " read"));
		auto *mrf = reinterpret_cast<make_request_fn *>(fn(c.fn));
		blocktest::tracked_io io(whole, c.rw, 64 + 8);
		size_t mark = emu::klog_mark();
		make_request_fn *own = q->make_request_fn;
		q->make_request_fn = nullptr;
		int ret = mrf(q, io.bio);
		q->make_request_fn = own;
		EXPECT_EQ(ret, 0);
		EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>{c.line});
		ASSERT_EQ(io.calls.size(), 1u);
		EXPECT_EQ(io.calls[0].error, -EIO);
		EXPECT_FALSE(io.uptodate());
		EXPECT_EQ(probe_mrf_callers(), 0);
		EXPECT_EQ(d.bios_seen(), bios);
	}
	probe_registry_set_real(q, disk_fn());
	probe_unhookAllQueues();
}

// A request with the write bit counts as a write, whatever its read-ahead
// bit says: it writes the disk. Reads and read-ahead pass unmarked.
TEST_F(Interception, only_writes_are_marked)
{
	auto &d = add_disk({.sectors = 8192, .partitions = {{64, 800}}, .delay_us = 50});
	mount(d.dev(1), 4096);
	void *b1 = backup_of(d.dev(1), 100);
	void *s1 = session_of(b1, 1);
	ASSERT_EQ(probe_setMRF(b1, amrf), 0);
	struct block_device *p1 = open(d, 1);
	struct Case {
		unsigned long rw;
		bool marks;
	};
	const Case cases[] = {{READ, false}, {READA, false}, {3, true}, {WRITE, true}};
	uint64_t bios = d.bios_seen();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.rw);
		blocktest::tracked_io io(p1, c.rw, 16);
		io.fill(0x11);
		io.submit();
		io.wait();
		EXPECT_TRUE(io.uptodate());
		EXPECT_EQ(d.bios_seen(), ++bios);
		EXPECT_EQ(marked(s1, 100), c.marks ? std::set<unsigned int>{2} : std::set<unsigned int>{});
	}
	EXPECT_EQ(d.served().back().rw & 3, unsigned(WRITE));
}

TEST_F(Interception, write_past_the_map_puts_the_session_out_of_sync_once_per_block)
{
	auto &d = add_disk({.sectors = 8192, .partitions = {{64, 800}}, .delay_us = 50});
	mount(d.dev(1), 4096);
	void *b1 = backup_of(d.dev(1), 12);  // the file system grew past 12 blocks
	void *s1 = session_of(b1, 1);
	ASSERT_EQ(probe_setMRF(b1, amrf), 0);
	struct block_device *p1 = open(d, 1);

	auto data = pattern(4 * 4096, 9);
	size_t mark = emu::klog_mark();
	ASSERT_EQ(testbed::bdev_write(p1, 10 * 8, data.data(), data.size()), 0);
	EXPECT_EQ(emu::klog_since(mark),
		  (std::vector<std::string>{
			  "<4>updateAM: device resize detected (block 12 in size 12) in automap update, automap not in sync",
			  "<4>updateAM: device resize detected (block 13 in size 12) in automap update, automap not in sync"}));
	EXPECT_EQ(marked(s1, 12), (std::set<unsigned int>{10, 11}));
	EXPECT_EQ(probe_ams_state(s1), 0u);
	EXPECT_EQ(d.read_raw(64 + 80, data.size()), data);

	// Out of sync, nothing more is marked and nothing more is said.
	mark = emu::klog_mark();
	ASSERT_EQ(testbed::bdev_write(p1, 0, data.data(), 4096), 0);
	EXPECT_TRUE(emu::klog_since(mark).empty());
	EXPECT_EQ(marked(s1, 12), (std::set<unsigned int>{10, 11}));
}

// Whatever the unload finds hooked, registered with a session or without,
// goes back to the disk's own function before the module's code goes.
TEST_F(Interception, unload_gives_every_hooked_queue_its_own_function_back)
{
	auto &d = add_disk({.sectors = 8192, .partitions = {{64, 800}, {1000, 800}}});
	auto &other = add_disk({.name = "sdo", .major = 9, .sectors = 4096});
	mount(d.dev(1), 4096);
	mount(d.dev(2), 4096);
	mount(other.dev(0), 4096);
	void *b1 = backup_of(d.dev(1), 100), *b2 = backup_of(d.dev(2), 100), *bo = backup_of(other.dev(0), 100);
	session_of(b1, 1);
	for (void *b : {b1, b2, bo})
		ASSERT_EQ(probe_setMRF(b, amrf), 0);
	probe_closeAMS(b1);  // b2 and bo stay registered without a session
	ASSERT_EQ(queue_fn(d.queue()), amrf);
	ASSERT_EQ(queue_fn(other.queue()), amrf);
	for (void *b : {b1, b2, bo})
		drop_backup(b);
	void *again = backup_of(d.dev(1), 100);
	session_of(again, 1);
	drop_backup(again);

	ASSERT_EQ(unload(), 0);
	EXPECT_TRUE(emu::last_unload_leftovers().empty());
	EXPECT_EQ(queue_fn(other.queue()), disk_fn());
	ASSERT_EQ(queue_fn(d.queue()), disk_fn());
	// The disks work on without the module.
	struct block_device *p1 = open(d, 1);
	auto data = pattern(4096, 3);
	EXPECT_EQ(testbed::bdev_write(p1, 0, data.data(), data.size()), 0);
	EXPECT_EQ(d.read_raw(64, data.size()), data);
}

// A task still inside korAMRF when the unload starts returns into the
// module's code: the unload unhooks first, then waits for it.
TEST_F(Interception, unload_waits_for_a_task_inside_the_request_function)
{
	auto &d = add_disk({.sectors = 8192, .partitions = {{64, 800}}, .queue_lock = true});
	mount(d.dev(1), 4096);
	void *b1 = backup_of(d.dev(1), 100);
	session_of(b1, 1);
	struct block_device *p1 = open(d, 1);

	// The disk's function, as the driver captures it, holds the first bio
	// until it is let go.
	std::atomic<int> inside{0};
	std::atomic<bool> let_go{false};
	blocktest::queue_hook slow(d.queue(), [&](struct request_queue *q, struct bio *bio) {
		inside++;
		while (!let_go)
			yield();
		return testbed::disk::make_request(q, bio);
	});
	void *slow_fn = queue_fn(d.queue());
	ASSERT_EQ(probe_setMRF(b1, amrf), 0);
	drop_backup(b1);

	auto data = pattern(4096, 5);
	int write_result = -1;
	struct task_struct *writer =
		emu::task_start("writer", [&] { write_result = testbed::bdev_write(p1, 0, data.data(), data.size()); });
	while (!inside)
		yield();
	ASSERT_EQ(probe_mrf_callers(), 1);

	int unloaded = -1;
	struct task_struct *unloader = emu::task_start("rmmod", [&] { unloaded = unload(); });
	// The queue is unhooked first ...
	testbed::wait_until([&] { return queue_fn(d.queue()) == slow_fn; });
	EXPECT_EQ(queue_fn(d.queue()), slow_fn);
	// ... and the unload then waits for the task still inside.
	EXPECT_TRUE(blocktest::stays_asleep(unloader, 50)) << "the module went while a task was inside it";
	let_go = true;
	emu::task_join(writer);
	emu::task_join(unloader);
	EXPECT_EQ(write_result, 0);
	EXPECT_EQ(unloaded, 0);
	EXPECT_TRUE(emu::last_unload_leftovers().empty());
	EXPECT_EQ(d.read_raw(64, data.size()), data);
}

}  // namespace
