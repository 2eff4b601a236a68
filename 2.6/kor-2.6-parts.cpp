/*
 * kor-2.6-parts.cpp - the driver's own copy of the partitions of the disks
 * it serves, for releases whose partition re-read frees the old records at
 * once (up to 2.6.27). The request path cannot walk those records: only the
 * holder of the whole disk's open lock may, and a task submitting I/O may
 * hold that very lock while it re-reads the table through the hooked queue.
 *
 * The copy is taken when a device's geometry is read for a session
 * (getDiskInfo), from a mounted partition: while its file system is
 * mounted the partition is open, and the kernel refuses to re-read the
 * table of a disk with an open partition, so the records hold still while
 * they are copied. A session computes its block numbers from the geometry
 * it read at the same moment, so the copy and the session agree. A whole
 * disk gives no copy: its table may be re-read under it. The copy tells
 * the hold which partition a bio starts in; the automap matches sessions
 * by their own geometry and needs none.
 */
#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "korlib.h"

/* One partition as copied; nrSects 0: no partition of that number. */
typedef struct _KorPartition {
	sector_t start;
	sector_t nrSects;
} KorPartition;

/* One disk's partitions as copied, shared by the DiskInfo records of its
 * devices. */
struct _PartitionCopy {
	struct _PartitionCopy *next;	/* guarded by partitionCopiesLock */
	struct gendisk *disk;
	int users;			/* DiskInfo records holding it; guarded by partitionCopiesLock */
	int minors;			/* entries of part; replaced with it */
	KorPartition *part;		/* part[p] for p from 1; replaced under partitionCopiesLock */
};

/* Taken by nothing that sleeps or submits I/O while holding it. */
static PartitionCopy *partitionCopies;
static DEFINE_SPINLOCK(partitionCopiesLock);

/*
 * Copies the partitions of the disk of bdev, a mounted partition, and
 * leaves the disk's copy in *copyp with a reference for the caller (none
 * for a whole disk): 0, or -ENOMEM, which changes nothing (the disk keeps
 * an older copy, if any). Called with the device's super block held, so
 * the partition stays open and the table cannot be re-read meanwhile. May
 * sleep.
 */
int korCopyPartitions(struct block_device *bdev, PartitionCopy **copyp)
{
	struct gendisk *disk = bdev->bd_disk;
	PartitionCopy *copy = NULL, *fresh;
	KorPartition *part, *old;
	unsigned long flags;
	int p, ret = 0;

	*copyp = NULL;
	if (!disk || bdev->bd_contains == bdev)
		return 0;
	/* kmalloc and memset: kzalloc arrived only with 2.6.14. */
	fresh = (PartitionCopy *)kmalloc(sizeof(*fresh), GFP_KERNEL);
	part = (KorPartition *)kmalloc(disk->minors * sizeof(*part), GFP_KERNEL);
	if (!fresh || !part) {
		printk("<4>%s: no memory for the partitions of %s\n", __func__, disk->disk_name);
		ret = -ENOMEM;
		goto out_free;
	}
	memset(fresh, 0, sizeof(*fresh));
	memset(part, 0, disk->minors * sizeof(*part));
	for (p = 1; p < disk->minors; p++) {
		struct hd_struct *hd = korDiskPartition(disk, p);

		if (hd) {
			part[p].start = hd->start_sect;
			part[p].nrSects = hd->nr_sects;
		}
	}
	spin_lock_irqsave(&partitionCopiesLock, flags);
	for (copy = partitionCopies; copy && copy->disk != disk; copy = copy->next)
		;
	if (!copy) {
		copy = fresh;
		fresh = NULL;
		copy->disk = disk;
		copy->next = partitionCopies;
		partitionCopies = copy;
	}
	/* A disk record freed and made anew at the same address keeps the
	 * old copy's entry: its size goes with its records. */
	old = copy->part;
	copy->part = part;
	copy->minors = disk->minors;
	part = old;
	copy->users++;
	spin_unlock_irqrestore(&partitionCopiesLock, flags);
	*copyp = copy;
out_free:
	kfree(part);
	kfree(fresh);
	return ret;
}

/* Another DiskInfo record shares copy (none: nothing). */
void korGetPartitionCopy(PartitionCopy *copy)
{
	unsigned long flags;

	if (!copy)
		return;
	spin_lock_irqsave(&partitionCopiesLock, flags);
	copy->users++;
	spin_unlock_irqrestore(&partitionCopiesLock, flags);
}

/* A DiskInfo record lets go of copy; the last one frees it. */
void korPutPartitionCopy(PartitionCopy *copy)
{
	PartitionCopy **pp;
	unsigned long flags;

	if (!copy)
		return;
	spin_lock_irqsave(&partitionCopiesLock, flags);
	if (--copy->users) {
		spin_unlock_irqrestore(&partitionCopiesLock, flags);
		return;
	}
	for (pp = &partitionCopies; *pp != copy; pp = &(*pp)->next)
		;
	*pp = copy->next;
	spin_unlock_irqrestore(&partitionCopiesLock, flags);
	kfree(copy->part);
	kfree(copy);
}

/*
 * The first copied partition of disk that holds sector, or 0 (none, or no
 * copy of the disk). Runs in the request path: never sleeps, and takes
 * only partitionCopiesLock.
 */
int korCopiedPartition(struct gendisk *disk, sector_t sector)
{
	PartitionCopy *copy;
	unsigned long flags;
	int p, found = 0;

	spin_lock_irqsave(&partitionCopiesLock, flags);
	for (copy = partitionCopies; copy && copy->disk != disk; copy = copy->next)
		;
	for (p = 1; copy && p < copy->minors; p++) {
		KorPartition *part = &copy->part[p];

		if (part->nrSects && part->start <= sector && sector < part->start + part->nrSects) {
			found = p;
			break;
		}
	}
	spin_unlock_irqrestore(&partitionCopiesLock, flags);
	return found;
}
