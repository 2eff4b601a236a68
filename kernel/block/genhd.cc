// Disks and their partitions. A partition table is read from sector 0
// through the disk's own queue, by the task that holds the whole disk's
// open lock, as the kernel does at the first open and at a re-read.
// Published partition records are never changed. Up to 2.6.27 a re-read
// frees the records it replaces at once, as those releases do, so a
// reader walking them without a lock may meet freed memory; from 2.6.28
// they are RCU-protected, and the replaced ones are kept while the disk
// lives (a grace period that never ends early).
#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "emu/block.h"
#include "emu/emu.h"
#include "linux/blkdev.h"
#include "linux/completion.h"
#include "linux/errno.h"
#include "linux/highmem.h"
#include "linux/rcupdate.h"
#include "linux/sched.h"
#include "linux/slab.h"

#include "block/internal.h"
#include "host/book_lock.h"

namespace {

// What the emulation keeps of a disk beside the kernel's record.
struct disk_extra {
	struct gendisk *disk;
	bool added;
	std::vector<void *> retired;	// replaced records, freed with the disk
};

emu::book_lock disks_lock;
std::vector<disk_extra> disks;
// Extended device numbers: minor n of major 259 is partition
// ext_devts[n].second of disk ext_devts[n].first. Guarded by disks_lock.
constexpr int ext_major = 259;
std::vector<std::pair<struct gendisk *, int>> ext_devts;
// A record put_disk kept for the next alloc_disk (see
// emu::reuse_next_disk_record). Guarded by disks_lock.
bool keep_next_record;
struct gendisk *kept_record;

#if EMU_EXT_DEVT
// The extended minor of the partition, given one when it has none. Called
// with disks_lock held.
int ext_minor(struct gendisk *disk, int partno)
{
	for (size_t n = 0; n < ext_devts.size(); n++)
		if (ext_devts[n] == std::make_pair(disk, partno))
			return static_cast<int>(n);
	ext_devts.emplace_back(disk, partno);
	return static_cast<int>(ext_devts.size() - 1);
}
#endif

disk_extra *extra_of(struct gendisk *disk)
{
	for (auto &d : disks)
		if (d.disk == disk)
			return &d;
	return nullptr;
}

// From 2.6.28: a replaced record waits for the disk's end, a grace period
// no RCU reader outlives.
[[maybe_unused]] void retire(struct gendisk *disk, void *record)
{
	if (!record)
		return;
	std::lock_guard<emu::book_lock> l(disks_lock);
	extra_of(disk)->retired.push_back(record);
}

const char table_magic[8] = {'E', 'M', 'U', 'P', 'A', 'R', 'T', 'S'};

uint64_t get_le64(const unsigned char *p)
{
	uint64_t v = 0;
	for (int i = 7; i >= 0; i--)
		v = v << 8 | p[i];
	return v;
}

void put_le64(unsigned char *p, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Publishes the partitions of table (none: no partitions), retiring the
// records they replace. Called with the whole disk's open lock held.
void publish_partitions(struct gendisk *disk, const std::vector<emu::partition_entry> &table)
{
#if EMU_EXT_DEVT
	int slots = static_cast<int>(table.size());
#else
	int slots = std::min<int>(disk->minors - 1, static_cast<int>(table.size()));
#endif
	std::vector<struct hd_struct *> fresh(slots + 1, nullptr);
	for (int p = 1; p <= slots; p++) {
		const auto &e = table[p - 1];
		if (!e.length)
			continue;
		auto *part = static_cast<struct hd_struct *>(kzalloc(sizeof(struct hd_struct), GFP_KERNEL));
		if (!part) {
			printk(KERN_WARNING "%s: no memory for partition %d\n", disk->disk_name, p);
			continue;
		}
		part->start_sect = e.start;
		part->nr_sects = e.length;
		part->partno = p;
		fresh[p] = part;
#if EMU_EXT_DEVT
		if (p >= disk->minors) {
			std::lock_guard<emu::book_lock> l(disks_lock);
			ext_minor(disk, p);
		}
#endif
	}
#if EMU_PARTITION_TABLE
	int len = 1;
	for (int p = 1; p <= slots; p++)
		if (fresh[p])
			len = p + 1;
	auto *tbl = static_cast<struct disk_part_tbl *>(
		kzalloc(sizeof(struct disk_part_tbl) + len * sizeof(struct hd_struct *), GFP_KERNEL));
	if (!tbl) {
		printk(KERN_WARNING "%s: no memory for the partition table\n", disk->disk_name);
		for (auto *part : fresh)
			kfree(part);
		return;
	}
	tbl->len = len;
	tbl->part[0] = &disk->part0;
	for (int p = 1; p < len; p++)
		tbl->part[p] = fresh[p];
	struct disk_part_tbl *old = disk->part_tbl;
	rcu_assign_pointer(disk->part_tbl, tbl);
	retire(disk, old);
	for (int p = 1; old && p < old->len; p++)
		retire(disk, old->part[p]);
#else
	for (int p = 1; p < disk->minors; p++) {
		struct hd_struct *old = disk->part[p - 1];
		disk->part[p - 1] = p <= slots ? fresh[p] : nullptr;
		kfree(old);
	}
#endif
}

#if EMU_BIO_PARTIAL_COMPLETION
int table_read_done(struct bio *bio, unsigned int, int)
{
	if (bio->bi_size)
		return 1;
	complete(static_cast<struct completion *>(bio->bi_private));
	return 0;
}
#else
void table_read_done(struct bio *bio, int) { complete(static_cast<struct completion *>(bio->bi_private)); }
#endif

// Reads sector 0 of the open whole disk through the block layer; false
// when the read fails.
bool read_table_sector(struct block_device *bdev, unsigned char *out)
{
	struct page *page = alloc_page(GFP_KERNEL);
	struct bio *bio = page ? bio_alloc(GFP_KERNEL, 1) : nullptr;
	bool ok = false;
	if (!bio)
		goto out_free_page;
	{
		struct completion done;
		init_completion(&done);
		bio->bi_bdev = bdev;
		bio->bi_sector = 0;
		bio_add_page(bio, page, 512, 0);
		bio->bi_private = &done;
		bio->bi_end_io = table_read_done;
		bio_get(bio);
		submit_bio(READ, bio);
		wait_for_completion(&done);
		ok = bio_flagged(bio, BIO_UPTODATE);
		if (ok) {
			std::memcpy(out, kmap(page), 512);
			kunmap(page);
		}
		bio_put(bio);
		bio_put(bio);
	}
out_free_page:
	if (page)
		__free_page(page);
	return ok;
}

std::vector<emu::partition_entry> parse_table(const unsigned char *sector)
{
	std::vector<emu::partition_entry> table;
	if (std::memcmp(sector, table_magic, sizeof(table_magic)) != 0)
		return table;
	uint32_t count = sector[8] | sector[9] << 8 | sector[10] << 16 | (uint32_t)sector[11] << 24;
	count = std::min<uint32_t>(count, emu::max_partition_entries);
	for (uint32_t i = 0; i < count; i++) {
		const unsigned char *e = sector + 16 + 16 * i;
		table.push_back({get_le64(e), get_le64(e + 8)});
	}
	return table;
}

}  // namespace

struct gendisk *alloc_disk(int minors)
{
	if (minors < 1)
		return nullptr;
	struct gendisk *disk;
	{
		std::lock_guard<emu::book_lock> l(disks_lock);
		disk = std::exchange(kept_record, nullptr);
	}
	if (disk)
		std::memset(disk, 0, sizeof(*disk));
	else
		disk = static_cast<struct gendisk *>(kzalloc(sizeof(struct gendisk), GFP_KERNEL));
	if (!disk)
		return nullptr;
	disk->minors = minors;
#if EMU_PARTITION_TABLE
	disk->part_tbl = static_cast<struct disk_part_tbl *>(
		kzalloc(sizeof(struct disk_part_tbl) + sizeof(struct hd_struct *), GFP_KERNEL));
	if (!disk->part_tbl) {
		kfree(disk);
		return nullptr;
	}
	disk->part_tbl->len = 1;
	disk->part_tbl->part[0] = &disk->part0;
#else
	if (minors > 1) {
		disk->part = static_cast<struct hd_struct **>(kzalloc((minors - 1) * sizeof(struct hd_struct *), GFP_KERNEL));
		if (!disk->part) {
			kfree(disk);
			return nullptr;
		}
	}
#endif
	std::lock_guard<emu::book_lock> l(disks_lock);
	disks.push_back({disk, false, {}});
	return disk;
}

void add_disk(struct gendisk *disk)
{
	{
		std::lock_guard<emu::book_lock> l(disks_lock);
		extra_of(disk)->added = true;
	}
	struct block_device *whole = bdget(MKDEV(disk->major, disk->first_minor));
	if (!whole)
		return;
	whole->bd_invalidated = disk->minors > 1;
	if (emu::blkdev_open(whole) == 0)
		emu::blkdev_close(whole);
	bdput(whole);
}

void del_gendisk(struct gendisk *disk)
{
	if (emu_disk_open_devices(disk))
		emu::report_bug("del_gendisk of %s while devices of it are open", disk->disk_name);
	{
		std::lock_guard<emu::book_lock> l(disks_lock);
		extra_of(disk)->added = false;
	}
	publish_partitions(disk, {});
}

void put_disk(struct gendisk *disk)
{
	if (!disk)
		return;
	std::vector<void *> retired;
	bool keep;
	{
		std::lock_guard<emu::book_lock> l(disks_lock);
		disk_extra *d = extra_of(disk);
		retired.swap(d->retired);
		for (auto &e : ext_devts)
			if (e.first == disk)
				e = {nullptr, 0};
		disks.erase(disks.begin() + (d - disks.data()));
		keep = std::exchange(keep_next_record, false) && !kept_record;
	}
	for (void *r : retired)
		kfree(r);
#if EMU_PARTITION_TABLE
	for (int p = 1; p < disk->part_tbl->len; p++)
		kfree(disk->part_tbl->part[p]);
	kfree(disk->part_tbl);
#else
	for (int p = 1; p < disk->minors; p++)
		kfree(disk->part[p - 1]);
	kfree(disk->part);
#endif
	if (keep) {
		std::lock_guard<emu::book_lock> l(disks_lock);
		kept_record = disk;
		return;
	}
	kfree(disk);
}

int rescan_partitions(struct gendisk *disk, struct block_device *bdev)
{
	if (bdev->bd_part_count)
		return -EBUSY;
	bdev->bd_invalidated = 0;
	publish_partitions(disk, {});
	auto *sector = static_cast<unsigned char *>(kmalloc(512, GFP_KERNEL));
	if (!sector)
		return -ENOMEM;
	if (read_table_sector(bdev, sector))
		publish_partitions(disk, parse_table(sector));
	else
		printk(KERN_WARNING " %s: unable to read partition table\n", disk->disk_name);
	kfree(sector);
	return 0;
}

struct gendisk *emu_get_gendisk(dev_t dev, int *partno)
{
	std::lock_guard<emu::book_lock> l(disks_lock);
	if ((int)MAJOR(dev) == ext_major) {
		if (MINOR(dev) >= ext_devts.size() || !ext_devts[MINOR(dev)].first)
			return nullptr;
		auto [disk, p] = ext_devts[MINOR(dev)];
		if (!extra_of(disk)->added)
			return nullptr;
		*partno = p;
		return disk;
	}
	for (auto &d : disks) {
		struct gendisk *disk = d.disk;
		if (!d.added || (int)MAJOR(dev) != disk->major)
			continue;
		int minor = MINOR(dev);
		if (minor >= disk->first_minor && minor < disk->first_minor + disk->minors) {
			*partno = minor - disk->first_minor;
			return disk;
		}
	}
	return nullptr;
}

struct hd_struct *emu_disk_partition(struct gendisk *disk, int partno)
{
#if EMU_PARTITION_TABLE
	struct disk_part_tbl *tbl = rcu_dereference(disk->part_tbl);
	return partno < tbl->len ? rcu_dereference(tbl->part[partno]) : nullptr;
#else
	if (partno == 0 || partno >= disk->minors)
		return nullptr;
	return rcu_dereference(disk->part[partno - 1]);
#endif
}

namespace emu {

void reuse_next_disk_record()
{
	std::lock_guard<emu::book_lock> l(disks_lock);
	keep_next_record = true;
}

uint32_t partition_dev(struct gendisk *disk, int partno)
{
	if (!EMU_EXT_DEVT || partno < disk->minors)
		return MKDEV(disk->major, disk->first_minor + partno);
	std::lock_guard<emu::book_lock> l(disks_lock);
	for (size_t n = 0; n < ext_devts.size(); n++)
		if (ext_devts[n] == std::make_pair(disk, partno))
			return MKDEV(ext_major, n);
	return 0;
}

std::vector<uint8_t> partition_table_sector(const std::vector<partition_entry> &parts)
{
	std::vector<uint8_t> sector(512, 0);
	size_t count = std::min(parts.size(), max_partition_entries);
	std::memcpy(sector.data(), table_magic, sizeof(table_magic));
	for (int i = 0; i < 4; i++)
		sector[8 + i] = static_cast<uint8_t>(count >> (8 * i));
	for (size_t i = 0; i < count; i++) {
		put_le64(&sector[16 + 16 * i], parts[i].start);
		put_le64(&sector[24 + 16 * i], parts[i].length);
	}
	return sector;
}

}  // namespace emu
