/*
 * korlib.cpp - the backup engine's spine: module-wide state, load and
 * unload, the control device's file operations and the command
 * dispatcher.
 */
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/highmem.h>
#include <linux/vmalloc.h>
#include <linux/bitops.h>
#include <asm/uaccess.h>

#include "korlib.h"

MODULE_LICENSE("Proprietary");
MODULE_DESCRIPTION("korvel snapshot driver for backup agents");

/* ---- Module-wide state, each item at its value at load ---- */

atomic_t initDone = ATOMIC_INIT(0);
atomic_t busy = ATOMIC_INIT(0);
DEFINE_SPINLOCK(busyLock);
Backup *activeSession;			/* guarded by activeSessionUsers */
DECLARE_RWSEM(activeSessionUsers);
AutoMapSession *amList[KOR_AM_DEVS][KOR_AM_DEVS];	/* guarded by the amList gate */
atomic_t amListUsers = ATOMIC_INIT(1);
DEFINE_SPINLOCK(amListUsersLock);
LIST_HEAD(queueListHead);		/* guarded by the registry's gate */
atomic_t queueListUsers = ATOMIC_INIT(1);
DEFINE_SPINLOCK(queueListUsersLock);
atomic_t curAllocAMPages = ATOMIC_INIT(0);
/* Tasks inside one of the driver's request functions, or in its
 * completion of a write it counted: the unload waits for them once no
 * queue carries those functions any more. */
atomic_t mrfCallers = ATOMIC_INIT(0);
struct semaphore signalThread;		/* set up by korInit */
pid_t backup_cachePID;
atomic_t backup_cacheThreadContinue = ATOMIC_INIT(1);
DECLARE_COMPLETION(backup_cacheThreadStartCompleted);
DECLARE_COMPLETION(backup_cacheThreadExited);

static int korOpen(struct inode *inode, struct file *file);
static int korRelease(struct inode *inode, struct file *file);
static ssize_t korRead(struct file *file, char __user *buf, size_t count, loff_t *pos);
static ssize_t korWrite(struct file *file, const char __user *buf, size_t count, loff_t *pos);
static unsigned int korPoll(struct file *file, struct poll_table_struct *wait);
static int korIOCTL(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);

/* owner is set by korModRegister just before the device is registered. */
struct file_operations korFileOps = {
	.read = korRead,
	.write = korWrite,
	.poll = korPoll,
	.ioctl = korIOCTL,
	.mmap = korMMAP,
	.open = korOpen,
	.release = korRelease,
};

/* ---- Load and unload ---- */

static int korInit(void)
{
	int ret;

	sema_init(&signalThread, 1);
	ret = korNewWriteTracking();
	if (ret == 0) {
		ret = korModRegister(KOR_MAJOR, KOR_DEVICE_NAME, &korFileOps);
		if (ret)
			korCloseWriteTracking();
	}
	if (ret == 0)
		atomic_set(&initDone, 1);
	printk("<6>%s: korvel version %d.%d.%d build %d %s\n", __func__, KOR_VERSION_NUMBERS,
	       atomic_read(&initDone) == 1 ? "loaded" : "load FAILED");
	return ret;
}

static void korExit(void)
{
	doModuleUnload();
	printk("<6>%s: korvel version %d.%d.%d build %d exiting\n", __func__, KOR_VERSION_NUMBERS);
}

module_init(korInit);
module_exit(korExit);

/*
 * The unload sequence, run by doModuleUnload. No handle is open by now:
 * every open file holds a module reference.
 */
int korUnload(void)
{
	korCheckModUse();
	closeAllAMS();
	/* Devices can stay registered without a session of their own. */
	unhookAllQueues();
	/* Module code must outlive the tasks still inside its request functions. */
	while (atomic_read(&mrfCallers))
		schedule();
	/* Nor may a write's completion still have to run it. */
	korCloseWriteTracking();
	unregister_chrdev(KOR_MAJOR, KOR_DEVICE_NAME);
	printk("<6>%s: korvel version %d.%d.%d build %d ready to be unloaded\n", __func__, KOR_VERSION_NUMBERS);
	return 0;
}

/*
 * Command 15: closes every automap session and unhooks every queue, as the
 * unload does. Refused with 9 while a backup is started: it would take the
 * backup's request function out of its queue. activeSessionUsers held
 * shared keeps a backup from starting meanwhile. Takes no lock of any
 * handle. May sleep.
 */
int korShutdown(void)
{
	korCheckModUse();
	down_read(&activeSessionUsers);
	if (activeSession) {
		up_read(&activeSessionUsers);
		return 9;
	}
	closeAllAMS();
	unhookAllQueues();
	up_read(&activeSessionUsers);
	return 0;
}

/* ---- Open and release ---- */

/* May sleep. */
static int korOpen(struct inode *inode, struct file *file)
{
	Backup *b;

	(void)inode;
	/* The device is not ready before its registration completed. */
	if (atomic_read(&initDone) != 1)
		return -ENXIO;
	b = (Backup *)kmalloc(sizeof(Backup), GFP_KERNEL);
	if (!b)
		return -ENOMEM;
	memset(b, 0, sizeof(Backup));
	init_MUTEX(&b->bSem);
	setBackupState(b, KOR_STATE_IDLE);
	init_rwsem(&b->writers);
	init_rwsem(&b->cacheUsers);
	init_rwsem(&b->vmUsers);
	spin_lock_init(&b->mrLock);
	file->private_data = b;
	/* The module is going away: the device no longer exists for a new user. */
	if (korModGet()) {
		file->private_data = NULL;
		kfree(b);
		return -ENODEV;
	}
	return 0;
}

/* Runs once the last reference to the file is gone. May sleep. */
static int korRelease(struct inode *inode, struct file *file)
{
	Backup *b = (Backup *)file->private_data;

	(void)inode;
	if (!b)
		return 2;
	file->private_data = NULL;
	closeBackup(b);
	korModPut();
	return 0;
}

/* ---- Read, write and poll: the device carries no data of its own ---- */

static ssize_t korRead(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	(void)file, (void)buf, (void)count, (void)pos;
	return 0;
}

static ssize_t korWrite(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	(void)file, (void)buf, (void)count, (void)pos;
	return 0;
}

static unsigned int korPoll(struct file *file, struct poll_table_struct *wait)
{
	(void)file, (void)wait;
	return 0;
}

/* ---- Commands ---- */

/* Command 3. May sleep. */
int ioctlGetState(Backup *b, void __user *s, u32 len)
{
	State st;

	memset(&st, 0, sizeof(st));
	down(&b->bSem);
	st.major = b->diskInfo.kdev >> 20;
	st.minor = b->diskInfo.kdev & 0xFFFFF;
	st.blockSize = b->diskInfo.blockSize;
	st.mmapSize = b->maxVMPages * 4096;
	st.state = backupState(b);
	up(&b->bSem);
	if (copy_to_user(s, &st, len < sizeof(st) ? len : sizeof(st))) {
		printk("<3>%s: copy to user space %s\n", __func__, "failed");
		return 7;
	}
	return 0;
}

static int putVersion(unsigned long arg, u32 version)
{
	if (copy_to_user((void __user *)arg, &version, sizeof(version))) {
		printk("<3>%s: copy to user space %s\n", "korIOCTL", "failed");
		return 7;
	}
	return 0;
}

/* Copies a command's argument record in whole; 0 or status 6. */
static int copyRecord(void *rec, unsigned long arg, unsigned long size)
{
	return copy_from_user(rec, (void __user *)arg, size) ? 6 : 0;
}

#define USER_ADDR(a) ((void __user *)(unsigned long)(a))

/* major << 20 | minor names another device once either number is wider
 * than its field: such numbers are refused. */
static int validDevNumbers(u32 major, u32 minor)
{
	return major < 4096 && minor < (1U << 20);
}

/*
 * The locked ioctl entry. Keeps nothing between calls and takes no lock;
 * the handlers serialise on the handle's bSem themselves. May sleep.
 */
static int korIOCTL(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
	Backup *b;
	int ret;

	(void)inode;
	if (atomic_read(&initDone) != 1)
		return 1;
	b = (Backup *)file->private_data;
	if (!b)
		return 2;
	atomic_inc(&b->ioctlCount);

	switch (cmd) {
	case KOR_IOCTL_GET_BLOCK_SIZE: {
		GetBlockSize gb;
		ret = copyRecord(&gb, arg, sizeof(gb));
		if (!ret && !validDevNumbers(gb.major, gb.minor))
			ret = 2;
		return ret ? ret : ioctlGetBlockSize(b, gb.major << 20 | gb.minor, USER_ADDR(gb.bs), gb.len);
	}
	case KOR_IOCTL_START_BACKUP: {
		StartBackup sb;
		ret = copyRecord(&sb, arg, sizeof(sb));
		if (!ret && !validDevNumbers(sb.major, sb.minor))
			ret = 2;
		return ret ? ret : ioctlStartBackup(b, sb.major << 20 | sb.minor, sb.totalBlocks, sb.maxCacheBlocks);
	}
	case KOR_IOCTL_SNAPSHOT: {
		SnapShot ss;
		ret = copyRecord(&ss, arg, sizeof(ss));
		return ret ? ret : ioctlSnapShot(b, USER_ADDR(ss.amsKey), ss.len);
	}
	case KOR_IOCTL_LOAD_BLOCK_MAP:
	case KOR_IOCTL_GET_AUTOMAP: {
		LoadBlockMap lb;
		UserBlockMap ubm;
		ret = copyRecord(&lb, arg, sizeof(lb));
		if (!ret)
			ret = copyRecord(&ubm, lb.bm, sizeof(ubm));
		if (ret)
			return ret;
		return cmd == KOR_IOCTL_LOAD_BLOCK_MAP ? ioctlLoadBlockMap(b, &ubm) : ioctlGetAutoMap(b, &ubm);
	}
	case KOR_IOCTL_GET_DIRTY_BLOCK: {
		DirtyBlock db;
		ret = copyRecord(&db, arg, sizeof(db));
		return ret ? ret : ioctlGetDirtyBlock(b, (u32 __user *)USER_ADDR(db.blockNum));
	}
	case KOR_IOCTL_SYNC:
		return ioctlSync(b);
	case KOR_IOCTL_GET_STATE: {
		GetState gs;
		ret = copyRecord(&gs, arg, sizeof(gs));
		return ret ? ret : ioctlGetState(b, USER_ADDR(gs.s), gs.len);
	}
	case KOR_IOCTL_GET_AUTOMAP_STATE: {
		GetAutoMapState gs;
		ret = copyRecord(&gs, arg, sizeof(gs));
		return ret ? ret : ioctlGetAutoMapState(b, USER_ADDR(gs.ams), gs.len);
	}
	case KOR_IOCTL_READ_BLOCKS: {
		ReadBlocks rb;
		ret = copyRecord(&rb, arg, sizeof(rb));
		return ret ? ret : ioctlReadBlocks(b, rb.startBlockNum, rb.numBlocks, rb.data);
	}
	case KOR_IOCTL_NO_LOAD_FROM_AUTOMAP:
		return ioctlNoLoadFromAutoMap(b);
	case KOR_IOCTL_NO_START_AUTOMAP:
		return ioctlNoStartAutoMap(b);
	case KOR_IOCTL_GET_VERSION_MAJOR:
		return putVersion(arg, KOR_VERSION_MAJOR);
	case KOR_IOCTL_GET_VERSION_MINOR:
		return putVersion(arg, KOR_VERSION_MINOR);
	case KOR_IOCTL_SHUTDOWN:
		return korShutdown();
	case KOR_IOCTL_RESERVED:
		return 3;
	default:
		printk("<3>%s: ioctl command not found%s", __func__, "\n");
		return 4;
	}
}

/* ---- Users gates ---- */

/*
 * A users gate is a counter that is 1 while nobody is inside, and a
 * spinlock. Users enter under the spinlock and leave without it; the
 * exclusive side waits, yielding, until it finds the counter at exactly 1
 * and then keeps the spinlock, so nobody can enter until it lets go.
 */
void enterUsersGate(atomic_t *users, spinlock_t *usersLock)
{
	unsigned long flags;

	spin_lock_irqsave(usersLock, flags);
	atomic_inc(users);
	spin_unlock_irqrestore(usersLock, flags);
}

void leaveUsersGate(atomic_t *users)
{
	atomic_dec(users);
}

/*
 * Returns holding usersLock with interrupts disabled and the caller's
 * interrupt state in *flags. Must be called with no spinlock held: it
 * yields between attempts.
 */
static void waitForUsersGate(atomic_t *users, spinlock_t *usersLock, unsigned long *flags)
{
	for (;;) {
		spin_lock_irqsave(usersLock, *flags);
		if (atomic_dec_and_test(users)) {
			atomic_inc(users);
			return;
		}
		atomic_inc(users);
		spin_unlock_irqrestore(usersLock, *flags);
		schedule();
	}
}

void waitForBlockMapUsers(BlockMap *bm, unsigned long *flags)
{
	waitForUsersGate(&bm->users, &bm->usersLock, flags);
}

void waitForAMSUsers(AutoMapSession *ams, unsigned long *flags)
{
	waitForUsersGate(&ams->users, &ams->usersLock, flags);
}

void waitForAMListUsers(unsigned long *flags)
{
	waitForUsersGate(&amListUsers, &amListUsersLock, flags);
}

void waitForQueueListUsers(unsigned long *flags)
{
	waitForUsersGate(&queueListUsers, &queueListUsersLock, flags);
}

/* ---- Block bitmaps ---- */

static u32 pagesForBytes(u32 numBytes)
{
	return (numBytes + PAGE_SIZE - 1) / PAGE_SIZE;
}

u32 numPagesInBlockMap(BlockMap *bmap)
{
	if (!bmap->map)
		return 0;
	return pagesForBytes((bmap->size + 7) / 8);
}

/*
 * Builds a map of size blocks: copied from the agent's bitmap at data, or
 * without data filled with zeros (zeroFill 1) or ones. Takes no lock: the
 * caller makes sure nobody uses the map meanwhile. May sleep.
 */
int newBlockMap(BlockMap *bmap, u32 size, void __user *data, s32 zeroFill, u32 *numPagesAlloc)
{
	u32 numBytes = (size + 7) / 8;
	u32 numPages, i, freed;

	if (numBytes == 0) {
		printk("<3>%s: block size size=%u invalid\n", __func__, size);
		return 2;
	}
	/* A map that still holds pages would lose them to the clear below. */
	if (bmap->map) {
		freed = 0;
		closeBlockMap(bmap, &freed);
	}
	memset(bmap, 0, sizeof(BlockMap));
	numPages = pagesForBytes(numBytes);
	bmap->map = (struct page **)vmalloc(numPages * sizeof(struct page *));
	if (!bmap->map) {
		printk("<3>%s: failed allocating (%d) bytes of memory for block map page array\n", __func__,
		       (int)(numPages * sizeof(struct page *)));
		return 5;
	}
	memset(bmap->map, 0, numPages * sizeof(struct page *));
	bmap->size = size;
	bmap->numBytes = numBytes;

	for (i = 0; i < numPages; i++) {
		u32 piece = PAGE_SIZE;
		char *addr;

		if (i == numPages - 1 && numBytes % PAGE_SIZE)
			piece = numBytes % PAGE_SIZE;
		bmap->map[i] = alloc_page(GFP_HIGHUSER);
		if (!bmap->map[i]) {
			printk("<3>%s: failed allocating page number (%d) for block map\n", __func__, i);
			goto out_no_memory;
		}
		addr = (char *)kmap(bmap->map[i]);
		if (data) {
			char __user *from = (char __user *)data + (unsigned long)i * PAGE_SIZE;
			unsigned long left = copy_from_user(addr, from, piece);

			kunmap(bmap->map[i]);
			if (left) {
				printk("<3>%s: copy to user space failed data=%p bytesCopied=%d bytesInMap=%d\n",
				       __func__, from, piece, numBytes);
				printk("<3>%s: Out of Memory Error.%s", __func__, "\n");
				freed = 0;
				closeBlockMap(bmap, &freed);
				return 6;
			}
		} else {
			memset(addr, zeroFill == 1 ? 0x00 : 0xFF, piece);
			kunmap(bmap->map[i]);
		}
	}

	spin_lock_init(&bmap->usersLock);
	atomic_set(&bmap->users, 1);
	init_MUTEX(&bmap->sem);
	*numPagesAlloc = numPages;
	return 0;

out_no_memory:
	printk("<3>%s: Out of Memory Error.%s", __func__, "\n");
	freed = 0;
	closeBlockMap(bmap, &freed);
	return 5;
}

enum bitOp { BIT_SET, BIT_CLEAR, BIT_TEST };

/*
 * One bit operation under the map's gate and semaphore. May sleep. A map
 * never built, or whose construction failed, has no gate set up: its
 * spinlock is zero-filled memory, which on i386 before 2.6.25 is a locked
 * lock. Such a map holds no block, so it is answered before the gate; its
 * size changes only while nobody uses the map (the snapshot's exchange of
 * page arrays keeps it).
 */
static int blockMapBit(BlockMap *bm, u32 blockNum, enum bitOp op, int outOfRange)
{
	int ret = 0;
	struct page *page;
	unsigned long *bits;

	if (bm->size == 0)
		return outOfRange;
	enterUsersGate(&bm->users, &bm->usersLock);
	if (blockNum >= bm->size) {
		ret = outOfRange;
		goto out_leave;
	}
	down(&bm->sem);
	page = bm->map[blockNum / KOR_BLOCKS_PER_MAP_PAGE];
	bits = (unsigned long *)kmap(page);
	switch (op) {
	case BIT_SET:
		set_bit(blockNum % KOR_BLOCKS_PER_MAP_PAGE, bits);
		break;
	case BIT_CLEAR:
		clear_bit(blockNum % KOR_BLOCKS_PER_MAP_PAGE, bits);
		break;
	case BIT_TEST:
		ret = test_bit(blockNum % KOR_BLOCKS_PER_MAP_PAGE, bits) ? -1 : 0;
		break;
	}
	kunmap(page);
	up(&bm->sem);
out_leave:
	leaveUsersGate(&bm->users);
	return ret;
}

/* 0, or blockNum itself when it lies outside the map. May sleep. */
int setBlock(BlockMap *bm, u32 blockNum)
{
	return blockMapBit(bm, blockNum, BIT_SET, (int)blockNum);
}

/* 0, or 1 when blockNum lies outside the map. May sleep. */
int unSetBlock(BlockMap *bm, u32 blockNum)
{
	return blockMapBit(bm, blockNum, BIT_CLEAR, 1);
}

/* -1 when the block is set, 0 when clear or outside the map. May sleep. */
int blockInMap(BlockMap *bm, u32 blockNum)
{
	return blockMapBit(bm, blockNum, BIT_TEST, 0);
}

/* Frees the map's pages; the count of the map's size goes to *numPagesFreed. */
void closeBlockMap(BlockMap *bmap, u32 *numPagesFreed)
{
	u32 numPages, i;

	if (!bmap->map)
		return;
	numPages = numPagesInBlockMap(bmap);
	for (i = 0; i < numPages; i++) {
		if (bmap->map[i]) {
			__free_pages(bmap->map[i], 0);
			bmap->map[i] = NULL;
		}
	}
	vfree(bmap->map);
	bmap->map = NULL;
	bmap->size = 0;
	*numPagesFreed = numPages;
}

void closeBUBlockMap(Backup *b)
{
	u32 freed = 0;

	if (!b->blockMap.map)
		return;
	closeBlockMap(&b->blockMap, &freed);
	atomic_sub(freed, &b->curAllocPages);
}

/* ---- The held-request queue ---- */

/* Appends mr, taking ownership of it, and wakes "vazevara". */
void addMRToQueue(Backup *b, MakeRequest *mr)
{
	unsigned long flags;

	spin_lock_irqsave(&b->mrLock, flags);
	if (!b->mrHead) {
		b->mrHead = mr;
		b->mrTail = mr;
	} else {
		b->mrTail->next = mr;
		b->mrTail = mr;
	}
	atomic_inc(&b->mrInQueue);
	spin_unlock_irqrestore(&b->mrLock, flags);
	up(&signalThread);
}

/* The oldest held request, taken out of the queue, or none. */
MakeRequest *getTopMR(Backup *b)
{
	unsigned long flags;
	MakeRequest *mr;

	spin_lock_irqsave(&b->mrLock, flags);
	mr = b->mrHead;
	if (mr) {
		if (mr == b->mrTail)
			b->mrTail = NULL;
		b->mrHead = mr->next;
		mr->next = NULL;
	}
	spin_unlock_irqrestore(&b->mrLock, flags);
	return mr;
}

/* Frees the record only: its bio belongs to the block layer. */
void closeMR(MakeRequest *mr)
{
	kfree(mr);
}

/* ---- The copy-on-write cache store ---- */

#define KOR_BUCKET_MASK (KOR_HASH_BUCKETS - 1)

/*
 * Whether the old content of block n is preserved, or no longer needed. A
 * block beyond cacheMap can never be marked, and the agent can never read
 * it, so it counts as preserved: otherwise every write to it would be held
 * and saved again until the store filled up.
 */
static int blockPreserved(Backup *b, u32 n)
{
	return n >= b->cacheMap.size || blockInMap(&b->cacheMap, n);
}

/* 1 when block n's old content must still be preserved. Takes no lock of
 * the store. May sleep. */
int doWeCacheBlock(Backup *b, u32 n)
{
	if (backupState(b) == KOR_STATE_MAP_LOADED && !blockInMap(&b->blockMap, n))
		return 0;
	return !blockPreserved(b, n);
}


/* A new zeroed entry with its data, within the store's limit; none when the
 * store fails (state 10 then, unless the backup is closing or failed
 * first). Called with the bucket's semaphore held. */
CachePage *getCacheBlock(Backup *b)
{
	CachePage *cp;
	int cur;

	if ((u32)atomic_read(&b->curAllocCPs) == b->maxCacheBlocks) {
		failBackup(b, KOR_STATE_CACHE_FULL);
		printk("<3>%s: configured max cache memory reached (%u blocks) failed to allocate cache object\n",
		       __func__, b->maxCacheBlocks);
		return NULL;
	}
	/* Stores are made only while both caches exist; should that ever break,
	 * the store fails rather than touch a missing cache. */
	if (!b->cpCache) {
		failBackup(b, KOR_STATE_CACHE_FULL);
		printk("<2>%s: b->cpCache was destroyed before kmem_cache_alloc!%s", __func__, "\n");
		return NULL;
	}
	if (!b->dataCache) {
		failBackup(b, KOR_STATE_CACHE_FULL);
		printk("<2>%s: b->dataCache was destroyed before kmem_cache_alloc!%s", __func__, "\n");
		return NULL;
	}
	cp = (CachePage *)kmem_cache_alloc(b->cpCache, GFP_NOIO);
	if (!cp) {
		failBackup(b, KOR_STATE_CACHE_FULL);
		printk("<3>%s: system out of memory, failed to allocate cache object.%s", __func__, "\n");
		return NULL;
	}
	memset(cp, 0, sizeof(CachePage));
	cp->data = kmem_cache_alloc(b->dataCache, GFP_NOIO);
	if (!cp->data) {
		kmem_cache_free(b->cpCache, cp);
		failBackup(b, KOR_STATE_CACHE_FULL);
		printk("<3>%s: system out of memory failed to allocate block for write cache%s", __func__, "\n");
		return NULL;
	}
	atomic_inc(&b->curAllocCPs);
	atomic_inc(&b->totalAllocCPs);
	atomic_inc(&b->curCBs);
	atomic_inc(&b->totalCBs);
	/* Only the one storer writes the peak. */
	cur = atomic_read(&b->curAllocCPs);
	if (cur > atomic_read(&b->peakAllocCPs))
		atomic_set(&b->peakAllocCPs, cur);
	return cp;
}

/* The newest entry goes first. Called with the bucket's semaphore held. */
void addCPtoBusyList(HashTable *ht, CachePage *cp)
{
	cp->next = ht->busy;
	ht->busy = cp;
}

/*
 * Saves blockSize bytes of block n's old content unless it is not needed:
 * 0 stored or not needed, 1 the store failed (state 10). Called by the one
 * storer with cacheUsers held shared. May sleep.
 */
int saveBlock(Backup *b, void *data, u32 n)
{
	HashTable *ht;
	CachePage *cp;

	if (backupState(b) == KOR_STATE_MAP_LOADED && !blockInMap(&b->blockMap, n))
		return 0;
	if (blockPreserved(b, n))
		return 0;
	ht = b->blockTable[n & KOR_BUCKET_MASK];
	down(&ht->sem);
	cp = getCacheBlock(b);
	if (!cp) {
		up(&ht->sem);
		return 1;
	}
	cp->blockNum = n;
	memcpy(cp->data, data, b->diskInfo.blockSize);
	addCPtoBusyList(ht, cp);
	up(&ht->sem);
	return 0;
}

/* The newest entry for n from cp on; its predecessor, when it has one in
 * the walk, goes to *predecessor. */
CachePage *locateBlockInList(CachePage *cp, u32 n, CachePage **predecessor)
{
	CachePage *prev = NULL;

	for (; cp; prev = cp, cp = cp->next) {
		if (cp->blockNum == n) {
			if (prev)
				*predecessor = prev;
			return cp;
		}
	}
	return NULL;
}

/* Called with the entry's bucket semaphore held and the entry off its list. */
void freeCachePage(Backup *b, CachePage *cp)
{
	unSetBlock(&b->cacheMap, cp->blockNum);
	kmem_cache_free(b->dataCache, cp->data);
	cp->data = NULL;
	kmem_cache_free(b->cpCache, cp);
	atomic_dec(&b->curAllocCPs);
	atomic_dec(&b->curCBs);
}

void closeList(Backup *b, CachePage *cp)
{
	CachePage *next;

	for (; cp; cp = next) {
		next = cp->next;
		freeCachePage(b, cp);
	}
}

/*
 * Copies block n's saved content to data: blockSize, or 0 when the store
 * holds no copy. In state 6 the copy is handed out once and dropped.
 * May sleep.
 */
int cacheRead(Backup *b, void *data, u32 n)
{
	HashTable *ht;
	CachePage *cp, *prev = NULL;
	int ret = 0;

	down_read(&b->cacheUsers);
	if (backupState(b) > KOR_STATE_MAP_LOADED)
		goto out_unlock;
	ht = b->blockTable[n & KOR_BUCKET_MASK];
	down(&ht->sem);
	cp = locateBlockInList(ht->busy, n, &prev);
	if (cp) {
		memcpy(data, cp->data, b->diskInfo.blockSize);
		atomic_inc(&b->totalReadCBs);
		ret = b->diskInfo.blockSize;
		if (backupState(b) == KOR_STATE_MAP_LOADED) {
			unSetBlock(&b->blockMap, n);
			unSetBlock(&b->cacheMap, n);
			if (prev)
				prev->next = cp->next;
			else
				ht->busy = cp->next;
			freeCachePage(b, cp);
		}
	}
	up(&ht->sem);
out_unlock:
	up_read(&b->cacheUsers);
	return ret;
}

/* Drops the entries whose blocks the loaded map does not select: 0, or 3
 * when the map is not loaded. Called with bSem held. May sleep. */
int cleanUpCache(Backup *b)
{
	int i, ret = 0;
	u32 state;

	down_read(&b->cacheUsers);
	/* One look: an error the I/O path sets between two would read as a
	 * map never loaded. */
	state = backupState(b);
	if (state > KOR_STATE_MAP_LOADED)
		goto out_unlock;
	if (state != KOR_STATE_MAP_LOADED) {
		ret = 3;
		goto out_unlock;
	}
	for (i = 0; i < KOR_HASH_BUCKETS; i++) {
		HashTable *ht = b->blockTable[i];
		CachePage *cp, *next, *kept = NULL;

		down(&ht->sem);
		for (cp = ht->busy; cp; cp = next) {
			next = cp->next;
			if (blockInMap(&b->blockMap, cp->blockNum)) {
				kept = cp;
				continue;
			}
			if (kept)
				kept->next = next;
			else
				ht->busy = next;
			freeCachePage(b, cp);
			atomic_inc(&b->totalCleanedCBs);
		}
		up(&ht->sem);
	}
out_unlock:
	up_read(&b->cacheUsers);
	return ret;
}

/* A block still held: the newest entry of the lowest non-empty bucket, or
 * 0xFFFFFFFF. Called with bSem held. May sleep. */
u32 anyDirtyBlock(Backup *b)
{
	u32 ret = 0xFFFFFFFF;
	int i;

	if (atomic_read(&b->curCBs) == 0)
		return ret;
	down_read(&b->cacheUsers);
	if (backupState(b) > KOR_STATE_MAP_LOADED)
		goto out_unlock;
	for (i = 0; i < KOR_HASH_BUCKETS; i++) {
		HashTable *ht = b->blockTable[i];

		down(&ht->sem);
		if (ht->busy) {
			ret = ht->busy->blockNum;
			up(&ht->sem);
			break;
		}
		up(&ht->sem);
	}
out_unlock:
	up_read(&b->cacheUsers);
	return ret;
}

/* The 4096 buckets and their object cache: 0, or 5. Runs in state 1 of
 * command 1. May sleep. */
int newBlockTable(Backup *b)
{
	int i;

	sprintf(b->htCacheName, "korHT%02x%02x", b->diskInfo.kdev >> 20, b->diskInfo.kdev & 0xFFFFF);
	b->htCache = korCreateCache(b->htCacheName, sizeof(HashTable));
	if (!b->htCache) {
		printk("<3>%s: kmem_cache_create failed for HashTable structs during backup start major=%d minor=%d\n",
		       __func__, b->diskInfo.kdev >> 20, b->diskInfo.kdev & 0xFFFFF);
		return 5;
	}
	b->blockTable = (HashTable **)vmalloc(KOR_HASH_BUCKETS * sizeof(HashTable *));
	if (!b->blockTable)
		return 5;
	memset(b->blockTable, 0, KOR_HASH_BUCKETS * sizeof(HashTable *));
	for (i = 0; i < KOR_HASH_BUCKETS; i++) {
		b->blockTable[i] = (HashTable *)kmem_cache_alloc(b->htCache, GFP_KERNEL);
		if (!b->blockTable[i])
			return 5;
		memset(b->blockTable[i], 0, sizeof(HashTable));
	}
	for (i = 0; i < KOR_HASH_BUCKETS; i++) {
		b->blockTable[i]->busy = NULL;
		init_MUTEX(&b->blockTable[i]->sem);
	}
	return 0;
}

/* Frees every entry and both entry caches. Runs at close, after
 * "vazevara" has stopped. May sleep. */
void closeCache(Backup *b)
{
	int i;

	down_write(&b->cacheUsers);
	if (b->cpCache) {
		for (i = 0; i < KOR_HASH_BUCKETS; i++) {
			HashTable *ht = b->blockTable[i];

			if (!ht)
				continue;
			if (down_trylock(&ht->sem)) {
				printk("<3>%s: ht->sem contended%s", __func__, "\n");
				down(&ht->sem);
			}
			closeList(b, ht->busy);
			ht->busy = NULL;
			up(&ht->sem);
		}
		kmem_cache_destroy(b->cpCache);
		if (b->dataCache)
			kmem_cache_destroy(b->dataCache);
		b->cpCache = NULL;
		b->dataCache = NULL;
	}
	up_write(&b->cacheUsers);
}

/* Runs at close, after closeCache and after cacheMap is freed. */
void closeBlockTable(Backup *b)
{
	int i;

	if (b->blockTable) {
		for (i = 0; i < KOR_HASH_BUCKETS; i++)
			if (b->blockTable[i])
				kmem_cache_free(b->htCache, b->blockTable[i]);
		vfree(b->blockTable);
		b->blockTable = NULL;
	}
	if (b->htCache) {
		kmem_cache_destroy(b->htCache);
		b->htCache = NULL;
	}
}

/* ---- The queue registry ---- */

/* Whether kdev may have an automap session: both numbers below 256. */
int amListSlotValid(dev_t kdev)
{
	return (kdev >> 20) < KOR_AM_DEVS && (kdev & 0xFFFFF) < KOR_AM_DEVS;
}

AutoMapSession **amListSlot(dev_t kdev)
{
	return &amList[kdev >> 20][kdev & 0xFFFFF];
}

/* The first entry of q. Called inside the registry's gate. */
static QueueList *findQueueEntry(struct request_queue *q)
{
	QueueList *ql;

	list_for_each_entry(ql, &queueListHead, list)
		if (ql->rQueue == q)
			return ql;
	return NULL;
}

/* Called inside the registry's gate. */
int isInDevList(QueueList *queueList, dev_t kdev)
{
	DevList *dl;

	if (!queueList)
		return 0;
	list_for_each_entry(dl, &queueList->devList, list)
		if (dl->kdev == kdev)
			return 1;
	return 0;
}

int isInQueueList(struct request_queue *q, dev_t kdev)
{
	int ret;

	if (!q)
		return 0;
	enterUsersGate(&queueListUsers, &queueListUsersLock);
	ret = isInDevList(findQueueEntry(q), kdev);
	leaveUsersGate(&queueListUsers);
	return ret;
}

/* 1 when newNode was linked, 0 when kdev was listed already. Called with
 * the registry's gate held exclusively. */
int addDevToList(QueueList *queueList, dev_t kdev, DevList *newNode)
{
	if (!queueList || isInDevList(queueList, kdev))
		return 0;
	newNode->kdev = kdev;
	list_add_tail(&newNode->list, &queueList->devList);
	return 1;
}

/* Zeroed memory from the I/O path's class, retried until it comes. May sleep. */
void *allocRetry(size_t size)
{
	void *p;

	while (!(p = kmalloc(size, GFP_NOIO)))
		schedule();
	memset(p, 0, size);
	return p;
}

/*
 * Registers kdev on q's entry, making the entry (and capturing q's own
 * function) when q has none; with newMRF, also installs it on q within the
 * same exclusive hold, so the hook never outlives the entry it needs.
 * Allocates only what is missing, outside the gate, and looks again: a
 * device registered already costs no allocation, so the error path of a
 * failed no-I/O allocation cannot be held up here. May sleep before it
 * takes the gate.
 */
static void registerQueue(struct request_queue *q, dev_t kdev, make_request_fn *newMRF)
{
	QueueList *entry = NULL, *found;
	DevList *node = NULL;
	unsigned long flags, qflags = 0;
	int needEntry, needNode, linked;

	for (;;) {
		waitForQueueListUsers(&flags);
		found = findQueueEntry(q);
		needEntry = !found && !entry;
		needNode = !isInDevList(found, kdev) && !node;
		if (!needEntry && !needNode)
			break;
		spin_unlock_irqrestore(&queueListUsersLock, flags);
		if (needEntry)
			entry = (QueueList *)allocRetry(sizeof(QueueList));
		if (needNode)
			node = (DevList *)allocRetry(sizeof(DevList));
	}
	if (found) {
		linked = addDevToList(found, kdev, node);
	} else {
		korLockRequestQueue(q, &qflags);
		entry->rQueue = q;
		entry->realMRF = q->make_request_fn;
		korUnlockRequestQueue(q, &qflags);
		INIT_LIST_HEAD(&entry->devList);
		linked = addDevToList(entry, kdev, node);
		list_add_tail(&entry->list, &queueListHead);
	}
	if (newMRF) {
		korLockRequestQueue(q, &qflags);
		q->make_request_fn = newMRF;
		korUnlockRequestQueue(q, &qflags);
	}
	spin_unlock_irqrestore(&queueListUsersLock, flags);
	if (found)
		kfree(entry);
	if (!linked)
		kfree(node);
}

void addQueueToList(struct request_queue *q, dev_t kdev)
{
	if (!q) {
		printk("<3>%s: Could not add queue to list (null).%s", __func__, "\n");
		return;
	}
	registerQueue(q, kdev, NULL);
}

/* Hooks the backup's disk queue with newMRF: 0, or 1 when the disk has no
 * queue. May sleep. */
int setMRF(Backup *b, make_request_fn *newMRF)
{
	struct request_queue *q = getRequestQueue(&b->diskInfo);

	if (!q)
		return 1;
	registerQueue(q, b->diskInfo.kdev, newMRF);
	return 0;
}

/* q's own request function; for a queue never hooked, its current one.
 * Runs in the I/O path: never sleeps. */
make_request_fn *getRealMRF(struct request_queue *q)
{
	QueueList *ql;
	make_request_fn *fn = NULL;
	unsigned long qflags = 0;

	if (!q) {
		printk("<4>%s: Can't get MRF on NULL queue.%s", __func__, "\n");
		return NULL;
	}
	enterUsersGate(&queueListUsers, &queueListUsersLock);
	list_for_each_entry(ql, &queueListHead, list) {
		if (ql->rQueue == q && ql->realMRF) {
			fn = ql->realMRF;
			break;
		}
	}
	if (!fn) {
		korLockRequestQueue(q, &qflags);
		fn = q->make_request_fn;
		korUnlockRequestQueue(q, &qflags);
	}
	leaveUsersGate(&queueListUsers);
	return fn;
}

/* Stops tracking on the sessions of entry's devices and frees its nodes.
 * Called with the registry's gate held exclusively. */
static void dropEntryDevices(QueueList *entry)
{
	DevList *dl, *next;

	enterUsersGate(&amListUsers, &amListUsersLock);
	list_for_each_entry_safe(dl, next, &entry->devList, list) {
		if (amListSlotValid(dl->kdev)) {
			AutoMapSession *ams = *amListSlot(dl->kdev);

			if (ams)
				setAMSState(ams, 0);
		}
		list_del(&dl->list);
		kfree(dl);
	}
	leaveUsersGate(&amListUsers);
}

/* Gives q its own function back and forgets it: every session of its
 * devices stops tracking. Returns with the caller's interrupt state. */
void unsetQueueMRFAMS(struct request_queue *q)
{
	QueueList *entry;
	unsigned long flags, qflags = 0;

	if (!q) {
		printk("<3>%s: Could not unset MRFS for request queue because queue was null.%s", __func__, "\n");
		return;
	}
	waitForQueueListUsers(&flags);
	entry = findQueueEntry(q);
	if (!entry) {
		spin_unlock_irqrestore(&queueListUsersLock, flags);
		return;
	}
	/* Every entry is made with the queue's function, so this cannot
	 * happen; should it, queue and entry stay whole: a queue with one of
	 * the driver's functions must keep its entry and its devices. */
	if (!entry->realMRF) {
		printk("<2>%s: Could not find real make request fn for queue.%s", __func__, "\n");
		spin_unlock_irqrestore(&queueListUsersLock, flags);
		return;
	}
	dropEntryDevices(entry);
	korLockRequestQueue(q, &qflags);
	q->make_request_fn = entry->realMRF;
	korUnlockRequestQueue(q, &qflags);
	list_del(&entry->list);
	kfree(entry);
	spin_unlock_irqrestore(&queueListUsersLock, flags);
}

/* Unhooks every queue still registered: once the module is gone no queue
 * may keep one of its functions. An entry that cannot be unhooked (no
 * function of its queue's own) stays, and the others are still unhooked. */
void unhookAllQueues(void)
{
	struct request_queue *q;
	QueueList *ql;
	unsigned long flags;

	for (;;) {
		q = NULL;
		waitForQueueListUsers(&flags);
		list_for_each_entry(ql, &queueListHead, list) {
			if (ql->realMRF) {
				q = ql->rQueue;
				break;
			}
		}
		spin_unlock_irqrestore(&queueListUsersLock, flags);
		if (!q)
			return;
		unsetQueueMRFAMS(q);
	}
}

/* ---- Automap sessions ---- */

/*
 * Makes the session of the handle's device, tracking nothing yet, and
 * stores it in amList: 0, 5, or the status of making its map. The caller
 * has made sure the slot is empty. May sleep.
 */
int newAMS(Backup *b, AutoMapSession **amSession)
{
	AutoMapSession *ams;
	u32 pages = 0;
	unsigned long flags;
	int ret;

	/* amList has slots for majors and minors below 256 only. */
	if (!amListSlotValid(b->diskInfo.kdev))
		return 2;
	ams = (AutoMapSession *)kmalloc(sizeof(AutoMapSession), GFP_KERNEL);
	if (!ams)
		return 5;
	memset(ams, 0, sizeof(AutoMapSession));
	ams->diskInfo = b->diskInfo;
	setAMSState(ams, 0);
	/* The start refuses such block sizes; a session cannot map blocks of
	 * size 0, so it is not made. */
	if (ams->diskInfo.blockSize == 0) {
		printk("<2>%s: Blocksize set to 0 when making automap%s", __func__, "\n");
		kfree(ams);
		return 2;
	}
	ret = newBlockMap(&ams->map, (u32)ams->diskInfo.numBlocks, NULL, 1, &pages);
	if (ret) {
		printk("<3>%s: failed to create new device map%s", __func__, "\n");
		kfree(ams);
		return ret;
	}
	/* The session outlives the backup: it holds its own reference on the
	 * block device its copy names. */
	ams->diskInfo.bdev = bdget(ams->diskInfo.kdev);
	korGetPartitionCopy(ams->diskInfo.partitions);
	ams->diskInfo.superBlock = NULL;
	atomic_add(pages, &curAllocAMPages);
	spin_lock_init(&ams->usersLock);
	atomic_set(&ams->users, 1);
	*amSession = ams;

	waitForAMListUsers(&flags);
	*amListSlot(b->diskInfo.kdev) = ams;
	spin_unlock_irqrestore(&amListUsersLock, flags);
	return 0;
}

/* Takes the session of kdev out of amList; none when it has none. */
static AutoMapSession *takeAMS(dev_t kdev)
{
	AutoMapSession *ams;
	unsigned long flags;

	waitForAMListUsers(&flags);
	ams = *amListSlot(kdev);
	*amListSlot(kdev) = NULL;
	spin_unlock_irqrestore(&amListUsersLock, flags);
	return ams;
}

/* 0 when the device's session was closed, 2 when it had none. */
int closeAMS(Backup *b)
{
	AutoMapSession *ams;

	if (!amListSlotValid(b->diskInfo.kdev))
		return 2;
	ams = takeAMS(b->diskInfo.kdev);
	if (!ams)
		return 2;
	closeAM(ams);
	return 0;
}

/* Closes every session: at unload and for command 15. May sleep. */
void closeAllAMS(void)
{
	u32 major, minor;

	for (major = 0; major < KOR_AM_DEVS; major++) {
		for (minor = 0; minor < KOR_AM_DEVS; minor++) {
			AutoMapSession *ams = takeAMS(major << 20 | minor);

			if (ams)
				closeAM(ams);
		}
	}
}

/*
 * Removes the session's device from the registry entry that lists it; the
 * last device gone gives the queue its own function back. The entry is
 * found by the device number, not through the session's block device,
 * whose disk may be gone by now.
 */
static void unSetMRFDEV(DiskInfo *diskInfo)
{
	QueueList *ql, *entry = NULL;
	DevList *dl, *next;
	unsigned long flags, qflags = 0;

	if (!getRequestQueue(diskInfo))
		printk("<4>%s: Unable to get request queue for MAJOR=%d, MINOR=%d while unsetting MRF.", __func__,
		       diskInfo->kdev >> 20, diskInfo->kdev & 0xFFFFF);
	waitForQueueListUsers(&flags);
	list_for_each_entry(ql, &queueListHead, list) {
		if (isInDevList(ql, diskInfo->kdev)) {
			entry = ql;
			break;
		}
	}
	if (!entry) {
		spin_unlock_irqrestore(&queueListUsersLock, flags);
		return;
	}
	list_for_each_entry_safe(dl, next, &entry->devList, list) {
		if (dl->kdev == diskInfo->kdev) {
			list_del(&dl->list);
			kfree(dl);
		}
	}
	/* An entry without the queue's own function (which cannot happen)
	 * stays, as in unsetQueueMRFAMS: its queue may carry one of ours. */
	if (list_empty(&entry->devList) && entry->realMRF) {
		struct request_queue *q = entry->rQueue;

		list_del(&entry->list);
		korLockRequestQueue(q, &qflags);
		if (q->make_request_fn != entry->realMRF)
			q->make_request_fn = entry->realMRF;
		korUnlockRequestQueue(q, &qflags);
		kfree(entry);
	}
	spin_unlock_irqrestore(&queueListUsersLock, flags);
}

/* Closes a session already out of amList: unregisters its device, waits
 * for its last user and frees it. May sleep. */
void closeAM(AutoMapSession *ams)
{
	unsigned long flags;
	u32 freed = 0;

	unSetMRFDEV(&ams->diskInfo);
	waitForAMSUsers(ams, &flags);
	spin_unlock_irqrestore(&ams->usersLock, flags);
	closeBlockMap(&ams->map, &freed);
	atomic_sub(freed, &curAllocAMPages);
	closeDiskInfo(&ams->diskInfo);
	kfree(ams);
}

/* The number of sessions of the devices registered on q, in either state. */
int countQueueAMS(struct request_queue *q)
{
	QueueList *entry;
	DevList *dl;
	int count = 0;

	if (!q) {
		printk("<3>%s: Could not count ams sessions for request queue because queue was null.%s", __func__,
		       "\n");
		return 0;
	}
	enterUsersGate(&queueListUsers, &queueListUsersLock);
	entry = findQueueEntry(q);
	if (entry) {
		enterUsersGate(&amListUsers, &amListUsersLock);
		list_for_each_entry(dl, &entry->devList, list)
			if (amListSlotValid(dl->kdev) && *amListSlot(dl->kdev))
				count++;
		leaveUsersGate(&amListUsers);
	}
	leaveUsersGate(&queueListUsers);
	return count;
}

/* Puts out of sync the sessions of every device registered with kdev. */
void errorAMSDEV(dev_t kdev)
{
	QueueList *ql;
	DevList *dl;

	enterUsersGate(&queueListUsers, &queueListUsersLock);
	list_for_each_entry(ql, &queueListHead, list) {
		if (!isInDevList(ql, kdev))
			continue;
		enterUsersGate(&amListUsers, &amListUsersLock);
		list_for_each_entry(dl, &ql->devList, list) {
			if (amListSlotValid(dl->kdev) && *amListSlot(dl->kdev))
				setAMSState(*amListSlot(dl->kdev), 0);
		}
		leaveUsersGate(&amListUsers);
		break;
	}
	leaveUsersGate(&queueListUsers);
}

/*
 * The backup has just failed: its device's automap goes out of sync and
 * the queue keeps korAMRF only for other devices' sessions. Runs in the
 * I/O path or in "vazevara"; may sleep.
 */
void errorAMS(Backup *b)
{
	int foundAMS = 0, n;

	if (amListSlotValid(b->diskInfo.kdev)) {
		enterUsersGate(&amListUsers, &amListUsersLock);
		if (*amListSlot(b->diskInfo.kdev)) {
			setAMSState(*amListSlot(b->diskInfo.kdev), 0);
			foundAMS = 1;
		}
		leaveUsersGate(&amListUsers);
	}
	n = countQueueAMS(getRequestQueue(&b->diskInfo));
	if (n > foundAMS) {
		if (setMRF(b, korAMRF) == 0)
			return;
		errorAMSDEV(b->diskInfo.kdev);
	}
	unsetQueueMRFAMS(getRequestQueue(&b->diskInfo));
}

/* Command 4. May sleep. */
int ioctlGetAutoMapState(Backup *b, void __user *userAMS, u32 amsLen)
{
	AutoMapState st;
	AutoMapSession *ams = NULL;

	memset(&st, 0, sizeof(st));
	down(&b->bSem);
	if (amListSlotValid(b->diskInfo.kdev)) {
		enterUsersGate(&amListUsers, &amListUsersLock);
		ams = *amListSlot(b->diskInfo.kdev);
		if (ams)
			enterUsersGate(&ams->users, &ams->usersLock);
		leaveUsersGate(&amListUsers);
	}
	if (ams) {
		st.major = ams->diskInfo.kdev >> 20;
		st.minor = ams->diskInfo.kdev & 0xFFFFF;
		st.state = amsState(ams);
		st.mapLen = ams->map.size;
		st.mapSize = ams->map.numBytes;
		memcpy(&st.amsKey, &ams->sessionKey, sizeof(st.amsKey));
		leaveUsersGate(&ams->users);
	}
	up(&b->bSem);
	if (copy_to_user(userAMS, &st, amsLen < sizeof(st) ? amsLen : sizeof(st))) {
		printk("<3>%s: copy to user space %s\n", __func__, "failed");
		return 7;
	}
	return 0;
}

/* Command 5. */
int ioctlNoLoadFromAutoMap(Backup *b)
{
	down(&b->bSem);
	b->noLoadFromAutoMap = 1;
	up(&b->bSem);
	return 0;
}

/* Command 6. */
int ioctlNoStartAutoMap(Backup *b)
{
	down(&b->bSem);
	b->noStartAutoMap = 1;
	up(&b->bSem);
	return 0;
}
