#ifndef _EMU_LINUX_GENHD_H
#define _EMU_LINUX_GENHD_H
#include "linux/kernel.h"
#include "linux/release.h"
#include "linux/fs.h"

struct request_queue;

/*
 * One partition of a disk (from 2.6.28 also the whole disk, as partition
 * 0). A published record never changes: a new partition table replaces the
 * records. Up to 2.6.27 the replaced ones are freed at once, so only the
 * holder of the whole disk's open lock may walk them; from 2.6.28 they are
 * freed after an RCU grace period, so rcu_read_lock suffices.
 */
struct hd_struct {
	sector_t start_sect;
	sector_t nr_sects;
	int partno;
};

#if EMU_PARTITION_TABLE
/* Replaced as a whole when the partitions change; read it with
 * rcu_dereference. */
struct disk_part_tbl {
	int len;			/* entries in part[], the whole disk's included */
	struct hd_struct *part[];	/* part[0] is the whole disk; holes are none */
};
#endif

#define DISK_NAME_LEN 32

/* A disk and its partitions. Minor first_minor is the whole disk,
 * first_minor + p its partition p, for p below minors. */
struct gendisk {
	int major;
	int first_minor;
	int minors;			/* 1: the disk cannot be partitioned */
	char disk_name[DISK_NAME_LEN];
#if EMU_PARTITION_TABLE
	struct disk_part_tbl *part_tbl;
	struct hd_struct part0;		/* the whole disk; nr_sects is its capacity */
#else
	struct hd_struct **part;	/* minors - 1 slots: partition p is part[p - 1]; holes are none */
	sector_t capacity;
#endif
	struct request_queue *queue;
	void *private_data;
	int flags;
};

#if EMU_PARTITION_TABLE
static inline sector_t get_capacity(struct gendisk *disk) { return disk->part0.nr_sects; }
static inline void set_capacity(struct gendisk *disk, sector_t size) { disk->part0.nr_sects = size; }
/* Every open device has a partition record, the whole disk's starting at 0. */
static inline sector_t get_start_sect(struct block_device *bdev) { return bdev->bd_part->start_sect; }
#else
static inline sector_t get_capacity(struct gendisk *disk) { return disk->capacity; }
static inline void set_capacity(struct gendisk *disk, sector_t size) { disk->capacity = size; }
/* A whole disk has no partition record. */
static inline sector_t get_start_sect(struct block_device *bdev)
{
	return bdev->bd_contains == bdev ? 0 : bdev->bd_part->start_sect;
}
#endif

/* May sleep. A disk of minors minor numbers, with no capacity yet. */
__KERNEL_C struct gendisk *alloc_disk(int minors);
/* May sleep. Makes the disk known and reads its partition table through
 * its queue, as the first open of the whole disk does. */
__KERNEL_C void add_disk(struct gendisk *disk);
/* May sleep. Forgets the disk and its partitions. */
__KERNEL_C void del_gendisk(struct gendisk *disk);
__KERNEL_C void put_disk(struct gendisk *disk);
/* Reads the partition table anew through the disk's queue. Called with
 * the whole disk's block device open and its bd_mutex (bd_sem) held; -EBUSY
 * while a partition is open. */
__KERNEL_C int rescan_partitions(struct gendisk *disk, struct block_device *bdev);
#endif
