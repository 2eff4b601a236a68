// Writes the driver let through that are still in the disk when a
// snapshot switches: each ends in that backup's image or in the session's
// next changed-block map, so an incremental chain never loses one; memory
// short fails or loses none; and neither a close that gives the disk back
// its own function nor the unload leaves one to complete through the
// module's code.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "emu/emu.h"
#include "emu/fault.h"
#include "emu/loader.h"
#include "tests/driver/backup_fixture.h"
#include "tests/kernel/block_util.h"
#include "tests/kernel/core_util.h"
#include "tests/probe/probe.h"

namespace {

constexpr uint32_t kBlocks = 1024;	// 4096-byte blocks of partition 1
constexpr uint64_t kPartStart = 64;	// its first sector on the disk
constexpr uint32_t kBlock = 77;		// the block whose write waits in the disk

class WritesInFlight : public BackupWorld {
protected:
	void SetUp() override
	{
		BackupWorld::SetUp();
		// Every bio of several sectors ends in pieces: before 2.6.24 each
		// piece is a completion call of its own. No bound on the bios it
		// holds, so a writer waits only for what the driver makes it.
		d = &disk_with_filesystems(4096, {.split_percent = 100, .max_pieces = 4, .max_queued = 0});
		part = open(*d, 1);
	}
	void TearDown() override
	{
		d->release_writes();
		for (auto *t : writers)
			emu::task_join(t);
		BackupWorld::TearDown();
	}
	testbed::backup_plan plan(const AMSessionKey *key)
	{
		testbed::backup_plan p;
		p.major = d->dev(1) >> 20;
		p.minor = d->dev(1) & 0xFFFFF;
		p.max_cache_blocks = kBlocks;
		p.fs = &fs(1);
		p.key = key;
		return p;
	}
	std::vector<uint8_t> device_image() const { return d->read_raw(kPartStart, size_t(kBlocks) * 4096); }
	// A raw write of block n of partition partno, generation gen, in a
	// task of its own; its status goes to *status once it completed.
	void write_async(int partno, uint32_t n, uint64_t gen, std::atomic<int> *status)
	{
		struct block_device *bdev = partno == 1 ? part : open(*d, partno);
		writers.push_back(emu::task_start("writer", [bdev, n, gen, status] {
			*status = testbed::bdev_write(bdev, n * 8ull, pattern(n, gen).data(), 4096);
		}));
	}
	// Raw writes of partition 1's blocks from first on, generation gen,
	// one at a time, each let through until the disk holds it or until
	// it waits, as for I/O, for a record of the driver's; as many as it
	// takes for done() to hold, limit at most: how many.
	uint32_t write_until(uint32_t first, uint64_t gen, const std::function<bool()> &done, uint32_t limit)
	{
		uint32_t n = 0;
		for (; n < limit && !done(); n++) {
			size_t held = d->held_writes();
			statuses.push_back(std::make_unique<std::atomic<int>>(1));
			write_async(1, first + n, gen, statuses.back().get());
			struct task_struct *t = writers.back();
			EXPECT_TRUE(testbed::wait_until([&] { return d->held_writes() > held || emu::task_in_iowait(t); }));
		}
		return n;
	}
	// Writer tasks waiting for a record.
	uint32_t waiting() const
	{
		uint32_t n = 0;
		for (auto *t : writers)
			n += emu::task_in_iowait(t);
		return n;
	}
	// Waits for every write of write_until: each must have succeeded.
	void expect_writes_done()
	{
		for (size_t i = 0; i < statuses.size(); i++) {
			EXPECT_TRUE(testbed::wait_until([&] { return *statuses[i] != 1; })) << "write " << i;
			EXPECT_EQ(*statuses[i], 0) << "write " << i;
		}
	}
	static unsigned long record_allocations()
	{
		return emu::fault_calls(emu::fault_class::cache_alloc, "korvel_writes");
	}
	// From here on record_allocations() counts: the pool's own reserve
	// was taken from the allocator at load.
	static void refuse_records()
	{
		emu::fault_clear();
		emu::fault_inject({.cls = emu::fault_class::cache_alloc, .persistent = true, .cache = "korvel_writes"});
	}
	// Block n of an image of partition 1.
	static std::vector<uint8_t> block_of(const std::vector<uint8_t> &image, uint32_t n)
	{
		return std::vector<uint8_t>(image.begin() + size_t(n) * 4096, image.begin() + size_t(n + 1) * 4096);
	}
	// The blocks where two images of partition 1 differ.
	static std::vector<uint32_t> differing(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
	{
		std::vector<uint32_t> out;
		for (uint32_t n = 0; n < kBlocks; n++)
			if (block_of(a, n) != block_of(b, n))
				out.push_back(n);
		return out;
	}
	// Runs a backup of partition 1 while writes wait in the disk. Either
	// the snapshot returns with them held, and the backup reads every
	// block before they land (they are let go once the reads are done);
	// or, past the frozen instant, the snapshot's task waits for I/O,
	// which only the held writes can end, and the test lets them go. The
	// threads' pace decides nothing: they are let go early only on seeing
	// that wait. *waited says which way it went.
	testbed::backup_outcome backup_past_held_writes(const AMSessionKey *key, std::vector<uint8_t> &image,
							bool *waited)
	{
		std::mutex m;
		bool frozen = false, returned = false;
		struct task_struct *snapshotter = nullptr;
		// The agent's commands run in its main task.
		as_agent([&] { snapshotter = current; });
		testbed::backup_plan p = plan(key);
		p.at_frozen = [&] {
			std::lock_guard<std::mutex> l(m);
			frozen = true;
		};
		p.after_snapshot = [&] {
			std::lock_guard<std::mutex> l(m);
			returned = true;
		};
		p.after_reads = [&](testbed::backup_session &) { d->release_writes(); };
		testbed::backup_outcome out;
		std::thread backup([&] { out = testbed::run_backup(agent_side(), p, image); });
		*waited = false;
		bool seen = testbed::wait_until([&] {
			std::lock_guard<std::mutex> l(m);
			if (returned)
				return true;
			if (frozen && emu::task_in_iowait(snapshotter)) {
				d->release_writes();
				*waited = true;
				return true;
			}
			return false;
		});
		EXPECT_TRUE(seen) << "the snapshot neither returned nor waited for I/O";
		if (!seen)
			d->release_writes();
		// A write the drain never sees completed leaves it stuck for good.
		core_test::await(
			[&] {
				std::lock_guard<std::mutex> l(m);
				return returned;
			},
			"the snapshot to return");
		backup.join();
		d->release_writes();
		return out;
	}

	testbed::disk *d = nullptr;
	struct block_device *part = nullptr;
	std::vector<struct task_struct *> writers;
	std::vector<std::unique_ptr<std::atomic<int>>> statuses;
};

struct ChainCase {
	const char *name;
	bool new_session;	// the second backup presents no key: its session is made at the snapshot
	bool refuse_records;	// the driver's allocation for the write is refused
};

class WritesInFlightChain : public WritesInFlight, public testing::WithParamInterface<ChainCase> {};

// A write let through between two backups and still in the disk at the
// second snapshot: the second image holds it, and the third backup, an
// incremental one applied onto that image, gives the device.
TEST_P(WritesInFlightChain, write_in_the_disk_at_the_switch_stays_in_the_chain)
{
	const ChainCase c = GetParam();
	std::vector<uint8_t> image;
	auto full = testbed::run_backup(agent_side(), plan(nullptr), image);
	ASSERT_EQ(full.status, 0) << full.failed_step;

	// Marked in the session's map as it goes through, then held; with the
	// driver's allocation refused, behind writes held until the driver's
	// records come from its allocator.
	constexpr uint32_t kFirstFiller = 200, kMostFillers = 256;
	d->hold_writes(kPartStart + kBlock * 8, (kFirstFiller + kMostFillers - kBlock) * 8);
	uint32_t fillers = 0;
	if (c.refuse_records) {
		refuse_records();
		fillers = write_until(kFirstFiller, 1, [] { return record_allocations() > 0; }, kMostFillers);
		ASSERT_GT(fillers, 1u) << "the first write already asked the allocator";
		ASSERT_GT(record_allocations(), 0u) << "no record came from the allocator";
	}
	std::atomic<int> status{1};
	write_async(1, kBlock, 1, &status);
	ASSERT_TRUE(d->wait_held_writes(fillers + 1));

	bool waited = false;
	auto second = backup_past_held_writes(c.new_session ? nullptr : &full.next_key, image, &waited);
	ASSERT_EQ(second.status, 0) << second.failed_step;
	EXPECT_TRUE(waited) << "the snapshot did not wait for the write in the disk";
	EXPECT_EQ(second.incremental, !c.new_session);
	ASSERT_TRUE(testbed::wait_until([&] { return status != 1; }));
	EXPECT_EQ(status, 0) << "the write failed";
	expect_writes_done();
	emu::fault_clear();

	std::vector<uint8_t> at_third;
	auto third_plan = plan(&second.next_key);
	third_plan.at_frozen = [&] { at_third = device_image(); };
	auto third = testbed::run_backup(agent_side(), third_plan, image);
	ASSERT_EQ(third.status, 0) << third.failed_step;
	EXPECT_TRUE(third.incremental);
	ASSERT_EQ(image.size(), at_third.size());
	EXPECT_TRUE(block_of(image, kBlock) == pattern(kBlock, 1)) << "the chain lost the write";
	EXPECT_EQ(differing(image, at_third), std::vector<uint32_t>{});
}

INSTANTIATE_TEST_SUITE_P(, WritesInFlightChain,
			 testing::Values(ChainCase{"reused_session", false, false}, ChainCase{"new_session", true, false},
					 ChainCase{"records_refused", false, true}),
			 [](const testing::TestParamInfo<ChainCase> &i) { return std::string(i.param.name); });

// With the driver's allocation refused, writes beyond its reserve wait,
// as for I/O, until a write in the disk gives its record back: none
// fails, every one lands and the next incremental map lists each.
TEST_F(WritesInFlight, writes_wait_for_records_when_memory_is_out)
{
	std::vector<uint8_t> image;
	auto full = testbed::run_backup(agent_side(), plan(nullptr), image);
	ASSERT_EQ(full.status, 0) << full.failed_step;

	refuse_records();
	d->hold_writes(kPartStart, kBlocks * 8);
	const uint32_t n = write_until(100, 2, [&] { return waiting() >= 4; }, 400);
	ASSERT_EQ(waiting(), 4u) << n << " writes, " << d->held_writes() << " held";
	EXPECT_GT(record_allocations(), 0u);
	d->release_writes();
	expect_writes_done();
	emu::fault_clear();

	auto second = testbed::run_backup(agent_side(), plan(&full.next_key), image);
	ASSERT_EQ(second.status, 0) << second.failed_step;
	ASSERT_TRUE(second.incremental);
	for (uint32_t i = 0; i < n; i++) {
		EXPECT_TRUE(second.read.test(100 + i)) << "block " << 100 + i << " not in the changed-block map";
		EXPECT_TRUE(block_of(image, 100 + i) == pattern(100 + i, 2)) << "block " << 100 + i;
	}
}

// A snapshot waits only for its own disk's writes: one held in another
// disk, counted as that disk's session tracks it, keeps nothing frozen.
TEST_F(WritesInFlight, snapshot_waits_for_its_own_disk_only)
{
	auto &other = disk_with_filesystems(4096, {.major = 9, .max_queued = 0});
	testbed::backup_plan other_plan = plan(nullptr);
	other_plan.major = 9;
	other_plan.minor = other.dev(1) & 0xFFFFF;
	other_plan.fs = &fs(4);
	std::vector<uint8_t> image;
	ASSERT_EQ(testbed::run_backup(agent_side(), other_plan, image).status, 0);

	other.hold_writes(64 + 5 * 8, 8);
	struct block_device *other_part = open(other, 1);
	std::atomic<int> status{1};
	writers.push_back(emu::task_start("writer", [&] {
		status = testbed::bdev_write(other_part, 5 * 8, pattern(5, 4).data(), 4096);
	}));
	ASSERT_TRUE(other.wait_held_writes(1));

	std::atomic<bool> done{false};
	testbed::backup_outcome out;
	std::thread backup([&] {
		out = testbed::run_backup(agent_side(), plan(nullptr), image);
		done = true;
	});
	core_test::await([&] { return bool(done); }, "the backup of the first disk to end");
	backup.join();
	EXPECT_EQ(out.status, 0) << out.failed_step;
	EXPECT_EQ(status, 1) << "the other disk's write is no longer held";
	other.release_writes();
	EXPECT_TRUE(testbed::wait_until([&] { return status != 1; }));
	EXPECT_EQ(status, 0);
}

struct EndCase {
	const char *name;
	bool unload;	// the unload, between backups; else the close of a backup without a session
};

class WritesInFlightAtTheEnd : public WritesInFlight, public testing::WithParamInterface<EndCase> {};

// A close that gives the disk back its own function, and the unload, wait
// as for I/O while a write the driver counted is in the disk; the write
// completes, and nothing of the module is left for it to run.
TEST_P(WritesInFlightAtTheEnd, waits_for_a_counted_write_in_the_disk)
{
	const EndCase c = GetParam();
	int fd = -1;
	if (c.unload) {
		// Between backups the session keeps korAMRF on the queue.
		std::vector<uint8_t> image;
		ASSERT_EQ(testbed::run_backup(agent_side(), plan(nullptr), image).status, 0);
	} else {
		// No session: the close unhooks the queue.
		fd = open_handle();
		ASSERT_EQ(start(fd, d->dev(1), kBlocks), 0);
		ASSERT_EQ(simple(fd, KOR_IOCTL_NO_START_AUTOMAP), 0);
		ASSERT_EQ(snapshot(fd), 0);
		ASSERT_EQ(state(fd).state, 4u);
	}
	// A write of partition 2, passed on and counted, held in the disk.
	d->hold_writes(10000 + 5 * 8, 8);
	std::atomic<int> status{1};
	write_async(2, 5, 3, &status);
	ASSERT_TRUE(d->wait_held_writes(1));

	// The close runs in the agent's task, the unload in one of its own.
	std::atomic<int> result{1};
	std::atomic<bool> ended{false};
	struct task_struct *waiter = nullptr;
	std::thread ender;
	if (c.unload) {
		waiter = emu::task_start("rmmod", [&] {
			result = unload();
			ended = true;
		});
	} else {
		as_agent([&] { waiter = current; });
		ender = std::thread([&] {
			result = agent_side().close(fd);
			ended = true;
		});
	}
	EXPECT_TRUE(testbed::wait_until([&] { return emu::task_in_iowait(waiter) || ended; }));
	EXPECT_FALSE(ended) << "it ended with the write still in the disk";
	EXPECT_EQ(status, 1);
	d->release_writes();
	core_test::await([&] { return bool(ended); }, c.unload ? "the unload to end" : "the close to end");
	if (c.unload)
		emu::task_join(waiter);
	else
		ender.join();
	EXPECT_EQ(result, 0);
	// The writer learns of the completion in its own time.
	EXPECT_TRUE(testbed::wait_until([&] { return status != 1; }));
	EXPECT_EQ(status, 0);
	EXPECT_TRUE(d->read_raw(10000 + 5 * 8, 4096) == pattern(5, 3)) << "the write did not land";
	if (c.unload) {
		EXPECT_EQ(emu::last_unload_leftovers(), std::vector<std::string>{});
	} else {
		EXPECT_EQ(d->queue()->make_request_fn, &testbed::disk::make_request);
	}
}

INSTANTIATE_TEST_SUITE_P(, WritesInFlightAtTheEnd,
			 testing::Values(EndCase{"close", false}, EndCase{"unload", true}),
			 [](const testing::TestParamInfo<EndCase> &i) { return std::string(i.param.name); });

struct PieceCase {
	const char *name;
	std::vector<unsigned int> pieces;	// bytes of each, in order
	int failed;				// the piece that ends with an error, or -1
};

class CountedWrite : public testbed::DriverTest, public testing::WithParamInterface<PieceCase> {
protected:
	// Ends pieces [from, to) of io's bio in the completion context.
	static void end_pieces(blocktest::tracked_io &io, const PieceCase &c, size_t from, size_t to)
	{
		for (size_t k = from; k < to; k++)
			emu::run_in_hardirq([&] { emu::end_bio_bytes(io.bio, c.pieces[k], int(k) == c.failed ? -EIO : 0); });
	}
	// What a bio's own completion was told at each call.
	static std::vector<std::tuple<unsigned int, unsigned int, uint64_t, int, bool>> calls(blocktest::tracked_io &io)
	{
		std::lock_guard<std::mutex> l(io.m);
		std::vector<std::tuple<unsigned int, unsigned int, uint64_t, int, bool>> out;
		for (auto &c : io.calls)
			out.emplace_back(c.bytes_done, c.size_left, uint64_t(c.sector), c.error, c.uptodate);
		return out;
	}
};

// A counted write's own completion is told exactly what an uncounted
// one's is, piece by piece (before 2.6.24 each piece is a call), and gets
// its bi_end_io and bi_private back; the count falls only with the last
// piece, failed or not, and a drain waits for it as for I/O.
TEST_P(CountedWrite, completes_as_its_own_and_counts_until_its_last_piece)
{
	const PieceCase c = GetParam();
	testbed::disk d;
	struct block_device *bdev = d.open(0);
	blocktest::tracked_io plain(bdev, 1, 100), counted(bdev, 1, 100);
	probe_track_write(counted.bio);
	ASSERT_NE(counted.bio->bi_end_io, plain.bio->bi_end_io);
	end_pieces(plain, c, 0, c.pieces.size());
	end_pieces(counted, c, 0, c.pieces.size() - 1);

	std::atomic<bool> drained{false};
	struct task_struct *drainer = emu::task_start("drain", [&] {
		probe_drain_writes(counted.bio);
		drained = true;
	});
	EXPECT_TRUE(testbed::wait_until([&] { return emu::task_in_iowait(drainer) || drained; }));
	EXPECT_FALSE(drained) << "the drain ended with a piece outstanding";
	end_pieces(counted, c, c.pieces.size() - 1, c.pieces.size());
	core_test::await([&] { return bool(drained); }, "the drain to end after the last piece");
	emu::task_join(drainer);
	plain.wait();
	counted.wait();
	EXPECT_EQ(calls(counted), calls(plain));
	EXPECT_EQ(counted.bio->bi_end_io, plain.bio->bi_end_io);
	EXPECT_EQ(counted.bio->bi_private, &counted);
	d.close(bdev);
}

INSTANTIATE_TEST_SUITE_P(, CountedWrite,
			 testing::Values(PieceCase{"whole", {4096}, -1}, PieceCase{"three_pieces", {512, 1024, 2560}, -1},
					 PieceCase{"first_piece_failed", {1024, 3072}, 0},
					 PieceCase{"last_piece_failed", {1024, 1024, 2048}, 2}),
			 [](const testing::TestParamInfo<PieceCase> &i) { return std::string(i.param.name); });

}  // namespace
