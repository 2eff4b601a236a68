/*
 * kor-2.6-snapshot.cpp - the snapshot: the device's automap session is
 * settled, the queue hooked, the file system frozen, and at the frozen
 * instant the backup switches to state 4 and takes over the map of blocks
 * changed since the previous snapshot. And the sync command.
 */
#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/random.h>
#include <linux/string.h>
#include <linux/time.h>
#include <asm/uaccess.h>

#include "korlib.h"

/* end - start, with one borrow from the seconds. */
struct timespec calcTimeDiff(const struct timespec &start, const struct timespec &end)
{
	struct timespec diff;

	diff.tv_sec = (s32)end.tv_sec - (s32)start.tv_sec;
	diff.tv_nsec = (s32)end.tv_nsec - (s32)start.tv_nsec;
	if (diff.tv_nsec < 0) {
		diff.tv_nsec += 1000000000;
		diff.tv_sec -= 1;
	}
	return diff;
}

/* The device's session, pinned, or none. */
static AutoMapSession *pinDeviceAMS(dev_t kdev)
{
	AutoMapSession *ams;

	if (!amListSlotValid(kdev))
		return NULL;
	enterUsersGate(&amListUsers, &amListUsersLock);
	ams = *amListSlot(kdev);
	if (ams)
		enterUsersGate(&ams->users, &ams->usersLock);
	leaveUsersGate(&amListUsers);
	return ams;
}

/* A fresh key for the session: 56 one-byte draws over 0xFF. */
static void drawSessionKey(AutoMapSession *ams)
{
	int i;

	memset(ams->sessionKey.key, 0xFF, KOR_AMS_KEY_LEN);
	for (i = 0; i < KOR_AMS_KEY_LEN; i++)
		get_random_bytes(&ams->sessionKey.key[i], 1);
}

/*
 * Takes a map's users gate only when nobody is inside: 1 taken (its
 * spinlock held, interrupts disabled, the caller's state in *flags), 0
 * not. Never waits, so it may be called under another spinlock.
 */
static int takeIdleGate(BlockMap *bm, unsigned long *flags)
{
	local_irq_save(*flags);
	if (!spin_trylock(&bm->usersLock))
		goto out_restore;
	if (atomic_read(&bm->users) == 1)
		return 1;
	spin_unlock(&bm->usersLock);
out_restore:
	local_irq_restore(*flags);
	return 0;
}

/*
 * The frozen instant's hand-over: the backup's zero-filled blockMap and
 * the session's map exchange page arrays. Called with writers held
 * exclusively and the session's gate held; 0 when a map was in use, which
 * cannot happen while those are held, and then nothing is exchanged.
 */
static int swapMaps(Backup *b, AutoMapSession *ams)
{
	unsigned long bFlags, aFlags;
	struct page **pages;

	if (!takeIdleGate(&b->blockMap, &bFlags))
		return 0;
	if (!takeIdleGate(&ams->map, &aFlags)) {
		spin_unlock_irqrestore(&b->blockMap.usersLock, bFlags);
		return 0;
	}
	pages = b->blockMap.map;
	b->blockMap.map = ams->map.map;
	ams->map.map = pages;
	spin_unlock_irqrestore(&ams->map.usersLock, aFlags);
	spin_unlock_irqrestore(&b->blockMap.usersLock, bFlags);
	return 1;
}

/*
 * Command 2: from state 2 to state 4. May sleep.
 *
 * The settled session stays pinned from its settling to the frozen
 * instant, so whatever closes it meanwhile waits until that is over; the
 * shutdown command, which closes every session, is refused anyway while
 * this backup is the active one.
 */
int ioctlSnapShot(Backup *b, void __user *userKey, u32 keyLen)
{
	AMSessionKey key;
	AutoMapSession *ams = NULL;
	struct super_block *sb;
	struct gendisk *disk;
	struct timespec freezeStart, freezeEnd, thawEnd;
	unsigned long flags;
	u32 pages = 0;
	int reused = 0, pinned = 0, noChangedMap = 0, drainSlot, thaw, ret = 2;

	down(&b->bSem);
	if (backupState(b) != KOR_STATE_STARTED)
		goto out_up;
	memset(&key, 0, sizeof(key));
	if (copy_from_user(&key, userKey, keyLen < KOR_AMS_KEY_LEN ? keyLen : KOR_AMS_KEY_LEN)) {
		printk("<3>%s: copy from user space %s\n", __func__, "failed");
		ret = 6;
		goto out_up;
	}

	ams = pinDeviceAMS(b->diskInfo.kdev);
	if (!ams) {
		if (b->noStartAutoMap == 1)
			goto hook;
		goto make_session;
	}
	if (b->noStartAutoMap == 1) {
		leaveUsersGate(&ams->users);
		closeAMS(b);
		ams = NULL;
		goto hook;
	}
	if (amsState(ams) != 1 || b->noLoadFromAutoMap == 1) {
		leaveUsersGate(&ams->users);
		closeAMS(b);
		goto make_session;
	}
	if (memcmp(key.key, ams->sessionKey.key, KOR_AMS_KEY_LEN)) {
		printk("<3>%s: session key mismatch%s", __func__, "\n");
		leaveUsersGate(&ams->users);
		ret = 0;
		goto out_up;
	}
	if ((u64)ams->map.size != (u64)b->diskInfo.numBlocks) {
		printk("<4>%s: device resize detected, device has (%u) blocks and automap has (%u), resetting automap\n",
		       __func__, (u32)b->diskInfo.numBlocks, ams->map.size);
		setAMSState(ams, 0);
		leaveUsersGate(&ams->users);
		closeAMS(b);
		goto make_session;
	}
	/* Reused: an empty map to hand the session at the frozen instant. A
	 * map an earlier attempt left is given back first. */
	closeBUBlockMap(b);
	ret = newBlockMap(&b->blockMap, ams->map.size, NULL, 1, &pages);
	if (ret) {
		leaveUsersGate(&ams->users);
		printk("<3>%s: failed to create new device map%s", __func__, "\n");
		goto out_up;
	}
	atomic_add(pages, &b->totalAllocPages);
	atomic_add(pages, &b->curAllocPages);
	reused = 1;
	goto draw_key;

make_session:
	ret = newAMS(b, &ams);
	if (ret) {
		printk("<3>%s: new automap failed%s", __func__, "\n");
		goto out_up;
	}
	enterUsersGate(&ams->users, &ams->usersLock);
draw_key:
	pinned = 1;
	drawSessionKey(ams);
hook:
	ret = 2;
	if (setMRF(b, korMRF)) {
		printk("<3>%s: device major=%d minor=%d not valid\n", __func__, b->diskInfo.kdev >> 20,
		       b->diskInfo.kdev & 0xFFFFF);
		goto out_failed;
	}
	printk("<3>%s: Going to freez: %d.%d\n", __func__, b->diskInfo.bdev->bd_dev >> 20,
	       b->diskInfo.bdev->bd_dev & 0xFFFFF);
	freezeStart = current_kernel_time();
	sb = korFreezeBdev(b->diskInfo.bdev, &thaw);
	freezeEnd = current_kernel_time();
	if (!sb) {
		if (thaw)
			thaw_bdev(b->diskInfo.bdev, NULL);
		printk("<3>%s: freeze_bdev could not freeze the device.%s", __func__, "\n");
		goto out_failed;
	}

	/*
	 * The switch. writers keeps it out of any bio's examination in
	 * korMRF: a write of this device examined before it is counted in
	 * flight there, and one examined after it finds state 4.
	 *
	 * A write the hooks let through before the switch may still be in
	 * the disk, marked in the map this backup now takes over: landing
	 * after the backup read its block, it would be in neither image nor
	 * the session's next map. So the epoch of the disk's writes in
	 * flight moves on under the session's gate, and the backup reaches
	 * state 4 only once every write to the disk counted before that has
	 * completed, as a device-mapper suspend waits. Writes of this device
	 * wait at writers meanwhile; a write counted after the move marks the
	 * session's new map, since it pins the session only after the gate.
	 */
	disk = b->diskInfo.bdev->bd_disk;
	down_write(&b->writers);
	if (ams) {
		leaveUsersGate(&ams->users);
		pinned = 0;
		waitForAMSUsers(ams, &flags);
		drainSlot = korFlipWriteEpoch(disk);
		if (reused) {
			/* A reused session that stopped tracking since its settling
			 * missed writes: the backup then gets no changed-block map
			 * (the agent falls back to a full backup), and the session
			 * starts afresh on the empty pages from this instant. */
			if (!swapMaps(b, ams) || amsState(ams) != 1)
				noChangedMap = 1;
		}
		if (amsState(ams) != 1)
			setAMSState(ams, 1);
		spin_unlock_irqrestore(&ams->usersLock, flags);
	} else {
		drainSlot = korFlipWriteEpoch(disk);
	}
	korWaitForWrites(disk, drainSlot);
	setBackupState(b, KOR_STATE_SNAPSHOT);
	up_write(&b->writers);

	thaw_bdev(b->diskInfo.bdev, sb);
	thawEnd = current_kernel_time();
	if (noChangedMap)
		closeBUBlockMap(b);
	b->eTimeToFreeze = calcTimeDiff(freezeStart, freezeEnd);
	b->eTimeFrozen = calcTimeDiff(freezeStart, thawEnd);
	ret = 0;
	goto out_up;

out_failed:
	if (pinned)
		leaveUsersGate(&ams->users);
	/* The empty map of a reused session goes with the failed attempt; a
	 * retry makes it again. */
	if (reused)
		closeBUBlockMap(b);
out_up:
	up(&b->bSem);
	return ret;
}

/* Command 14: writes back the device's dirty data; any state, no lock. */
int ioctlSync(Backup *b)
{
	if (b->diskInfo.bdev)
		fsync_bdev(b->diskInfo.bdev);
	return 0;
}
