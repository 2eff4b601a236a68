// Partitions as each release lays them out (the array up to 2.6.27, the
// table with the whole disk as entry 0 after), block devices valid while
// open, and the re-read of a partition table: through the disk's queue,
// by the task holding the whole disk's open lock.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/world.h"

#include "emu/ledger.h"

// Kernel headers last: their macros must not meet the standard library.
#include "tests/kernel/block_util.h"

namespace {

using blocktest::queue_hook;

// Partition 2 is a hole.
const std::vector<emu::partition_entry> layout = {{63, 801}, {0, 0}, {2048, 1000}};

class BlockPartition : public blocktest::block_test {};

struct hd_struct *partition_record(struct gendisk *disk, int p)
{
#if EMU_PARTITION_TABLE
	struct disk_part_tbl *tbl = disk->part_tbl;
	return p < tbl->len ? tbl->part[p] : nullptr;
#else
	return disk->part[p - 1];
#endif
}

TEST_F(BlockPartition, records_follow_release_layout)
{
	testbed::disk d({.minors = 8, .sectors = 8192, .partitions = layout});
	struct gendisk *disk = d.gendisk();
	EXPECT_EQ(get_capacity(disk), 8192u);
	for (int p = 1; p < disk->minors; p++) {
		struct hd_struct *part = partition_record(disk, p);
		bool present = p == 1 || p == 3;
		ASSERT_EQ(part != nullptr, present) << "partition " << p;
		if (present) {
			EXPECT_EQ(part->start_sect, layout[p - 1].start);
			EXPECT_EQ(part->nr_sects, layout[p - 1].length);
			EXPECT_EQ(part->partno, p);
		}
	}
#if EMU_PARTITION_TABLE
	EXPECT_EQ(disk->part_tbl->len, 4);
	EXPECT_EQ(disk->part_tbl->part[0], &disk->part0);
	EXPECT_EQ(disk->part0.start_sect, 0u);
	EXPECT_EQ(disk->part0.nr_sects, 8192u);
#endif

	struct block_device *whole = d.open(0);
	struct block_device *p1 = d.open(1);
	struct block_device *p3 = d.open(3);
	EXPECT_EQ(d.open(2), nullptr) << "a hole has no device";
	EXPECT_EQ(whole->bd_contains, whole);
	EXPECT_EQ(p1->bd_contains, whole);
	EXPECT_EQ(p1->bd_disk, disk);
	EXPECT_EQ(p1->bd_part, partition_record(disk, 1));
#if EMU_PARTITION_TABLE
	EXPECT_EQ(whole->bd_part, &disk->part0);
#else
	EXPECT_EQ(whole->bd_part, nullptr);
#endif
	EXPECT_EQ(get_start_sect(whole), 0u);
	EXPECT_EQ(get_start_sect(p1), 63u);
	EXPECT_EQ(get_start_sect(p3), 2048u);
	EXPECT_EQ(bdev_get_queue(p3), d.queue());
	EXPECT_EQ(whole->bd_part_count, 2u);

	// bdget gives the one device of a number.
	struct block_device *again = bdget(d.dev(1));
	EXPECT_EQ(again, p1);
	bdput(again);

	// Valid while open: the last close clears them.
	struct block_device *held = bdget(d.dev(3));
	d.close(p3);
	EXPECT_EQ(held->bd_disk, nullptr);
	EXPECT_EQ(held->bd_part, nullptr);
	EXPECT_EQ(held->bd_contains, nullptr);
	bdput(held);
	d.close(p1);
	EXPECT_EQ(whole->bd_part_count, 0u);
	d.close(whole);
}

// The kernel reads the table through the queue as it is hooked now, and
// holds the whole disk's bd_mutex (bd_sem up to 2.6.15) all the while: a
// queue function taking that lock would deadlock.
TEST_F(BlockPartition, reread_goes_through_hooked_queue_holding_open_lock)
{
	testbed::disk d({.minors = 8, .sectors = 8192, .partitions = layout});
	struct block_device *whole = d.open(0);
	int table_reads = 0;
	bool lock_held_by_reader = false;
	{
		queue_hook hook(d.queue(), [&](struct request_queue *q, struct bio *bio) {
			if (bio->bi_sector == 0 && bio_data_dir(bio) == READ) {
				table_reads++;
#if EMU_BD_SEM
				lock_held_by_reader = down_trylock(&whole->bd_sem) != 0;
				if (!lock_held_by_reader)
					up(&whole->bd_sem);
#else
				lock_held_by_reader = whole->bd_mutex.__owner == current;
#endif
			}
			return queue_hook::pass(q, bio);
		});
		EXPECT_EQ(d.repartition({{100, 50}, {200, 300}}), 0);
	}
	EXPECT_EQ(table_reads, 1);
	EXPECT_TRUE(lock_held_by_reader);
	struct hd_struct *p1 = partition_record(d.gendisk(), 1);
	struct hd_struct *p2 = partition_record(d.gendisk(), 2);
	ASSERT_NE(p1, nullptr);
	ASSERT_NE(p2, nullptr);
	EXPECT_EQ(p1->start_sect, 100u);
	EXPECT_EQ(p2->nr_sects, 300u);
	EXPECT_EQ(partition_record(d.gendisk(), 3), nullptr);
	d.close(whole);
}

TEST_F(BlockPartition, reread_refused_while_partition_open)
{
	testbed::disk d({.minors = 8, .sectors = 8192, .partitions = layout});
	struct block_device *p1 = d.open(1);
	struct hd_struct *before = p1->bd_part;
	EXPECT_EQ(d.repartition({{100, 50}}), -EBUSY);
	EXPECT_EQ(partition_record(d.gendisk(), 1), before);
	EXPECT_EQ(before->start_sect, 63u);
	d.close(p1);
	EXPECT_EQ(d.repartition({{100, 50}}), 0);
	EXPECT_EQ(partition_record(d.gendisk(), 1)->start_sect, 100u);
}

// From 2.6.28 a reader under rcu_read_lock that fetched a record before
// the re-read still reads the old values; up to 2.6.27 the re-read frees
// it at once, poisoned, as those releases do.
TEST_F(BlockPartition, replaced_records_outlive_a_reread_only_under_rcu)
{
	testbed::disk d({.minors = 8, .sectors = 8192, .partitions = layout});
	struct hd_struct *old = partition_record(d.gendisk(), 3);
	ASSERT_EQ(d.repartition({{10, 20}}), 0);
#if EMU_PARTITION_TABLE
	EXPECT_EQ(old->start_sect, 2048u);
	EXPECT_EQ(old->nr_sects, 1000u);
#else
	EXPECT_TRUE(emu::freed_memory_poisoned(old, sizeof(*old)));
#endif
}

}  // namespace

namespace {

// From 2.6.28 partitions beyond the disk's minors exist with extended
// device numbers (major 259); before, they are not made at all.
TEST_F(BlockPartition, partitions_beyond_the_minors_get_extended_numbers)
{
	testbed::disk d({.minors = 4, .sectors = 8192,
			 .partitions = {{64, 100}, {200, 100}, {400, 100}, {600, 100}, {800, 100}}});
	EXPECT_EQ(d.dev(3), MKDEV(8, 3));
	struct block_device *p5 = d.open(5);
#if EMU_EXT_DEVT
	EXPECT_EQ(MAJOR(d.dev(4)), 259u);
	EXPECT_EQ(MAJOR(d.dev(5)), 259u);
	EXPECT_NE(d.dev(4), d.dev(5));
	ASSERT_NE(p5, nullptr);
	EXPECT_EQ(p5->bd_disk, d.gendisk());
	EXPECT_EQ(p5->bd_part->start_sect, 800u);
	EXPECT_EQ(p5->bd_part->partno, 5);
	d.close(p5);
#else
	EXPECT_EQ(p5, nullptr);
	EXPECT_EQ(d.dev(4), MKDEV(8, 4));
#endif
}

// Asked for, a disk made after one is gone gets its record at the same
// address, and nothing of the old disk stays in it: its own minors and
// partitions. Otherwise a freed record is never handed out again at once.
TEST_F(BlockPartition, a_disk_made_anew_may_get_the_record_of_one_gone)
{
	auto first = std::make_unique<testbed::disk>(testbed::disk_options{.minors = 16, .sectors = 8192, .partitions = layout});
	struct gendisk *old = first->gendisk();
	first.reset();
	testbed::disk other({.name = "sdb", .first_minor = 16, .sectors = 8192});
	EXPECT_NE(other.gendisk(), old);

	first = std::make_unique<testbed::disk>(testbed::disk_options{.minors = 16, .sectors = 8192, .partitions = layout});
	old = first->gendisk();
	emu::reuse_next_disk_record();
	first.reset();
	testbed::disk again({.minors = 4, .sectors = 4096, .partitions = {{100, 200}}});
	struct gendisk *disk = again.gendisk();
	ASSERT_EQ(disk, old);
	EXPECT_EQ(disk->minors, 4);
	EXPECT_EQ(get_capacity(disk), 4096u);
	ASSERT_NE(partition_record(disk, 1), nullptr);
	EXPECT_EQ(partition_record(disk, 1)->start_sect, 100u);
	for (int p = 2; p < disk->minors; p++)
		EXPECT_EQ(partition_record(disk, p), nullptr) << "partition " << p;
}

}  // namespace
