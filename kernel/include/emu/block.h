// The block layer and the file systems as the test world drives them:
// opening devices, re-reading partition tables, mounting, and the write
// gate of a file system. Host-side code only; the driver never includes
// this.
#ifndef EMU_BLOCK_H
#define EMU_BLOCK_H
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct bio;
struct block_device;
struct gendisk;
struct super_block;
struct super_operations;

namespace emu {

// Opens the device as an open of its device node does: the first open
// sets bd_disk, bd_part and bd_contains (and opens the whole disk for a
// partition). May sleep. 0, or -ENXIO when no disk or partition has the
// number.
int blkdev_open(struct block_device *bdev);
void blkdev_close(struct block_device *bdev);
// Re-reads the whole disk's partition table (BLKRRPART): takes the disk's
// open lock (-EBUSY when it is taken) and reads sector 0 through the
// disk's queue while holding it. -EBUSY while a partition is open, -EINVAL
// for a partition or a disk without partitions, -ENXIO without a disk.
int blkdev_reread_partitions(struct block_device *whole);

// The partition table in sector 0: "EMUPARTS", a 32-bit count at byte 8,
// then 16-byte entries from byte 16, entry p - 1 for partition p, each a
// 64-bit first sector and a 64-bit length (little endian). A length of 0
// is a hole.
struct partition_entry {
	uint64_t start;
	uint64_t length;
};
constexpr size_t max_partition_entries = 31;
// The device number of partition p of the disk: the disk's major and
// first_minor + p, or, for a partition beyond the disk's minors (from
// 2.6.28), an extended number of major 259 (0 while it has none).
uint32_t partition_dev(struct gendisk *disk, int partno);
std::vector<uint8_t> partition_table_sector(const std::vector<partition_entry> &parts);
// The next put_disk keeps its record and the next alloc_disk is given that
// record again, as a slab hands out the object freed last: a disk made
// anew at the address of one that is gone.
void reuse_next_disk_record();

// Mounts a file system of the given block size on the device (which it
// opens). Waits while the device is frozen. 0, -EBUSY when the device
// already carries one, -EINVAL for a block size that is not a power of two
// up to a page, -ENXIO when the device cannot be opened.
int mount_bdev(struct block_device *bdev, unsigned long blocksize, const struct super_operations *ops,
	       void *fs_info, struct super_block **out);
// Waits for every get_super holder (a freeze holds one until its thaw),
// writes the dirty data, and unmounts.
void umount(struct super_block *sb);

// A write through the file system: sb_start_write waits while it is frozen
// and counts the write until sb_end_write. A freeze closes this gate and
// writes the dirty data back without waiting for the writes already past
// it.
void sb_start_write(struct super_block *sb);
void sb_end_write(struct super_block *sb);
// Runs fn in the task that thaws the file system, once the writes the
// freeze held are let go and before thaw_bdev returns (none: nothing
// runs): a thaw that takes time, or one the test acts inside. Ends with
// the unmount.
void on_thawed(struct super_block *sb, std::function<void()> fn);

// Ends bytes of a bio that a request-based disk has finished, as the
// request layer does: bi_size and bi_sector move past them; before 2.6.24
// bi_end_io runs for every piece, from 2.6.24 once, with the last. A piece
// that leaves bytes outstanding then moves bi_idx, bv_offset and bv_len
// past the bytes done (and they stay moved). Runs in the completion context.
void end_bio_bytes(struct bio *bio, unsigned int bytes, int error);

// Several transfers of one direction through the block layer, one bio
// each, all submitted before the first wait (as writeback sends its
// pages), then waited for: 0 or the first error. The data travels in
// pages of allocation class gfp. May sleep.
struct io_piece {
	uint64_t sector;	// from the device's start
	void *data;
	size_t len;		// whole sectors, at most BIO_MAX_PAGES pages
};
int bdev_io_burst(int rw, struct block_device *bdev, const std::vector<io_piece> &pieces, unsigned int gfp);

// A buffered write through the device node: kept in the device's cache
// until sync_blockdev (so a freeze or fsync_bdev) writes it back. len is
// whole sectors; 0 or -EINVAL.
int bdev_write_buffered(struct block_device *bdev, uint64_t sector, const void *data, size_t len);
size_t bdev_dirty_sectors(struct block_device *bdev);

// What the block layer holds now.
size_t live_bios();
size_t live_buffer_heads();

}  // namespace emu
#endif
