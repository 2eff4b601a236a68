// Mounted file systems: get_super finds exactly the mounted device, and
// freeze_bdev writes the dirty data back through the disk's queue, waits
// for writes in progress and holds new writes through the file system
// until the thaw, while writes to the device itself pass.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/world.h"

// Kernel headers last: their macros must not meet the standard library.
#include "tests/kernel/block_util.h"
#include "testbed/fs.h"

namespace {

using blocktest::queue_hook;

const std::vector<emu::partition_entry> layout = {{64, 8192}, {16384, 8192}};

class FileSystem : public blocktest::block_test {
protected:
	testbed::disk d{{.sectors = 32768, .partitions = layout}};
	std::unique_ptr<testbed::filesystem> fs = std::make_unique<testbed::filesystem>(d.dev(1), 1024);

	std::vector<uint8_t> block_of(uint8_t byte) { return std::vector<uint8_t>(1024, byte); }
	// The byte at the start of a file system block, on the disk itself.
	uint8_t on_disk(uint64_t block) { return d.read_raw(64 + block * 2, 1)[0]; }
};

void thaw(struct block_device *bdev, struct super_block *sb)
{
#if EMU_FREEZE_NESTS
	EXPECT_EQ(thaw_bdev(bdev, sb), 0);
#else
	thaw_bdev(bdev, sb);
#endif
}

TEST_F(FileSystem, get_super_finds_exactly_the_mounted_device)
{
	ASSERT_EQ(fs->result(), 0);
	struct block_device *p1 = bdget(d.dev(1));
	struct block_device *p2 = d.open(2);
	struct block_device *whole = d.open(0);
	struct super_block *sb = get_super(p1);
	ASSERT_EQ(sb, fs->sb());
	EXPECT_EQ(sb->s_bdev, p1);
	EXPECT_EQ(sb->s_dev, d.dev(1));
	EXPECT_EQ(sb->s_blocksize, 1024u);
	EXPECT_EQ(sb->s_blocksize_bits, 10);
	drop_super(sb);
	EXPECT_EQ(get_super(whole), nullptr);
	EXPECT_EQ(get_super(p2), nullptr);
	EXPECT_EQ(get_super(nullptr), nullptr);
	// The mount keeps the device open, so what it names stays valid.
	EXPECT_EQ(p1->bd_disk, d.gendisk());
	EXPECT_EQ(get_start_sect(p1), 64u);
	fs->unmount();
	EXPECT_EQ(get_super(p1), nullptr);
	bdput(p1);
	d.close(p2);
	d.close(whole);
}

TEST_F(FileSystem, unmount_waits_for_get_super_holder)
{
	struct super_block *sb = get_super(fs->bdev());
	ASSERT_NE(sb, nullptr);
	struct task_struct *umounter = emu::task_start("umount", [&] { fs->unmount(); });
	ASSERT_TRUE(blocktest::wait_sleeping(umounter));
	EXPECT_TRUE(blocktest::stays_asleep(umounter));
	drop_super(sb);
	emu::task_join(umounter);
	struct block_device *p1 = bdget(d.dev(1));
	EXPECT_EQ(get_super(p1), nullptr);
	bdput(p1);
}

TEST_F(FileSystem, freeze_holds_file_system_writers_but_not_raw_writers)
{
	struct block_device *p1 = fs->bdev();
	struct super_block *sb = freeze_bdev(p1);
	ASSERT_EQ(sb, fs->sb());
	EXPECT_NE(sb->s_frozen, SB_UNFROZEN);
	std::atomic<int> fs_result{1};
	struct task_struct *fs_writer = emu::task_start("fswriter", [&] {
		auto data = block_of(0xf5);
		fs_result = fs->write(7, data.data(), true);
	});
	// Writers to the partition and to the whole disk pass meanwhile.
	std::atomic<int> raw_results{2};
	struct task_struct *raw_writer = emu::task_start("rawwriter", [&] {
		uint8_t data[512];
		std::memset(data, 0xa1, sizeof(data));
		raw_results -= testbed::bdev_write(p1, 100, data, sizeof(data)) == 0;
		struct block_device *whole = d.open(0);
		std::memset(data, 0xa2, sizeof(data));
		raw_results -= testbed::bdev_write(whole, 30000, data, sizeof(data)) == 0;
		d.close(whole);
	});
	ASSERT_TRUE(blocktest::wait_sleeping(fs_writer));
	emu::task_join(raw_writer);
	EXPECT_EQ(raw_results, 0);
	EXPECT_EQ(d.read_raw(64 + 100, 1)[0], 0xa1);
	EXPECT_EQ(d.read_raw(30000, 1)[0], 0xa2);
	EXPECT_TRUE(blocktest::stays_asleep(fs_writer));
	EXPECT_EQ(fs_result, 1);
	EXPECT_NE(on_disk(7), 0xf5);
	thaw(p1, sb);
	emu::task_join(fs_writer);
	EXPECT_EQ(fs_result, 0);
	EXPECT_EQ(on_disk(7), 0xf5);
}

// Freeze and fsync_bdev both write the dirty blocks back through the queue
// as it is hooked, and are done only when the blocks are on the disk.
TEST_F(FileSystem, dirty_data_reaches_disk_through_hooked_queue)
{
	for (bool freeze : {true, false}) {
		SCOPED_TRACE(freeze ? "freeze_bdev" : "fsync_bdev");
		for (uint64_t b : {1, 2, 9}) {
			auto data = block_of(0x30 + b + freeze);
			ASSERT_EQ(fs->write(b, data.data()), 0);
		}
		EXPECT_EQ(fs->dirty_blocks(), 3u);
		EXPECT_EQ(on_disk(9), freeze ? 0 : 0x30 + 9 + 1);
		std::vector<sector_t> hooked_writes;
		{
			queue_hook hook(d.queue(), [&](struct request_queue *q, struct bio *bio) {
				if (bio_data_dir(bio) == WRITE)
					hooked_writes.push_back(bio->bi_sector);
				return queue_hook::pass(q, bio);
			});
			if (freeze) {
				struct super_block *sb = freeze_bdev(fs->bdev());
				EXPECT_EQ(sb, fs->sb());
				for (uint64_t b : {1, 2, 9})
					EXPECT_EQ(on_disk(b), 0x30 + b + 1);
				thaw(fs->bdev(), sb);
			} else {
				EXPECT_EQ(fsync_bdev(fs->bdev()), 0);
				for (uint64_t b : {1, 2, 9})
					EXPECT_EQ(on_disk(b), 0x30 + b);
			}
		}
		EXPECT_EQ(hooked_writes, (std::vector<sector_t>{64 + 2, 64 + 4, 64 + 18}));
		EXPECT_EQ(fs->dirty_blocks(), 0u);
	}
}

// Writers run on through the freeze: those through the device go on,
// those through the file system stop at the freeze's gate (a write already
// past it may still finish, and what it dirties stays dirty), and go on
// after the thaw.
TEST_F(FileSystem, writers_through_file_system_pause_while_raw_writers_go_on)
{
	auto fs_writes_on_disk = [&] {
		size_t n = 0;
		for (auto &r : d.served())
			n += (r.rw & 1) && r.sector >= 64 && r.sector < 64 + 200;
		return n;
	};
	testbed::writer fs_writer("fswriter", [&](uint64_t n) {
		auto data = block_of(static_cast<uint8_t>(n));
		return fs->write(n % 100, data.data(), n % 2);
	});
	testbed::writer raw_writer("rawwriter", [&](uint64_t n) {
		uint8_t data[512];
		std::memset(data, static_cast<int>(n), sizeof(data));
		return testbed::bdev_write(fs->bdev(), 4000 + n % 100, data, sizeof(data));
	});
	ASSERT_TRUE(fs_writer.wait_rounds(21) && raw_writer.wait_rounds(21));
	struct super_block *sb = freeze_bdev(fs->bdev());
	ASSERT_EQ(sb, fs->sb());
	uint64_t fs_rounds = fs_writer.rounds();
	EXPECT_LE(fs->dirty_blocks(), 1u);
	// The one write past the gate finishes; then the writer stands still,
	// asleep at the gate with no write inside the file system.
	ASSERT_TRUE(testbed::wait_until([&] {
		return atomic_read(&sb->__s_writers) == 0 && blocktest::asleep(fs_writer.task());
	}));
	uint64_t settled = fs_writer.rounds();
	EXPECT_LE(settled, fs_rounds + 1);
	size_t frozen_writes = fs_writes_on_disk();
	uint64_t raw_rounds = raw_writer.rounds();
	EXPECT_TRUE(raw_writer.wait_rounds(raw_rounds + 21));
	ASSERT_TRUE(blocktest::wait_sleeping(fs_writer.task()));
	EXPECT_EQ(fs_writer.rounds(), settled);
	EXPECT_EQ(fs_writes_on_disk(), frozen_writes);
	thaw(fs->bdev(), sb);
	EXPECT_TRUE(fs_writer.wait_rounds(fs_rounds + 21));
	fs_writer.stop();
	raw_writer.stop();
	EXPECT_EQ(fs_writer.error(), 0);
	EXPECT_EQ(raw_writer.error(), 0);
}

// The freeze closes the gate at its start and does not wait for a write
// already past it: that write's bio reaches the disk while it is frozen.
TEST_F(FileSystem, freeze_gates_new_writes_without_waiting_for_those_in_flight)
{
	d.hold_completions();
	struct task_struct *in_flight = emu::task_start("fswriter", [&] {
		auto data = block_of(0x99);
		EXPECT_EQ(fs->write(3, data.data(), true), 0);
	});
	ASSERT_TRUE(d.wait_queued(1));
	std::atomic<struct super_block *> frozen{nullptr};
	struct task_struct *freezer = emu::task_start("freezer", [&] { frozen = freeze_bdev(fs->bdev()); });
	EXPECT_TRUE(testbed::wait_until([&] { return emu::task_exited(freezer); }))
		<< "the freeze waited for the write in flight";
	if (!emu::task_exited(freezer))
		d.release_completions();
	emu::task_join(freezer);
	struct super_block *sb = frozen;
	ASSERT_EQ(sb, fs->sb());
	EXPECT_FALSE(emu::task_exited(in_flight));
	struct task_struct *late = emu::task_start("fswriter", [&] {
		auto data = block_of(0x9a);
		EXPECT_EQ(fs->write(4, data.data(), true), 0);
	});
	ASSERT_TRUE(blocktest::wait_sleeping(late));
	EXPECT_TRUE(blocktest::stays_asleep(late));
	EXPECT_EQ(d.queued(), 1u) << "a write that came after the freeze reached the disk";
	d.release_completions();
	emu::task_join(in_flight);
	EXPECT_EQ(on_disk(3), 0x99);
	EXPECT_NE(on_disk(4), 0x9a);
	thaw(fs->bdev(), sb);
	emu::task_join(late);
	EXPECT_EQ(on_disk(4), 0x9a);
}

// Holds every bio that reaches the disk's queue until the test passes
// them on.
class bio_holder {
public:
	explicit bio_holder(struct request_queue *q)
		: q_(q), hook_(q, [this](struct request_queue *, struct bio *bio) {
			  std::lock_guard<std::mutex> l(lock_);
			  held_.push_back(bio);
			  return 0;
		  })
	{
	}
	size_t count()
	{
		std::lock_guard<std::mutex> l(lock_);
		return held_.size();
	}
	// Waits (bounded) until n bios are held; their count then.
	size_t wait_for(size_t n)
	{
		testbed::wait_until([&] { return count() >= n; });
		return count();
	}
	// Passes on n bios in the order they came, waiting for each to come.
	void pass(size_t n)
	{
		for (size_t k = 0; k < n; k++) {
			if (wait_for(k + 1) <= k)
				return;
			struct bio *bio;
			{
				std::lock_guard<std::mutex> l(lock_);
				bio = held_[k];
			}
			testbed::disk::make_request(q_, bio);
		}
	}

private:
	struct request_queue *q_;
	std::mutex lock_;
	std::vector<struct bio *> held_;
	queue_hook hook_;
};

// The freeze's writeback meets the hooked queue as one burst, the file
// system's dirty blocks and then the device's own buffered writes: every
// bio is submitted before the first is waited for. The hook holds what it
// gets; a writeback of one bio at a time would give it only one.
TEST_F(FileSystem, freeze_submits_its_writeback_as_one_burst_before_waiting)
{
	for (bool device_cache : {false, true}) {
		SCOPED_TRACE(device_cache ? "the device's buffered writes" : "the file system's dirty blocks");
		struct block_device *bdev = device_cache ? d.open(2) : fs->bdev();
		const std::vector<uint64_t> blocks = {1, 5, 6, 40, 41};
		for (uint64_t b : blocks) {
			auto data = block_of(0x40 + b);
			if (device_cache)
				ASSERT_EQ(emu::bdev_write_buffered(bdev, b * 2, data.data(), 1024), 0);
			else
				ASSERT_EQ(fs->write(b, data.data()), 0);
		}
		const size_t bios = blocks.size() * (device_cache ? 2 : 1);
		std::atomic<bool> returned{false};
		struct super_block *sb = nullptr;
		{
			bio_holder holder(d.queue());
			struct task_struct *freezer = emu::task_start("freezer", [&] {
				sb = freeze_bdev(bdev);
				returned = true;
			});
			EXPECT_EQ(holder.wait_for(bios), bios) << "the writeback waited before submitting all";
			EXPECT_FALSE(returned);
			// Passed on, the burst completes and the freeze returns.
			holder.pass(bios);
			emu::task_join(freezer);
		}
		const uint64_t start = device_cache ? 16384 : 64;
		for (uint64_t b : blocks)
			EXPECT_EQ(d.read_raw(start + b * 2, 1)[0], 0x40 + b);
		EXPECT_EQ(sb, device_cache ? nullptr : fs->sb());
		thaw(bdev, sb);
		if (device_cache) {
			EXPECT_EQ(emu::bdev_dirty_sectors(bdev), 0u);
			d.close(bdev);
		}
	}
}

// The device's buffered writes stay in its cache until fsync_bdev or its
// last close writes them back.
TEST_F(FileSystem, buffered_device_writes_reach_disk_at_sync_or_last_close)
{
	for (bool by_sync : {true, false}) {
		SCOPED_TRACE(by_sync ? "fsync_bdev" : "last close");
		struct block_device *p2 = d.open(2);
		auto data = block_of(by_sync ? 0x81 : 0x82);
		ASSERT_EQ(emu::bdev_write_buffered(p2, 10, data.data(), 1024), 0);
		EXPECT_EQ(emu::bdev_dirty_sectors(p2), 2u);
		EXPECT_NE(d.read_raw(16384 + 10, 1)[0], data[0]);
		if (by_sync) {
			EXPECT_EQ(fsync_bdev(p2), 0);
			EXPECT_EQ(d.read_raw(16384 + 11, 1)[0], data[0]);
			EXPECT_EQ(emu::bdev_dirty_sectors(p2), 0u);
		}
		d.close(p2);
		EXPECT_EQ(d.read_raw(16384 + 10, 1)[0], data[0]);
	}
}

// A write already past the gate when the freeze begins dirties its block
// while frozen; a sync then writes nothing, and the block goes to the disk
// after the thaw.
TEST_F(FileSystem, sync_while_frozen_writes_nothing_the_freeze_did_not)
{
	auto early = block_of(0x51);
	ASSERT_EQ(fs->write(2, early.data()), 0);
	fs->past_gate().arm();
	struct task_struct *writer = emu::task_start("fswriter", [&] {
		auto data = block_of(0x52);
		EXPECT_EQ(fs->write(3, data.data()), 0);
	});
	ASSERT_TRUE(fs->past_gate().wait_reached());
	struct super_block *sb = freeze_bdev(fs->bdev());
	ASSERT_EQ(sb, fs->sb());
	EXPECT_EQ(on_disk(2), 0x51) << "the freeze wrote back what was dirty";
	fs->past_gate().release();
	emu::task_join(writer);
	EXPECT_EQ(fs->dirty_blocks(), 1u);
	const uint64_t writes = d.writes_seen();
	EXPECT_EQ(fsync_bdev(fs->bdev()), 0);
	EXPECT_EQ(fs->sync(), 0);
	EXPECT_EQ(d.writes_seen(), writes);
	EXPECT_NE(on_disk(3), 0x52);
	thaw(fs->bdev(), sb);
	EXPECT_EQ(fs->sync(), 0);
	EXPECT_EQ(on_disk(3), 0x52);
	EXPECT_EQ(fs->dirty_blocks(), 0u);
}

// A write-through already past the gate when the freeze begins reaches the
// disk while the file system is frozen: waiting for the drain is what
// leaves the disk still until the thaw.
TEST_F(FileSystem, write_through_past_the_gate_lands_while_frozen_and_the_drain_waits_for_it)
{
	fs->past_gate().arm();
	struct task_struct *writer = emu::task_start("fswriter", [&] {
		auto data = block_of(0x53);
		EXPECT_EQ(fs->write(4, data.data(), true), 0);
	});
	ASSERT_TRUE(fs->past_gate().wait_reached());
	struct super_block *sb = freeze_bdev(fs->bdev());
	ASSERT_EQ(sb, fs->sb());
	EXPECT_FALSE(fs->wait_writes_drained(50)) << "a write stands past the gate";
	fs->past_gate().release();
	EXPECT_TRUE(fs->wait_writes_drained());
	EXPECT_EQ(on_disk(4), 0x53) << "drained, the write is on the disk although frozen";
	emu::task_join(writer);
	thaw(fs->bdev(), sb);
}

// A write-through supersedes the block's older dirty copy, also when a
// sync already has that copy on its way to the disk: the disk and the
// cache end with the newer data.
TEST_F(FileSystem, write_through_replaces_the_blocks_older_dirty_copy)
{
	for (bool sync_in_flight : {false, true}) {
		SCOPED_TRACE(sync_in_flight ? "sync of the old copy in flight" : "old copy only dirty");
		const uint64_t b = sync_in_flight ? 11 : 10;
		auto older = block_of(0x61), newer = block_of(0x62);
		ASSERT_EQ(fs->write(b, older.data()), 0);
		struct task_struct *syncer = nullptr;
		std::unique_ptr<queue_hook> hook;
		std::atomic<struct bio *> held{nullptr};
		if (sync_in_flight) {
			// The sync's bio of the older copy waits in the hook.
			hook = std::make_unique<queue_hook>(d.queue(), [&](struct request_queue *q, struct bio *bio) {
				struct bio_vec *bv = &bio->bi_io_vec[0];
				if (static_cast<uint8_t *>(bv->bv_page->mem)[bv->bv_offset] != 0x61)
					return queue_hook::pass(q, bio);
				held = bio;
				return 0;
			});
			syncer = emu::task_start("syncer", [&] { EXPECT_EQ(fs->sync(), 0); });
			testbed::wait_until([&] { return held != nullptr; });
			ASSERT_NE(held.load(), nullptr);
		}
		struct task_struct *writer = emu::task_start("fswriter", [&] {
			EXPECT_EQ(fs->write(b, newer.data(), true), 0);
		});
		if (sync_in_flight) {
			// The write-through waits for the block's write in flight.
			ASSERT_TRUE(blocktest::wait_sleeping(writer));
			EXPECT_TRUE(blocktest::stays_asleep(writer));
			queue_hook::pass(d.queue(), held);
			emu::task_join(syncer);
		}
		emu::task_join(writer);
		hook.reset();
		EXPECT_EQ(fs->sync(), 0);
		EXPECT_EQ(on_disk(b), 0x62);
		std::vector<uint8_t> back(1024);
		EXPECT_EQ(fs->read(b, back.data()), 0);
		EXPECT_EQ(back[0], 0x62);
		EXPECT_EQ(fs->dirty_blocks(), 0u);
	}
}

// Past the dirty limit a write of a block not yet dirty goes to the disk
// at once; a block already dirty is written over in memory, as before.
TEST_F(FileSystem, a_write_past_the_dirty_limit_goes_to_the_disk_at_once)
{
	fs->set_dirty_limit(2);
	for (uint64_t b : {1, 2})
		ASSERT_EQ(fs->write(b, block_of(uint8_t(0x70 + b)).data()), 0);
	EXPECT_EQ(on_disk(1), 0);
	ASSERT_EQ(fs->write(3, block_of(0x73).data()), 0);
	EXPECT_EQ(on_disk(3), 0x73) << "the third block was kept dirty";
	ASSERT_EQ(fs->write(2, block_of(0x74).data()), 0);
	EXPECT_EQ(on_disk(2), 0) << "a dirty block was written through";
	EXPECT_EQ(fs->dirty_blocks(), 2u);
	EXPECT_EQ(fs->sync(), 0);
	EXPECT_EQ(on_disk(1), 0x71);
	EXPECT_EQ(on_disk(2), 0x74);
}

// A paused writer stands between rounds, asleep, and writes nothing until
// it is resumed.
TEST_F(FileSystem, paused_writer_writes_nothing_until_resumed)
{
	struct block_device *p2 = d.open(2);
	testbed::writer w("rawwriter", [&](uint64_t n) {
		uint8_t data[512];
		std::memset(data, static_cast<int>(n), sizeof(data));
		return testbed::bdev_write(p2, n % 64, data, sizeof(data));
	});
	ASSERT_TRUE(w.wait_rounds(10));
	ASSERT_TRUE(w.pause());
	const uint64_t rounds = w.rounds(), writes = d.writes_seen();
	EXPECT_TRUE(blocktest::stays_asleep(w.task(), 50));
	EXPECT_EQ(w.rounds(), rounds);
	EXPECT_EQ(d.writes_seen(), writes);
	w.resume();
	EXPECT_TRUE(w.wait_rounds(rounds + 10));
	EXPECT_GT(d.writes_seen(), writes);
	// Stopping a paused writer ends it.
	ASSERT_TRUE(w.pause());
	w.stop();
	EXPECT_EQ(w.error(), 0);
	d.close(p2);
}

// The file system calls the test's hook once it is frozen, in the
// freezing task, before the freeze returns: writes through it are held
// then, and the dirty data is already on the disk.
TEST_F(FileSystem, frozen_hook_runs_between_freeze_and_its_return)
{
	auto data = block_of(0x71);
	ASSERT_EQ(fs->write(8, data.data()), 0);
	int runs = 0;
	int level = -1;
	uint8_t block8 = 0;
	struct task_struct *in = nullptr;
	fs->on_frozen([&] {
		runs++;
		in = current;
		level = fs->sb()->s_frozen;
		block8 = on_disk(8);
	});
	struct super_block *sb = freeze_bdev(fs->bdev());
	ASSERT_EQ(sb, fs->sb());
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(in, current);
	EXPECT_EQ(level, SB_FREEZE_TRANS);
	EXPECT_EQ(block8, 0x71);
	thaw(fs->bdev(), sb);
	EXPECT_EQ(runs, 1);
	fs->on_frozen(nullptr);
}

TEST_F(FileSystem, freezing_a_device_without_file_system_gives_none)
{
	struct block_device *p2 = d.open(2);
	EXPECT_EQ(freeze_bdev(p2), nullptr);
	thaw(p2, nullptr);
	// The thaw of a freeze that found nothing still releases the device.
	std::atomic<bool> again{false};
	struct task_struct *t = emu::task_start("freezer", [&] {
		EXPECT_EQ(freeze_bdev(p2), nullptr);
		thaw(p2, nullptr);
		again = true;
	});
	emu::task_join(t);
	EXPECT_TRUE(again);
	d.close(p2);
}

#if EMU_FREEZE_NESTS
TEST_F(FileSystem, freezes_nest_until_last_thaw)
{
	struct block_device *p1 = fs->bdev();
	struct super_block *first = freeze_bdev(p1);
	struct super_block *second = freeze_bdev(p1);
	ASSERT_EQ(first, fs->sb());
	EXPECT_EQ(second, fs->sb());
	EXPECT_EQ(thaw_bdev(p1, second), 0);
	std::atomic<bool> written{false};
	struct task_struct *fs_writer = emu::task_start("fswriter", [&] {
		auto data = block_of(1);
		EXPECT_EQ(fs->write(4, data.data()), 0);
		written = true;
	});
	ASSERT_TRUE(blocktest::wait_sleeping(fs_writer));
	EXPECT_TRUE(blocktest::stays_asleep(fs_writer));
	EXPECT_FALSE(written);
	EXPECT_EQ(thaw_bdev(p1, first), 0);
	emu::task_join(fs_writer);
	EXPECT_TRUE(written);
	EXPECT_EQ(thaw_bdev(p1, nullptr), -EINVAL);
}

TEST_F(FileSystem, refused_freeze_gives_error_pointer_and_holds_nothing)
{
	fs->refuse_next_freeze(-EBUSY);
	struct super_block *sb = freeze_bdev(fs->bdev());
	ASSERT_TRUE(IS_ERR(sb));
	EXPECT_EQ(PTR_ERR(sb), -EBUSY);
	auto data = block_of(2);
	EXPECT_EQ(fs->write(5, data.data()), 0);
	EXPECT_EQ(thaw_bdev(fs->bdev(), nullptr), -EINVAL);
	sb = freeze_bdev(fs->bdev());
	EXPECT_EQ(sb, fs->sb());
	EXPECT_EQ(thaw_bdev(fs->bdev(), sb), 0);
}
#else
TEST_F(FileSystem, second_freeze_waits_for_first_thaw)
{
	struct block_device *p1 = fs->bdev();
	struct super_block *first = freeze_bdev(p1);
	ASSERT_EQ(first, fs->sb());
	std::atomic<struct super_block *> second{nullptr};
	struct task_struct *freezer = emu::task_start("freezer", [&] {
		second = freeze_bdev(p1);
		thaw_bdev(p1, second);
	});
	ASSERT_TRUE(blocktest::wait_sleeping(freezer));
	EXPECT_TRUE(blocktest::stays_asleep(freezer));
	EXPECT_EQ(second, nullptr);
	thaw_bdev(p1, first);
	emu::task_join(freezer);
	EXPECT_EQ(second, fs->sb());
}
#endif

}  // namespace
