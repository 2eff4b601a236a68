/*
 * korlib-map.cpp - the commands that deal in whole maps and geometry: the
 * changed-block map out, the agent's block map in, a block still held in
 * the cache, and a device's block size.
 */
#include <linux/highmem.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <asm/uaccess.h>

#include "korlib.h"

/* The agent's map of blocks to back up, in place of whatever blockMap
 * held: 0, or newBlockMap's status. Called with bSem held. May sleep. */
static int newBUBlockMap(Backup *b, UserBlockMap *ubm)
{
	u32 pages = 0;
	int ret;

	/* A changed-block map the agent never fetched is dropped: the map the
	 * agent loads now is its own choice, and the old pages must not stay
	 * counted under a map that no longer holds them. */
	closeBUBlockMap(b);
	ret = newBlockMap(&b->blockMap, ubm->mapLen, (void __user *)(unsigned long)ubm->map, 0, &pages);
	if (ret) {
		printk("<3>%s: error creating map of size=%u\n", __func__, ubm->mapLen);
		return ret;
	}
	atomic_add(pages, &b->totalAllocPages);
	atomic_add(pages, &b->curAllocPages);
	return 0;
}

/*
 * Command 7: state 4 to 5 to 6 (or 9), then drops cached blocks outside
 * the loaded map. "vazevara" and the request functions may fail the
 * backup at any moment without bSem: each step moves only from the state
 * it expects, so an error they set stays. May sleep.
 */
int ioctlLoadBlockMap(Backup *b, UserBlockMap *ubm)
{
	int ret;

	down(&b->bSem);
	if (!moveBackupState(b, KOR_STATE_SNAPSHOT, KOR_STATE_LOADING_MAP)) {
		printk("<3>%s: backup error snapshot not %s\n", __func__, "complete");
		ret = 2;
		goto out_up;
	}
	ret = newBUBlockMap(b, ubm);
	if (ret) {
		failBackup(b, KOR_STATE_MAP_FAILED);
		printk("<3>%s: backup error failed to load device map%s", __func__, "\n");
		goto out_up;
	}
	down_write(&b->writers);
	moveBackupState(b, KOR_STATE_LOADING_MAP, KOR_STATE_MAP_LOADED);
	up_write(&b->writers);
	ret = cleanUpCache(b);
	if (ret) {
		failBackup(b, KOR_STATE_MAP_FAILED);
		printk("<3>%s: error cleaning cache%s", __func__, "\n");
	}
out_up:
	up(&b->bSem);
	return ret;
}

/*
 * Command 8: hands the agent the changed-block map the snapshot took over,
 * then frees it. The state stays 4. May sleep.
 */
int ioctlGetAutoMap(Backup *b, UserBlockMap *ubm)
{
	BlockMap *bm = &b->blockMap;
	u32 numPages, k;
	int ret = 0;

	down(&b->bSem);
	if (backupState(b) != KOR_STATE_SNAPSHOT) {
		printk("<3>%s: backup error map not loaded %s", __func__, "\n");
		ret = 2;
		goto out_up;
	}
	/* No map was taken over, so its gate was never set up: test before
	 * entering it. Only commands change the map, and bSem keeps them out. */
	if (!bm->map) {
		printk("<3>%s: backup error automap is NULL %s", __func__, "\n");
		ret = 2;
		goto out_up;
	}
	enterUsersGate(&bm->users, &bm->usersLock);
	if (bm->size != ubm->mapLen) {
		printk("<3>%s: backup error map size mismatch kernel map size=%u user map size=%u\n", __func__, bm->size,
		       ubm->mapLen);
		ret = 2;
		goto out_unpin;
	}
	numPages = numPagesInBlockMap(bm);
	for (k = 0; k < numPages; k++) {
		char __user *to = (char __user *)(unsigned long)ubm->map + (unsigned long)k * PAGE_SIZE;
		u32 piece = PAGE_SIZE;
		unsigned long left;

		if (k == numPages - 1 && bm->numBytes % PAGE_SIZE)
			piece = bm->numBytes % PAGE_SIZE;
		left = copy_to_user(to, kmap(bm->map[k]), piece);
		kunmap(bm->map[k]);
		if (left) {
			printk("<3>%s: copy to user space failed data=%p bytesCopied=%d bytesInMap=%d\n", __func__, to,
			       piece, bm->numBytes);
			ret = 7;
			goto out_unpin;
		}
	}
out_unpin:
	leaveUsersGate(&bm->users);
	if (ret == 0)
		closeBUBlockMap(b);
out_up:
	up(&b->bSem);
	return ret;
}

/*
 * Command 9: the number of a block whose old content the cache still
 * holds, or 0xFFFFFFFF; put_user's result. May sleep.
 */
int ioctlGetDirtyBlock(Backup *b, u32 __user *blockNum)
{
	u32 n = 0xFFFFFFFF;

	if (!b->blockMap.map || backupState(b) != KOR_STATE_MAP_LOADED)
		return 2;
	down(&b->bSem);
	n = anyDirtyBlock(b);
	up(&b->bSem);
	return put_user(n, blockNum);
}

/*
 * Command 0: the block size and partition size of a mounted device. Uses
 * a DiskInfo of its own, not the handle's; any state. May sleep.
 */
int ioctlGetBlockSize(Backup *b, dev_t kdev, void __user *bs, u32 len)
{
	DiskInfo diskInfo;
	BlockSize size;
	int ret;

	(void)b;
	size.major = kdev >> 20;
	size.minor = kdev & 0xFFFFF;
	size.blockSize = -1;
	size.partitionSizeKB = 0;
	memset(&diskInfo, 0, sizeof(diskInfo));
	ret = getDiskGeometry(&diskInfo, kdev);
	if (ret)
		goto out_close;
	size.blockSize = diskInfo.blockSize;
	size.partitionSizeKB = (u32)diskInfo.partitionSizeKB;
	if (copy_to_user(bs, &size, len < sizeof(size) ? len : sizeof(size))) {
		printk("<3>%s: copy to user space %s\n", __func__, "failed");
		ret = 7;
	}
out_close:
	/* The lookup's block-device reference goes back on every path. */
	closeDiskInfo(&diskInfo);
	return ret;
}
