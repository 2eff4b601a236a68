// What the block layer's sources and the block-device code share.
#ifndef EMU_BLOCK_INTERNAL_H
#define EMU_BLOCK_INTERNAL_H
#include "linux/blkdev.h"

// Fails the whole of what is left of the bio with -EIO.
void emu_bio_io_error(struct bio *bio);
// The disk that has dev among its minors, and the partition number of dev
// there; none when no added disk has it.
struct gendisk *emu_get_gendisk(dev_t dev, int *partno);
// The published record of partition partno (0: the whole disk, from
// 2.6.28), none when there is none.
struct hd_struct *emu_disk_partition(struct gendisk *disk, int partno);
// Open devices of the disk.
int emu_disk_open_devices(struct gendisk *disk);
// The device's size in sectors; it must be open.
sector_t emu_bdev_sectors(struct block_device *bdev);
// Takes and releases the device's open lock (bd_sem or bd_mutex).
void emu_bd_lock(struct block_device *bdev);
int emu_bd_trylock(struct block_device *bdev);
void emu_bd_unlock(struct block_device *bdev);
#endif
