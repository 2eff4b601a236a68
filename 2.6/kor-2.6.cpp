/*
 * kor-2.6.cpp - the block-layer side of the driver.
 */
#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/kernel.h>
#include <linux/bio.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/string.h>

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
 * none, 3 for a block size the driver cannot serve, 5 when (up to 2.6.27)
 * no memory could be had for the copy of its disk's partitions, which is
 * taken only when copyPartitions is set. The caller hands a zeroed
 * DiskInfo (numBlocks and realMRF may be set) and releases the block
 * device reference left in bdev with closeDiskInfo, on failure too. May
 * sleep.
 */
static int readDiskInfo(DiskInfo *diskInfo, dev_t kdev, int copyPartitions)
{
	/* Both entries log as the one geometry lookup they are. */
	static const char lookupName[] = "getDiskInfo";
	struct super_block *sb;

	diskInfo->superBlock = NULL;
	diskInfo->kdev = kdev;
	diskInfo->bdev = bdget(kdev);
	sb = diskInfo->bdev ? get_super(diskInfo->bdev) : NULL;
	if (!sb) {
		printk("<3>%s: device major=%d minor=%d not found, getting super block failed\n", lookupName, kdev >> 20,
		       kdev & 0xFFFFF);
		return 8;
	}
	diskInfo->blockSize = sb->s_blocksize;
	diskInfo->sectorsPerBlock = diskInfo->blockSize >> 9;
	/* Windows, cache records and reads work in whole blocks per page:
	 * a block larger than a page cannot be served either. */
	if (diskInfo->sectorsPerBlock == 0 || diskInfo->blockSize > 4096) {
		printk("<4>%s: device %x has bad block size %d\n", lookupName, kdev, diskInfo->blockSize);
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
		printk("<4>%s: can't detect device %x size.\n", lookupName, kdev);
	diskInfo->partitionSizeKB = diskInfo->partitionLen >> 1;
	/* Without its copy the hold would not know the partition's own bios:
	 * refused, rather than a backup that silently holds less. */
	if (copyPartitions && !KOR_PARTITIONS_RCU && korCopyPartitions(diskInfo->bdev, &diskInfo->partitions)) {
		drop_super(sb);
		return 5;
	}
	drop_super(sb);
	return 0;
}

/* The geometry of a backup's device, with the partition copy its hold
 * needs. May sleep. */
int getDiskInfo(DiskInfo *diskInfo, dev_t kdev)
{
	return readDiskInfo(diskInfo, kdev, 1);
}

/* The geometry alone: the block-size command holds on to nothing, so it
 * fails only as the lookup itself does (8 or 3). May sleep. */
int getDiskGeometry(DiskInfo *diskInfo, dev_t kdev)
{
	return readDiskInfo(diskInfo, kdev, 0);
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
 * The blocks of di's device that bio's sectors cover, bounded by the
 * device's own range: 1 when the bio overlaps it, else 0. A bio of the
 * whole disk may start before a partition and run into it, and a whole
 * disk's range holds its partitions.
 */
static int bioBlocksIn(DiskInfo *di, struct bio *bio, u32 *startBN, u32 *endBN)
{
	u64 first = bio->bi_sector, last, sectors = ((u64)bio->bi_size + 511) >> 9;

	if (!sectors || first + sectors <= di->partitionStart || first >= di->partitionStart + di->partitionLen)
		return 0;
	last = first + sectors - 1 - di->partitionStart;
	first = first > di->partitionStart ? first - di->partitionStart : 0;
	if (last >= di->partitionLen)
		last = di->partitionLen - 1;
	*startBN = (u32)(first >> di->sectorsPerBlockShift);
	*endBN = (u32)(last >> di->sectorsPerBlockShift);
	return 1;
}

/* Marks blocks startBN to endBN in a tracking session's map; a block
 * beyond the map puts the session out of sync. */
static void markAM(AutoMapSession *ams, u32 startBN, u32 endBN)
{
	u32 i;

	/* The range ends at endBN inclusive; i never wraps past it. */
	for (i = startBN; i <= endBN; i++) {
		int result = setBlock(&ams->map, i);

		if (result) {
			setAMSState(ams, 0);
			printk("<4>%s: device resize detected (block %d in size %d) in automap update, automap not in sync%s",
			       "updateAM", result, ams->map.size, "\n");
		}
		if (i == 0xFFFFFFFF)
			break;
	}
}

/*
 * Marks a write in the automap of every tracking session of its disk
 * whose device the write overlaps, for the blocks inside that device:
 * a raw write through the whole disk's node may run from before a
 * partition into it, and a whole disk's session covers its partitions.
 * Each session is matched by the geometry it was made with, the same its
 * blocks are numbered by. The amList gate is held only while slots are
 * read; each session found is pinned before the gate is let go. Runs in
 * the submitting task; may sleep.
 */
void updateAM(struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	dev_t kdev = bio->bi_bdev->bd_dev & ~0xFFFFFU;
	u32 minor, startBN, endBN;

	if (!disk)
		return;
	enterUsersGate(&amListUsers, &amListUsersLock);
	for (minor = disk->first_minor; minor < (u32)(disk->first_minor + disk->minors); minor++) {
		AutoMapSession *ams;

		if (!amListSlotValid(kdev | minor))
			break;
		ams = *amListSlot(kdev | minor);
		/* A session's geometry is fixed while amList holds it: only the
		 * sessions the write overlaps are pinned, so a snapshot waiting
		 * for its session's users is not kept by writes elsewhere. */
		if (!ams || !bioBlocksIn(&ams->diskInfo, bio, &startBN, &endBN))
			continue;
		enterUsersGate(&ams->users, &ams->usersLock);
		leaveUsersGate(&amListUsers);
		if (amsState(ams) == 1)
			markAM(ams, startBN, endBN);
		leaveUsersGate(&ams->users);
		enterUsersGate(&amListUsers, &amListUsersLock);
	}
	leaveUsersGate(&amListUsers);
}

/*
 * The end of a request function's call: bio goes on to q's own function,
 * and mrfCallers falls as the call's last touch of the module's data.
 * Every hook registers its queue first, so the function is always found;
 * should it not be, the bio is failed rather than lost. fn names the
 * caller; bioMinor is korMRF's, -1 for korAMRF.
 */
static int passOn(struct request_queue *q, struct bio *bio, const char *fn, s32 bioMinor)
{
	make_request_fn *realMRF = getRealMRF(q);
	int ret = 0;

	if (realMRF) {
		ret = realMRF(q, bio);
	} else {
		if (bioMinor < 0)
			printk("<2>%s: request intercepted for unknown device major=%d realMRF=%p\n", fn,
			       bio->bi_bdev->bd_dev >> 20, (void *)realMRF);
		else
			printk("<2>%s: request intercepted for unknown device major=%d minor=%d\n", fn,
			       bio->bi_bdev->bd_dev >> 20, bioMinor);
		korEndBioError(bio);
	}
	atomic_dec(&mrfCallers);
	return ret;
}

/*
 * The request function between backups: marks writes in the automap and
 * passes every bio on. Runs in the submitting task; may sleep.
 */
int korAMRF(struct request_queue *q, struct bio *bio)
{
	atomic_inc(&mrfCallers);
	/* The write bit writes the disk, whatever the read-ahead bit says. */
	if (bio->bi_rw & 1) {
		korTrackWrite(bio);
		updateAM(bio);
	}
	return passOn(q, bio, __func__, -1);
}

/*
 * Whether bio touches the backed-up partition, and which of its blocks:
 * a bio of the partition by its first sector; or a write that starts
 * elsewhere on the same disk (a raw write through the whole disk's node)
 * and runs into it, for its blocks inside.
 */
static int bioInBackup(Backup *b, struct bio *bio, s32 bioMinor, u32 *startBN, u32 *endBN)
{
	DiskInfo *di = &b->diskInfo;

	if ((di->kdev >> 20) != (bio->bi_bdev->bd_dev >> 20))
		return 0;
	if ((di->kdev & 0xFFFFF) == (u32)bioMinor) {
		BIOToBlockNumbers(di, bio, startBN, endBN);
		return 1;
	}
	if (!(bio->bi_rw & 1) || !di->bdev || di->bdev->bd_disk != bio->bi_bdev->bd_disk)
		return 0;
	return bioBlocksIn(di, bio, startBN, endBN);
}

/* 1 when some block of the range still needs its old content saved.
 * Called with writers held shared. May sleep. */
int doWeCacheBlocks(Backup *b, u32 startBN, u32 endBN)
{
	u32 i;

	for (i = startBN; i <= endBN; i++) {
		if (doWeCacheBlock(b, i))
			return 1;
		if (i == 0xFFFFFFFF)
			break;
	}
	return 0;
}

/*
 * Holds bio for "vazevara": 1, or -1 when no memory could be had at once,
 * which fails the backup (state 13) and ends interception. A held write is
 * marked in its automap before it is queued: once queued, the worker may
 * pass it on and the disk complete and free it. Called with writers held
 * shared. May sleep.
 */
int newMR(Backup *b, struct request_queue *q, struct bio *bio, u32 startBN, u32 endBN)
{
	MakeRequest *mr = (MakeRequest *)kmalloc(sizeof(MakeRequest), GFP_NOIO);

	if (!mr) {
		failBackup(b, KOR_STATE_NO_MR_MEMORY);
		errorAMS(b);
		return -1;
	}
	memset(mr, 0, sizeof(MakeRequest));
	mr->q = q;
	mr->bio = bio;
	mr->startBN = startBN;
	mr->endBN = endBN;
	mr->next = NULL;
	if (bio->bi_rw & 1)
		updateAM(bio);
	addMRToQueue(b, mr);
	return 1;
}

/*
 * Whether bio is held: 1 held (and, for a write, marked), 0 not, -1 not
 * for want of memory. Read-ahead is never held. A write of the backed-up
 * device that is not held is counted in flight here.
 *
 * The Backup read from activeSession stays valid through mrfUsers: it is
 * raised while activeSessionUsers is still held shared and lowered as the
 * last touch of the Backup, after writers is released. The close clears
 * activeSession under activeSessionUsers held exclusively, so the count
 * can only fall from then on, and frees the Backup only once it is 0
 * (waitForMRFUsers), after releasing writers. May sleep.
 */
int cacheMRFBlock(struct request_queue *q, struct bio *bio, s32 bioMinor)
{
	Backup *b;
	u32 startBN = 1, endBN = 0, state;
	int result = 0;

	if ((bio->bi_rw & 3) == 2)
		return 0;
	down_read(&activeSessionUsers);
	b = activeSession;
	if (!b || !bioInBackup(b, bio, bioMinor, &startBN, &endBN)) {
		up_read(&activeSessionUsers);
		return 0;
	}
	atomic_inc(&b->mrfUsers);
	up_read(&activeSessionUsers);

	down_read(&b->writers);
	state = backupState(b);
	if (state >= KOR_STATE_SNAPSHOT && state <= KOR_STATE_MAP_LOADED && doWeCacheBlocks(b, startBN, endBN))
		result = newMR(b, q, bio, startBN, endBN);
	/* A write let through is counted while writers orders it before
	 * the snapshot's switch or after it. */
	if (result <= 0)
		korTrackWrite(bio);
	up_read(&b->writers);
	atomic_dec(&b->mrfUsers);
	return result;
}

/*
 * The request function during a backup: holds what must wait for its
 * blocks' old content to be saved, marks writes in the automap and passes
 * everything else on. Runs in the submitting task; may sleep. mrfCallers
 * covers the whole call, so the unload never unmaps code under it.
 */
int korMRF(struct request_queue *q, struct bio *bio)
{
	s32 bioMinor;

	atomic_inc(&mrfCallers);
	set_current_state(TASK_RUNNING);
	bioMinor = BIOToMinor(bio);
	if (cacheMRFBlock(q, bio, bioMinor) > 0) {
		atomic_dec(&mrfCallers);
		return 0;
	}
	if (bio->bi_rw & 1) {
		/* Counted already when it is the backed-up device's. */
		korTrackWrite(bio);
		updateAM(bio);
	}
	return passOn(q, bio, __func__, bioMinor);
}

/* Waits until no korMRF call still holds b, read from activeSession before
 * the close cleared it. The close calls it after releasing writers and
 * before freeing b. May sleep. */
void waitForMRFUsers(Backup *b)
{
	/* Read by an atomic operation: the last user's touches come before it. */
	while (atomic_add_return(0, &b->mrfUsers))
		schedule();
}
