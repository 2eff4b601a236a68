/*
 * kor-2.6.cpp - the block-layer side of the driver.
 */
#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/kernel.h>
#include <linux/bio.h>
#include <linux/rcupdate.h>

#include "korlib.h"

void doModuleUnload(void)
{
	korUnload();
}

/* Hooks of the backup's start and close; nothing to do on 2.6. */
void allocateBRCache(Backup *b)
{
	(void)b;
}

void closeBRCache(Backup *b)
{
	(void)b;
}

/* ---- Disk geometry ---- */

/*
 * Describes the mounted file system on kdev: 0, 8 when the device carries
 * none, 3 for a block size the driver cannot serve. The caller hands a
 * zeroed DiskInfo (numBlocks and realMRF may be set) and releases the
 * block device reference left in bdev with closeDiskInfo, on failure too.
 * May sleep.
 */
int getDiskInfo(DiskInfo *diskInfo, dev_t kdev)
{
	struct super_block *sb;

	diskInfo->superBlock = NULL;
	diskInfo->kdev = kdev;
	diskInfo->bdev = bdget(kdev);
	sb = diskInfo->bdev ? get_super(diskInfo->bdev) : NULL;
	if (!sb) {
		printk("<3>%s: device major=%d minor=%d not found, getting super block failed\n", __func__, kdev >> 20,
		       kdev & 0xFFFFF);
		return 8;
	}
	diskInfo->blockSize = sb->s_blocksize;
	diskInfo->sectorsPerBlock = diskInfo->blockSize >> 9;
	/* Windows, cache records and reads work in whole blocks per page:
	 * a block larger than a page cannot be served either. */
	if (diskInfo->sectorsPerBlock == 0 || diskInfo->blockSize > 4096) {
		printk("<4>%s: device %x has bad block size %d\n", __func__, kdev, diskInfo->blockSize);
		drop_super(sb);
		return 3;
	}
	diskInfo->blocksPerPage = 4096 / (u32)diskInfo->blockSize;
	diskInfo->sectorsPerBlockShift = __builtin_ctz(diskInfo->sectorsPerBlock);
	diskInfo->partitionStart = get_start_sect(diskInfo->bdev);
	if (diskInfo->bdev->bd_part)
		diskInfo->partitionLen = diskInfo->bdev->bd_part->nr_sects;
	else if (diskInfo->bdev->bd_disk)
		diskInfo->partitionLen = get_capacity(diskInfo->bdev->bd_disk);
	else
		printk("<4>%s: can't detect device %x size.\n", __func__, kdev);
	diskInfo->partitionSizeKB = diskInfo->partitionLen >> 1;
	if (!KOR_PARTITIONS_RCU)
		diskInfo->partitions = korCopyPartitions(diskInfo->bdev);
	drop_super(sb);
	return 0;
}

/* Releases what a DiskInfo holds: a super block reference, the block
 * device reference and the partition copy getDiskInfo took. */
void closeDiskInfo(DiskInfo *diskInfo)
{
	korPutPartitionCopy(diskInfo->partitions);
	diskInfo->partitions = NULL;
	if (diskInfo->superBlock) {
		drop_super(diskInfo->superBlock);
		diskInfo->superBlock = NULL;
	}
	if (diskInfo->bdev) {
		bdput(diskInfo->bdev);
		diskInfo->bdev = NULL;
	}
}

struct request_queue *getRequestQueue(DiskInfo *diskInfo)
{
	return korGetRequestQueue(diskInfo->bdev);
}

/* The minor of the whole disk that holds kdev, or -1. */
int getDiskMinor(dev_t kdev)
{
	struct block_device *bdev = bdget(kdev);
	int minor;

	if (!bdev) {
		printk("<3>%s: Could not get block device for MAJOR=%d, MINOR=%d\n", __func__, kdev >> 20,
		       kdev & 0xFFFFF);
		return -1;
	}
	if (!bdev->bd_contains) {
		printk("<3>%s: Parent block device not valid for MAJOR=%d, MINOR=%d\n", __func__, kdev >> 20,
		       kdev & 0xFFFFF);
		bdput(bdev);
		return -1;
	}
	minor = bdev->bd_contains->bd_dev & 0xFFFFF;
	bdput(bdev);
	return minor;
}

/* ---- Request interception ---- */

/*
 * The partition that holds the bio's first sector, as its minor number, or
 * the disk's own. Runs in the request path: takes no lock an I/O submitter
 * may hold (the disk's bd_mutex is held while its table is re-read through
 * this very queue). Up to 2.6.27 it reads the driver's copy of the
 * partitions, since a re-read frees the kernel's records under a reader.
 */
s32 BIOToMinor(struct bio *bio)
{
	struct gendisk *gdisk = bio->bi_bdev->bd_disk;
	s32 bioMinor = gdisk->first_minor;
	int p;

	if (!KOR_PARTITIONS_RCU)
		return bioMinor + korCopiedPartition(gdisk, bio->bi_sector);
	rcu_read_lock();
	for (p = 1; p < gdisk->minors; p++) {
		struct hd_struct *part = korDiskPartition(gdisk, p);

		if (part && part->start_sect <= bio->bi_sector && bio->bi_sector < part->start_sect + part->nr_sects) {
			bioMinor = gdisk->first_minor + p;
			break;
		}
	}
	rcu_read_unlock();
	return bioMinor;
}

/* The blocks, partition-relative, from the bio's first to its last sector
 * bounded by the partition's end. startBN may exceed endBN: no block. */
void BIOToBlockNumbers(DiskInfo *diskInfo, struct bio *bio, u32 *startBN, u32 *endBN)
{
	u64 start = 0, end;

	if (bio->bi_sector >= diskInfo->partitionStart)
		start = bio->bi_sector - diskInfo->partitionStart;
	end = start + (bio->bi_size >> 9);
	if (end)
		end--;
	if (bio->bi_size & 0x1FF)
		end++;
	if (end >= diskInfo->partitionLen)
		end = diskInfo->partitionLen ? diskInfo->partitionLen - 1 : 0;
	*startBN = (u32)(start >> diskInfo->sectorsPerBlockShift);
	*endBN = (u32)(end >> diskInfo->sectorsPerBlockShift);
}

/*
 * Marks a write's blocks in the automap of its partition while that session
 * tracks. Runs in the submitting task; may sleep.
 */
void updateAM(struct bio *bio, s32 bioMinor)
{
	dev_t kdev = (bio->bi_bdev->bd_dev & ~0xFFFFFU) | (u32)bioMinor;
	AutoMapSession *ams;
	u32 startBN, endBN, i;

	if (!amListSlotValid(kdev))
		return;
	enterUsersGate(&amListUsers, &amListUsersLock);
	ams = *amListSlot(kdev);
	if (!ams) {
		leaveUsersGate(&amListUsers);
		return;
	}
	enterUsersGate(&ams->users, &ams->usersLock);
	leaveUsersGate(&amListUsers);

	BIOToBlockNumbers(&ams->diskInfo, bio, &startBN, &endBN);
	if (amsState(ams) == 1) {
		/* The range ends at endBN inclusive; i never wraps past it. */
		for (i = startBN; i <= endBN; i++) {
			int result = setBlock(&ams->map, i);

			if (result) {
				setAMSState(ams, 0);
				printk("<4>%s: device resize detected (block %d in size %d) in automap update, automap not in sync%s",
				       __func__, result, ams->map.size, "\n");
			}
			if (i == 0xFFFFFFFF)
				break;
		}
	}
	leaveUsersGate(&ams->users);
}

/*
 * The request function between backups: marks writes in the automap and
 * passes every bio on. Runs in the submitting task; may sleep.
 */
int korAMRF(struct request_queue *q, struct bio *bio)
{
	make_request_fn *realMRF;
	int ret;

	atomic_inc(&mrfCallers);
	if ((bio->bi_rw & 3) == 1)
		updateAM(bio, BIOToMinor(bio));
	realMRF = getRealMRF(q);
	if (!realMRF) {
		/* Cannot happen while every hook registers its queue first; the bio
		 * is failed rather than lost. */
		printk("<2>%s: request intercepted for unknown device major=%d realMRF=%p\n", __func__,
		       bio->bi_bdev->bd_dev >> 20, (void *)realMRF);
		korEndBioError(bio);
		atomic_dec(&mrfCallers);
		return 0;
	}
	ret = realMRF(q, bio);
	atomic_dec(&mrfCallers);
	return ret;
}
