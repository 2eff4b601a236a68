/*
 * korlib-backup.cpp - a handle's backup from command 1 to the close: the
 * system's one backup slot, the skeleton of the copy-on-write store, the
 * worker, and the teardown in its own order.
 */
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "korlib.h"
#include "stats.h"

#define KDEV_NUMBERS(kdev) (kdev) >> 20, (kdev) & 0xFFFFF

/*
 * Whether the block layer names the device's bios as kdev: the request
 * path finds a bio's partition by the disk's major and first_minor plus
 * the partition's index, so a device numbered outside that range (an
 * extended number, from 2.6.28) would never match and nothing would be
 * preserved.
 */
static int numberedWithinDisk(DiskInfo *diskInfo)
{
	struct gendisk *disk = diskInfo->bdev ? diskInfo->bdev->bd_disk : NULL;
	u32 minor = diskInfo->kdev & 0xFFFFF;

	return disk && (u32)disk->major == diskInfo->kdev >> 20 && minor >= (u32)disk->first_minor &&
	       minor < (u32)disk->first_minor + (u32)disk->minors;
}

/* The object caches of the store's entries. */
static int newEntryCaches(Backup *b, dev_t kdev)
{
	sprintf(b->cpCacheName, "korCP%02x%02x", KDEV_NUMBERS(kdev));
	b->cpCache = korCreateCache(b->cpCacheName, korCachePageSize(b->diskInfo.blocksPerPage));
	if (!b->cpCache)
		goto out_failed;
	sprintf(b->dataCacheName, "korDC%02x%02x", KDEV_NUMBERS(kdev));
	b->dataCache = korCreateCache(b->dataCacheName, b->diskInfo.blockSize);
	if (!b->dataCache)
		goto out_failed;
	return 0;

out_failed:
	printk("<3>%s: kmem_cache_create failed during backup start major=%d minor=%d\n", "ioctlStartBackup",
	       KDEV_NUMBERS(kdev));
	return 5;
}

/* cacheMap: one bit per block the agent stated. May sleep. */
static int newCacheMap(Backup *b)
{
	u32 size = (u32)b->diskInfo.numBlocks, pages = 0;
	int ret;

	ret = newBlockMap(&b->cacheMap, size, NULL, 1, &pages);
	if (ret) {
		printk("<3>%s: error creating cache map of size=%u\n", __func__, size);
		return ret;
	}
	atomic_add(pages, &b->totalAllocPages);
	atomic_add(pages, &b->curAllocPages);
	return 0;
}

/*
 * Command 1. Whatever a failure leaves stays for the close, which frees
 * any prefix of what is built here. May sleep.
 */
int ioctlStartBackup(Backup *b, dev_t kdev, u32 totalBlocks, u32 maxCacheBlocks)
{
	unsigned long flags;
	u32 vmPages;
	int ret;

	down(&b->bSem);
	if (backupState(b) != KOR_STATE_IDLE) {
		printk("<3>%s: tried to start backup on device major=%d minor=%d that is already busy\n", __func__,
		       KDEV_NUMBERS(kdev));
		ret = 11;
		goto out_up;
	}
	spin_lock_irqsave(&busyLock, flags);
	if (atomic_read(&busy) == 1) {
		spin_unlock_irqrestore(&busyLock, flags);
		setBackupState(b, KOR_STATE_BUSY);
		printk("<3>%s: another backup operation is open can't start backup on device major=%d minor=%d\n",
		       __func__, KDEV_NUMBERS(kdev));
		ret = 9;
		goto out_up;
	}
	atomic_set(&busy, 1);
	b->tookBusy = 1;
	spin_unlock_irqrestore(&busyLock, flags);

	b->diskInfo.numBlocks = totalBlocks;
	b->maxCacheBlocks = maxCacheBlocks;
	ret = getDiskInfo(&b->diskInfo, kdev);
	if (ret)
		goto out_up;
	if (!numberedWithinDisk(&b->diskInfo)) {
		printk("<3>%s: device major=%d minor=%d is not numbered within its disk, can't back it up\n", __func__,
		       KDEV_NUMBERS(kdev));
		ret = 2;
		goto out_up;
	}
	/* The cache map sizes what the agent may read: blocks past the
	 * partition's end would be read from whatever follows it. */
	if (totalBlocks > (b->diskInfo.partitionLen >> b->diskInfo.sectorsPerBlockShift)) {
		printk("<3>%s: file system size (%u blocks) exceeds device major=%d minor=%d of (%llu) blocks\n", __func__,
		       totalBlocks, KDEV_NUMBERS(kdev),
		       (unsigned long long)(b->diskInfo.partitionLen >> b->diskInfo.sectorsPerBlockShift));
		ret = 2;
		goto out_up;
	}
	vmPages = ((u32)b->diskInfo.blockSize << 8) >> 12;
	b->maxVMPages = (s32)vmPages > KOR_MAX_VM_PAGES ? KOR_MAX_VM_PAGES : (s32)vmPages;
	setBackupState(b, KOR_STATE_STARTING);

	ret = newBlockTable(b);
	if (ret)
		goto out_up;
	ret = startWorkQueue(b);
	if (ret)
		goto out_up;
	allocateBRCache(b);
	ret = newEntryCaches(b, kdev);
	if (ret)
		goto out_up;
	ret = newCacheMap(b);
	if (ret)
		goto out_up;
	b->diskInfo.realMRF = getRealMRF(getRequestQueue(&b->diskInfo));
	if (!b->diskInfo.realMRF) {
		printk("<3>%s: error getting real MRF for major=%d minor=%d\n", __func__,
		       KDEV_NUMBERS(b->diskInfo.kdev));
		ret = 1;
		goto out_up;
	}
	ret = allocateBlockRequests(b);
	if (ret)
		goto out_up;

	/* Published under the exclusive hold: the shutdown command reads
	 * activeSession shared for its whole run, so it either refuses this
	 * backup or finishes before the backup exists. */
	down_write(&activeSessionUsers);
	activeSession = b;
	up_write(&activeSessionUsers);
	setBackupState(b, KOR_STATE_STARTED);
	printk("<6>%s: backup started for device major=%d minor=%d\n", __func__, KDEV_NUMBERS(b->diskInfo.kdev));
out_up:
	up(&b->bSem);
	return ret;
}

/* The state of the device's own session, or -1 when it has none. */
static int deviceAMSState(dev_t kdev)
{
	AutoMapSession *ams;
	int state = -1;

	if (!amListSlotValid(kdev))
		return -1;
	enterUsersGate(&amListUsers, &amListUsersLock);
	ams = *amListSlot(kdev);
	if (ams) {
		enterUsersGate(&ams->users, &ams->usersLock);
		leaveUsersGate(&amListUsers);
		state = (int)amsState(ams);
		leaveUsersGate(&ams->users);
	} else {
		leaveUsersGate(&amListUsers);
	}
	return state;
}

/*
 * What the disk's queue keeps once this backup is gone: korAMRF while
 * automap sessions need it, else its own function. 1 when the queue got
 * its own function back.
 */
static int rehookForAutomaps(Backup *b)
{
	struct request_queue *q;

	if (deviceAMSState(b->diskInfo.kdev) == 1) {
		if (setMRF(b, korAMRF) == 0)
			return 0;
		errorAMSDEV(b->diskInfo.kdev);
	}
	if (backupState(b) == KOR_STATE_IDLE)
		return 0;
	q = getRequestQueue(&b->diskInfo);
	if (countQueueAMS(q) >= 2) {
		if (setMRF(b, korAMRF) == 0)
			return 0;
		errorAMSDEV(b->diskInfo.kdev);
	}
	unsetQueueMRFAMS(q);
	return 1;
}

/* Waits, yielding, until "vazevara" has passed on every held request of
 * this backup, or is gone. */
static void waitForMRs(Backup *b)
{
	unsigned long flags;

	for (;;) {
		spin_lock_irqsave(&b->mrLock, flags);
		if (atomic_read(&b->mrInQueue) >= 1 && backup_cachePID > 0) {
			spin_unlock_irqrestore(&b->mrLock, flags);
			schedule();
			continue;
		}
		if (backup_cachePID <= 0)
			printk("<3>%s: backup_cache thread died during waitForMRs%s", __func__, "\n");
		spin_unlock_irqrestore(&b->mrLock, flags);
		return;
	}
}

static void logStats(Backup *b)
{
	Stats *stats = (Stats *)kmalloc(sizeof(Stats), GFP_KERNEL);

	if (!stats)
		return;
	memset(stats, 0, sizeof(Stats));
	setStats(b, stats);
	printStats(stats);
	kfree(stats);
}

/*
 * Ends whatever the handle started and frees its Backup. Called once per
 * handle, from release. May sleep.
 */
void closeBackup(Backup *b)
{
	/* Read before the close lets go of the block device. */
	struct gendisk *disk = b->diskInfo.bdev ? b->diskInfo.bdev->bd_disk : NULL;
	unsigned long flags;
	u32 savedState, freed = 0;
	int unhooked;

	down(&b->bSem);
	down_write(&b->writers);

	unhooked = rehookForAutomaps(b);
	savedState = backupState(b);
	/* An error the I/O path sets meanwhile stays, as everywhere. */
	moveState(&b->state, KOR_STATE_IDLE, KOR_STATE_MAP_LOADED, KOR_STATE_CLOSING);

	if (backup_cachePID > 0)
		waitForMRs(b);
	down_write(&activeSessionUsers);
	if (activeSession == b)
		activeSession = NULL;
	up_write(&activeSessionUsers);
	killWorkQueue(b);

	freeMMPages(b, 0);
	freeMMPages(b, 1);
	freeMMBRs(b);
	closeCache(b);
	closeBRCache(b);
	closeDiskInfo(&b->diskInfo);
	closeBUBlockMap(b);
	if (b->cacheMap.map) {
		closeBlockMap(&b->cacheMap, &freed);
		atomic_sub(freed, &b->curAllocPages);
	}
	closeBlockTable(b);

	if (savedState != KOR_STATE_IDLE) {
		logStats(b);
		printk("<6>%s: backup finished device major=%d minor=%d\n", __func__, KDEV_NUMBERS(b->diskInfo.kdev));
	}
	up_write(&b->writers);
	up(&b->bSem);

	/* A korMRF that read b before activeSession was cleared may still be
	 * on its way through writers. */
	waitForMRFUsers(b);
	/* A disk given back its own function is left with none of the
	 * driver's writes in flight. busy, still held, keeps the next
	 * backup's drain from overlapping this one. */
	if (unhooked && b->tookBusy && disk)
		korDrainWrites(disk);

	if (b->tookBusy) {
		spin_lock_irqsave(&busyLock, flags);
		atomic_set(&busy, 0);
		spin_unlock_irqrestore(&busyLock, flags);
	}
	kfree(b);
}
