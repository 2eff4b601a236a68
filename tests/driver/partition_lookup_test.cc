// The request path's partition lookup on releases whose re-read frees the
// partition records at once (up to 2.6.27): it answers from the copy the
// driver took when a session read its device, never from the kernel's
// records, which a re-read may free under it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/block.h"
#include "emu/emu.h"
#include "emu/ledger.h"
#include "tests/driver/disk_fixture.h"

#include "linux/genhd.h"
#include "linux/mm.h"
#include "linux/vmalloc.h"

namespace {

class PartitionLookup : public DiskWorldTest {
protected:
	void SetUp() override
	{
#if EMU_PARTITION_TABLE
		GTEST_SKIP() << "from 2.6.28 the lookup walks the RCU-protected table";
#endif
		DiskWorldTest::SetUp();
	}
	struct lookup {
		uint64_t sector;
		int minor;
	};
	template <size_t N> void expect_minors(struct block_device *whole, const lookup (&cases)[N])
	{
		for (const lookup &c : cases)
			EXPECT_EQ(probe_BIOToMinor(whole, c.sector, 512), c.minor) << "sector " << c.sector;
	}
};

#if !EMU_PARTITION_TABLE
// A lookup that raced a re-read would hold records the re-read freed:
// planted here as freed memory, which the lookup must never read.
TEST_F(PartitionLookup, never_reads_the_kernels_partition_records)
{
	auto &d = add_disk({.sectors = 8192, .partitions = {{64, 800}, {1000, 800}}});
	mount(d.dev(1), 4096);
	backup_of(d.dev(1), 100);
	struct block_device *whole = open(d, 0);
	struct gendisk *disk = d.gendisk();

	void *freed = vmalloc(PAGE_SIZE);
	vfree(freed);
	std::vector<struct hd_struct *> kept(disk->part, disk->part + disk->minors - 1);
	for (int p = 0; p < disk->minors - 1; p++)
		disk->part[p] = static_cast<struct hd_struct *>(freed);
	const lookup cases[] = {{0, 0}, {64, 1}, {863, 1}, {864, 0}, {1000, 2}, {1799, 2}, {1800, 0}};
	expect_minors(whole, cases);
	for (int p = 0; p < disk->minors - 1; p++)
		disk->part[p] = kept[p];
	EXPECT_TRUE(emu::freed_memory_poisoned(freed, PAGE_SIZE)) << "the freed records were written";
}

// Partitions 1 and 3 only: the copy's hole at 2 (and the unused numbers
// after 3) read as no partition for every sector, also for one where a
// record left as fresh memory would claim to start.
TEST_F(PartitionLookup, hole_in_the_partition_numbers_is_no_partition)
{
	auto &d = add_disk({.sectors = 8192, .partitions = {{64, 800}, {0, 0}, {2000, 100}}});
	mount(d.dev(1), 4096);
	backup_of(d.dev(1), 100);
	struct block_device *whole = open(d, 0);
	sector_t fresh;
	std::memset(&fresh, emu::kPoisonNew, sizeof(fresh));
	const lookup cases[] = {{0, 0},	   {64, 1},	      {863, 1},		 {1000, 0},
				{2000, 3}, {2099, 3},	      {2100, 0},	 {fresh, 0},
				{fresh + 1, 0}, {~sector_t(0) >> 1, 0}, {~sector_t(0) - 1, 0}};
	expect_minors(whole, cases);
}

// A re-read reaches the lookup with the next session that reads its
// device: until then the lookup keeps the geometry the sessions computed
// their blocks with. The copy goes with the last record holding it.
TEST_F(PartitionLookup, follows_a_reread_from_the_next_session_on)
{
	auto &d = add_disk({.sectors = 8192, .partitions = {{64, 800}, {1000, 800}}});
	size_t held = emu::ledger_count("korvel");
	auto &fs = mount(d.dev(1), 4096);
	void *before = backup_of(d.dev(1), 100);
	struct block_device *whole = open(d, 0);
	fs.unmount();
	ASSERT_EQ(d.repartition({{2000, 800}, {64, 900}}), 0);
	const lookup old_layout[] = {{64, 1}, {1000, 2}, {2000, 0}};
	expect_minors(whole, old_layout);

	mount(d.dev(1), 4096);
	void *after = backup_of(d.dev(1), 100);
	const lookup new_layout[] = {{64, 2}, {963, 2}, {1000, 0}, {2000, 1}, {2799, 1}};
	expect_minors(whole, new_layout);

	drop_backup(before);
	expect_minors(whole, new_layout);
	drop_backup(after);
	EXPECT_EQ(emu::ledger_count("korvel"), held) << "the copy outlived every record holding it";
}

// A session outlives its disk, and a disk made anew gets the same record
// with another number of minors: the next session's copy brings the new
// disk's count with its partitions, so the lookup neither misses the
// partitions above the old count nor reads past the new, shorter copy.
TEST_F(PartitionLookup, a_disk_record_made_anew_is_looked_up_with_its_own_minors)
{
	auto layout = [](int count) {
		std::vector<emu::partition_entry> parts;
		for (int p = 0; p < count; p++)
			parts.push_back({64 + 100 * uint64_t(p), 100});
		return parts;
	};
	struct Case {
		const char *what;
		int old_minors, old_parts, new_minors, new_parts;
	};
	const Case cases[] = {
		{"more minors", 16, 2, 32, 20},
		{"fewer minors", 32, 20, 4, 2},
	};
	int first_minor = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		testbed::disk_options opts = {.name = "sd" + std::string(1, char('a' + first_minor / 16)),
					      .first_minor = first_minor,
					      .minors = c.old_minors,
					      .sectors = 8192,
					      .partitions = layout(c.old_parts)};
		first_minor += 64;
		auto gone = std::make_unique<testbed::disk>(opts);
		struct gendisk *record = gone->gendisk();
		auto &fs = mount(gone->dev(1), 4096);
		void *outliving = backup_of(gone->dev(1), 25);
		fs.unmount();
		emu::reuse_next_disk_record();
		gone.reset();

		opts.minors = c.new_minors;
		opts.partitions = layout(c.new_parts);
		auto &d = add_disk(opts);
		ASSERT_EQ(d.gendisk(), record);
		mount(d.dev(1), 4096);
		void *b = backup_of(d.dev(1), 25);
		struct block_device *whole = open(d, 0);
		uint64_t top = 64 + 100 * uint64_t(c.new_parts - 1);
		const int m = opts.first_minor;
		const lookup cases[] = {{63, m},	     {64, m + 1},		 {163, m + 1},
					{164, m + 2},	     {top, m + c.new_parts},	 {top + 99, m + c.new_parts},
					{top + 100, m},	     {8191, m}};
		expect_minors(whole, cases);
		drop_backup(outliving);
		drop_backup(b);
	}
}
#endif

}  // namespace
