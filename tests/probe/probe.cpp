// Built with the driver's flags and headers into the test program (never
// into the module), so tests can look into the driver's records and call
// its functions in the loaded module.
#include <linux/fs.h>
#include <linux/highmem.h>
#include <linux/slab.h>

#include "korlib.h"
#include "probe.h"

// Looks the name up in the loaded module through probe_sym and casts the result to a pointer of
// the type the driver's header declares, so each call is type-checked but runs the module's code:
// CALL(setBlock)(bm, 5) calls the module's setBlock.
#define CALL(name) ((__typeof__(&name))probe_sym(#name))

/* kzalloc is not in every release the probe is built for. */
static void *probe_zalloc(size_t size, gfp_t gfp)
{
	// On failure the NULL from kmalloc is returned as is; on success all size bytes are zeroed
	// before the pointer is handed out.
	void *p = kmalloc(size, gfp);
	if (p)
		memset(p, 0, size);
	return p;
}

void *probe_backup(struct file *f) { return f->private_data; }
// private_data is cast to Backup without a check, so this and probe_state need a handle that
// already holds a Backup.
int probe_ioctl_count(struct file *f) { return atomic_read(&((Backup *)f->private_data)->ioctlCount); }
unsigned int probe_state(struct file *f) { return ((Backup *)f->private_data)->state; }

void *probe_map_alloc(void) { return probe_zalloc(sizeof(BlockMap), GFP_KERNEL); }

void probe_map_free(void *bm)
{
	u32 freed = 0;
	// The module's close releases what newBlockMap gave the map; the count it reports is
	// discarded, and only then is the BlockMap struct itself freed.
	CALL(closeBlockMap)((BlockMap *)bm, &freed);
	kfree(bm);
}

int probe_newBlockMap(void *bm, unsigned int size, unsigned long data, int zeroFill, unsigned int *pages)
{
	// The test passes the source address as a plain integer, cast here to the user pointer
	// newBlockMap takes.
	return CALL(newBlockMap)((BlockMap *)bm, size, (void __user *)data, zeroFill, pages);
}

int probe_setBlock(void *bm, unsigned int n) { return CALL(setBlock)((BlockMap *)bm, n); }
int probe_unSetBlock(void *bm, unsigned int n) { return CALL(unSetBlock)((BlockMap *)bm, n); }
int probe_blockInMap(void *bm, unsigned int n) { return CALL(blockInMap)((BlockMap *)bm, n); }
void probe_closeBlockMap(void *bm, unsigned int *freed) { CALL(closeBlockMap)((BlockMap *)bm, freed); }
// Size, byte count and page array are read straight from the BlockMap, without the map's gate.
unsigned int probe_map_size(void *bm) { return ((BlockMap *)bm)->size; }
unsigned int probe_map_numBytes(void *bm) { return ((BlockMap *)bm)->numBytes; }
int probe_map_has_pages(void *bm) { return ((BlockMap *)bm)->map != NULL; }

int probe_map_byte(void *bm, unsigned int k)
{
	// The bitmap is split into pages of PAGE_SIZE bytes, so byte k is at offset k % PAGE_SIZE of
	// page k / PAGE_SIZE. With 4096-byte pages, k = 5000 is byte 904 of page 1. There is no bounds
	// check, so k must be below numBytes.
	struct page *page = ((BlockMap *)bm)->map[k / PAGE_SIZE];
	// kmap gives the page a kernel address even when it is in high memory; kunmap drops it after
	// the single read.
	unsigned char *addr = (unsigned char *)kmap(page);
	int v = addr[k % PAGE_SIZE];
	kunmap(page);
	return v;
}

int probe_map_users(void *bm) { return atomic_read(&((BlockMap *)bm)->users); }
// The module's own gate functions are used, so the users count changes exactly as on the driver's
// paths.
void probe_map_enter(void *bm) { CALL(enterUsersGate)(&((BlockMap *)bm)->users, &((BlockMap *)bm)->usersLock); }
void probe_map_leave(void *bm) { CALL(leaveUsersGate)(&((BlockMap *)bm)->users); }

unsigned long probe_map_wait_exclusive(void *bm)
{
	unsigned long flags = 0;
	// Returns with the map's usersLock held and interrupts saved in flags;
	// probe_map_release_exclusive must get those flags to unlock.
	CALL(waitForBlockMapUsers)((BlockMap *)bm, &flags);
	return flags;
}

void probe_map_release_exclusive(void *bm, unsigned long flags)
{
	spin_unlock_irqrestore(&((BlockMap *)bm)->usersLock, flags);
}

void probe_map_sem_down(void *bm) { down(&((BlockMap *)bm)->sem); }
void probe_map_sem_up(void *bm) { up(&((BlockMap *)bm)->sem); }

void *probe_backup_alloc(void)
{
	Backup *b = (Backup *)probe_zalloc(sizeof(Backup), GFP_KERNEL);
	// Apart from the zeroing, only mrLock is set up, which the held-request queue functions below
	// use.
	spin_lock_init(&b->mrLock);
	return b;
}

void probe_backup_free(void *b) { kfree(b); }

void *probe_mr_new(unsigned int startBN, unsigned int endBN)
{
	// next starts out zero from probe_zalloc, so a new request is linked to nothing.
	MakeRequest *mr = (MakeRequest *)probe_zalloc(sizeof(MakeRequest), GFP_NOIO);
	mr->startBN = startBN;
	mr->endBN = endBN;
	return mr;
}

void probe_addMRToQueue(void *b, void *mr) { CALL(addMRToQueue)((Backup *)b, (MakeRequest *)mr); }
void *probe_getTopMR(void *b) { return CALL(getTopMR)((Backup *)b); }
void probe_closeMR(void *mr) { CALL(closeMR)((MakeRequest *)mr); }
unsigned int probe_mr_start(void *mr) { return ((MakeRequest *)mr)->startBN; }
unsigned int probe_mr_end(void *mr) { return ((MakeRequest *)mr)->endBN; }
void *probe_mr_next(void *mr) { return ((MakeRequest *)mr)->next; }
int probe_mr_in_queue(void *b) { return atomic_read(&((Backup *)b)->mrInQueue); }
void *probe_mr_head(void *b) { return ((Backup *)b)->mrHead; }
void *probe_mr_tail(void *b) { return ((Backup *)b)->mrTail; }

// Reads the count field of the module's semaphore directly, with no lock.
unsigned int probe_signal_thread_count(void) { return ((struct semaphore *)probe_sym("signalThread"))->count; }

void probe_track_write(struct bio *bio) { CALL(korTrackWrite)(bio); }
// Writes are drained per disk; a bio without a block device drains with a NULL disk.
void probe_drain_writes(struct bio *bio) { CALL(korDrainWrites)(bio->bi_bdev ? bio->bi_bdev->bd_disk : NULL); }

void *probe_store_backup(unsigned int kdev, int blockSize, unsigned int maxCacheBlocks, unsigned int cacheMapSize)
{
	Backup *b = (Backup *)probe_zalloc(sizeof(Backup), GFP_KERNEL);

	init_rwsem(&b->cacheUsers);
	init_rwsem(&b->writers);
	spin_lock_init(&b->mrLock);
	b->diskInfo.kdev = kdev;
	b->diskInfo.blockSize = blockSize;
	// blocksPerPage is fixed against 4096 bytes: a blockSize of 1024 gives 4.
	b->diskInfo.blocksPerPage = 4096 / blockSize;
	// The locks are set up first because the store built next works under them.
	probe_store_build(b, maxCacheBlocks, cacheMapSize);
	return b;
}

int probe_store_build(void *p, unsigned int maxCacheBlocks, unsigned int cacheMapSize)
{
	Backup *b = (Backup *)p;
	unsigned int kdev = b->diskInfo.kdev;
	u32 pages = 0;

	b->maxCacheBlocks = maxCacheBlocks;
	// State 1 marks the store as under construction. If newBlockTable fails, the call returns 5
	// with state left at 1 and nothing else built. State 4 is set only after every step.
	b->state = 1;
	if (CALL(newBlockTable)(b))
		return 5;
	// The names take kdev's high part (kdev >> 20) and low part (kdev & 0xFFFFF) in two-digit hex,
	// so kdev (8 << 20) | 1 gives "korCP0801".
	sprintf(b->cpCacheName, "korCP%02x%02x", kdev >> 20, kdev & 0xFFFFF);
	sprintf(b->dataCacheName, "korDC%02x%02x", kdev >> 20, kdev & 0xFFFFF);
	b->cpCache = korCreateCache(b->cpCacheName, korCachePageSize(b->diskInfo.blocksPerPage));
	b->dataCache = korCreateCache(b->dataCacheName, b->diskInfo.blockSize);
	CALL(newBlockMap)(&b->cacheMap, cacheMapSize, NULL, 1, &pages);
	b->state = 4;
	return 0;
}

void probe_store_close(void *p)
{
	Backup *b = (Backup *)p;
	u32 freed = 0;

	// The store is torn down in the reverse of its build: caches first, then the cacheMap, then
	// the block maps and the table.
	CALL(closeCache)(b);
	CALL(closeBlockMap)(&b->cacheMap, &freed);
	CALL(closeBUBlockMap)(b);
	CALL(closeBlockTable)(b);
}

void probe_store_free(void *b)
{
	probe_store_close(b);
	kfree(b);
}

// The state is read and written by the I/O path at any moment.
void probe_set_state(void *b, unsigned int state) { writeState(&((Backup *)b)->state, state); }
// readState pairs with the writeState above, for the same reason.
unsigned int probe_backup_state(void *b) { return readState(&((Backup *)b)->state); }
void probe_failBackup(void *b, unsigned int error) { failBackup((Backup *)b, error); }

int probe_load_block_map(void *p, unsigned int size, const unsigned int *blocks, int count)
{
	Backup *b = (Backup *)p;
	u32 pages = 0;
	int ret = CALL(newBlockMap)(&b->blockMap, size, NULL, 1, &pages);
	// Blocks are set only if newBlockMap succeeded; setBlock's results are ignored, so the return
	// is newBlockMap's status alone.
	for (int i = 0; !ret && i < count; i++)
		CALL(setBlock)(&b->blockMap, blocks[i]);
	return ret;
}

void *probe_backup_block_map(void *b) { return &((Backup *)b)->blockMap; }
void *probe_backup_cache_map(void *b) { return &((Backup *)b)->cacheMap; }
int probe_doWeCacheBlock(void *b, unsigned int n) { return CALL(doWeCacheBlock)((Backup *)b, n); }
int probe_saveBlock(void *b, const void *data, unsigned int n) { return CALL(saveBlock)((Backup *)b, (void *)data, n); }
int probe_cacheRead(void *b, void *data, unsigned int n) { return CALL(cacheRead)((Backup *)b, data, n); }
int probe_cleanUpCache(void *b) { return CALL(cleanUpCache)((Backup *)b); }
unsigned int probe_anyDirtyBlock(void *b) { return CALL(anyDirtyBlock)((Backup *)b); }
int probe_newBlockTable(void *b) { return CALL(newBlockTable)((Backup *)b); }
void probe_closeBlockTable(void *b) { CALL(closeBlockTable)((Backup *)b); }
void probe_closeCache(void *b) { CALL(closeCache)((Backup *)b); }

int probe_counter(void *p, const char *name)
{
	Backup *b = (Backup *)p;
	static const struct {
		const char *name;
		unsigned long offset;
	} counters[] = {
		{"totalAllocCPs", offsetof(Backup, totalAllocCPs)},
		{"curAllocCPs", offsetof(Backup, curAllocCPs)},
		{"peakAllocCPs", offsetof(Backup, peakAllocCPs)},
		{"totalCBs", offsetof(Backup, totalCBs)},
		{"curCBs", offsetof(Backup, curCBs)},
		{"totalReadCBs", offsetof(Backup, totalReadCBs)},
		{"totalCleanedCBs", offsetof(Backup, totalCleanedCBs)},
		{"curAllocPages", offsetof(Backup, curAllocPages)},
		{"totalAllocPages", offsetof(Backup, totalAllocPages)},
	};
	for (unsigned int i = 0; i < sizeof(counters) / sizeof(counters[0]); i++)
		if (!strcmp(counters[i].name, name))
			return atomic_read((atomic_t *)((char *)b + counters[i].offset));
	return -999999;
}

const char *probe_cache_name(void *p, int which)
{
	Backup *b = (Backup *)p;
	// Any which other than 0 or 1 selects the data cache's name.
	return which == 0 ? b->htCacheName : which == 1 ? b->cpCacheName : b->dataCacheName;
}

// Like CALL, but dereferenced, so the module's variable can be read or assigned in place.
#define VAR(name) (*(__typeof__(&name))probe_sym(#name))

void *probe_disk_info_new(void) { return probe_zalloc(sizeof(DiskInfo), GFP_KERNEL); }
void probe_disk_info_free(void *di) { kfree(di); }

void probe_disk_info_preset(void *p, unsigned long long numBlocks, void *realMRF)
{
	DiskInfo *di = (DiskInfo *)p;
	di->numBlocks = numBlocks;
	// Sets the fields a test gives before calling getDiskInfo on this DiskInfo.
	di->realMRF = (make_request_fn *)realMRF;
}

void probe_disk_info_read(void *p, struct probe_disk_info *out)
{
	DiskInfo *di = (DiskInfo *)p;
	// Copied field by field, so host code sees the geometry without the driver's types; pointers
	// become void *.
	out->kdev = di->kdev;
	out->partitionStart = di->partitionStart;
	out->blockSize = di->blockSize;
	out->blocksPerPage = di->blocksPerPage;
	out->superBlock = di->superBlock;
	out->partitionSizeKB = di->partitionSizeKB;
	out->numBlocks = di->numBlocks;
	out->realMRF = (void *)di->realMRF;
	out->bdev = di->bdev;
	out->partitionLen = di->partitionLen;
	out->sectorsPerBlock = di->sectorsPerBlock;
	out->sectorsPerBlockShift = di->sectorsPerBlockShift;
}

int probe_getDiskInfo(void *di, unsigned int kdev) { return CALL(getDiskInfo)((DiskInfo *)di, kdev); }
void probe_closeDiskInfo(void *di) { CALL(closeDiskInfo)((DiskInfo *)di); }
void *probe_getRequestQueue(void *di) { return CALL(getRequestQueue)((DiskInfo *)di); }
int probe_getDiskMinor(unsigned int kdev) { return CALL(getDiskMinor)(kdev); }

void *probe_dev_backup(unsigned int kdev, unsigned long long numBlocks, int *status)
{
	Backup *b = (Backup *)probe_zalloc(sizeof(Backup), GFP_KERNEL);

	// The locks are set up as command 1 does, and numBlocks is stored before getDiskInfo runs on
	// diskInfo.
	init_MUTEX(&b->bSem);
	init_rwsem(&b->writers);
	init_rwsem(&b->cacheUsers);
	spin_lock_init(&b->mrLock);
	b->diskInfo.numBlocks = numBlocks;
	*status = CALL(getDiskInfo)(&b->diskInfo, kdev);
	// The Backup is returned whatever getDiskInfo reports; the caller checks *status.
	return b;
}

void probe_dev_backup_free(void *p)
{
	Backup *b = (Backup *)p;

	// The DiskInfo is closed before the Backup that holds it is freed.
	CALL(closeDiskInfo)(&b->diskInfo);
	kfree(b);
}

void *probe_backup_disk_info(void *b) { return &((Backup *)b)->diskInfo; }
void probe_set_backup_kdev(void *b, unsigned int kdev) { ((Backup *)b)->diskInfo.kdev = kdev; }
void probe_set_backup_block_size(void *b, int blockSize) { ((Backup *)b)->diskInfo.blockSize = blockSize; }

void probe_backup_flags(void *p, int *noLoadFromAutoMap, int *noStartAutoMap)
{
	Backup *b = (Backup *)p;
	*noLoadFromAutoMap = b->noLoadFromAutoMap;
	*noStartAutoMap = b->noStartAutoMap;
}

void probe_set_active_session(void *b)
{
	// activeSession is changed only under the write side of activeSessionUsers.
	down_write(&VAR(activeSessionUsers));
	VAR(activeSession) = (Backup *)b;
	up_write(&VAR(activeSessionUsers));
}

int probe_BIOToMinor(void *bdev, unsigned long long sector, unsigned int size)
{
	struct bio bio;

	// A zeroed bio on the stack with only its device, sector and size set; it is never submitted.
	memset(&bio, 0, sizeof(bio));
	bio.bi_bdev = (struct block_device *)bdev;
	bio.bi_sector = sector;
	bio.bi_size = size;
	return CALL(BIOToMinor)(&bio);
}

void probe_BIOToBlockNumbers(unsigned long long partitionStart, unsigned long long partitionLen, int shift,
			     unsigned long long sector, unsigned int size, unsigned int *startBN, unsigned int *endBN)
{
	DiskInfo di;
	struct bio bio;

	memset(&di, 0, sizeof(di));
	memset(&bio, 0, sizeof(bio));
	di.partitionStart = partitionStart;
	di.partitionLen = partitionLen;
	di.sectorsPerBlockShift = shift;
	// All geometry comes from shift: shift 3 gives 8 sectors per block and a blockSize of 512 << 3
	// = 4096.
	di.sectorsPerBlock = 1 << shift;
	di.blockSize = 512 << shift;
	bio.bi_sector = sector;
	bio.bi_size = size;
	bio.bi_rw = WRITE;
	CALL(BIOToBlockNumbers)(&di, &bio, startBN, endBN);
}

int probe_setMRF(void *b, void *fn) { return CALL(setMRF)((Backup *)b, (make_request_fn *)fn); }
int probe_setMRF_until(void *b, void *fn, const int *stop)
{
	// setMRF is looked up once, so the loop below makes no symbol lookups.
	__typeof__(&setMRF) hook = CALL(setMRF);
	int n = 0;

	// A do-while, so setMRF is hooked at least once even when *stop is already set. *stop is
	// loaded atomically on each round, so another thread's store is seen.
	do {
		hook((Backup *)b, (make_request_fn *)fn);
		n++;
	} while (!__atomic_load_n(stop, __ATOMIC_SEQ_CST));
	return n;
}

void *probe_getRealMRF(void *q) { return (void *)CALL(getRealMRF)((struct request_queue *)q); }
void probe_unsetQueueMRFAMS(void *q) { CALL(unsetQueueMRFAMS)((struct request_queue *)q); }
int probe_isInQueueList(void *q, unsigned int kdev) { return CALL(isInQueueList)((struct request_queue *)q, kdev); }
void probe_addQueueToList(void *q, unsigned int kdev) { CALL(addQueueToList)((struct request_queue *)q, kdev); }
void probe_unhookAllQueues(void) { CALL(unhookAllQueues)(); }

/* The registry is read within its exclusive hold, as its writers change it. */
static void registryHold(unsigned long *flags) { CALL(waitForQueueListUsers)(flags); }
// Releases the queueListUsersLock that waitForQueueListUsers leaves held, with the interrupt state
// it saved.
static void registryRelease(unsigned long flags) { spin_unlock_irqrestore(&VAR(queueListUsersLock), flags); }

// A linear search by queue pointer, NULL when q has no entry. It must run within registryHold, as
// its callers do.
static QueueList *registryEntry(void *q)
{
	QueueList *ql;

	list_for_each_entry(ql, &VAR(queueListHead), list)
		if (ql->rQueue == q)
			return ql;
	return NULL;
}

int probe_registry_queues(void **queues, void **realMRFs, int max)
{
	QueueList *ql;
	unsigned long flags;
	int n = 0;

	registryHold(&flags);
	list_for_each_entry(ql, &VAR(queueListHead), list) {
		// Every entry is counted, but only the first max are stored. With max 2 and three entries
		// the call fills two slots and returns 3, so a result above max means the arrays were too
		// short.
		if (n < max) {
			queues[n] = ql->rQueue;
			realMRFs[n] = (void *)ql->realMRF;
		}
		n++;
	}
	registryRelease(flags);
	return n;
}

int probe_registry_devs(void *q, unsigned int *kdevs, int max)
{
	QueueList *ql;
	DevList *dl;
	unsigned long flags;
	// -1 means q has no entry; an entry with an empty device list gives 0.
	int n = -1;

	registryHold(&flags);
	ql = registryEntry(q);
	if (ql) {
		n = 0;
		list_for_each_entry(dl, &ql->devList, list) {
			if (n < max)
				kdevs[n] = dl->kdev;
			n++;
		}
	}
	registryRelease(flags);
	return n;
}

int probe_registry_look(void *p, void **fn)
{
	struct request_queue *q = (struct request_queue *)p;
	unsigned long flags, qflags = 0;
	int listed;

	registryHold(&flags);
	listed = registryEntry(q) != NULL;
	// The queue's own lock, when it has one, is taken inside the registry hold, so the function
	// read and the listing come from one moment; the locks are released in reverse order.
	if (q->queue_lock)
		spin_lock_irqsave(q->queue_lock, qflags);
	*fn = (void *)q->make_request_fn;
	if (q->queue_lock)
		spin_unlock_irqrestore(q->queue_lock, qflags);
	registryRelease(flags);
	return listed;
}

// These counters are read without a lock, so they can change right after.
int probe_queue_list_users(void) { return atomic_read(&VAR(queueListUsers)); }
int probe_am_list_users(void) { return atomic_read(&VAR(amListUsers)); }
int probe_mrf_callers(void) { return atomic_read(&VAR(mrfCallers)); }

int probe_newAMS(void *b, void **ams) { return CALL(newAMS)((Backup *)b, (AutoMapSession **)ams); }
int probe_closeAMS(void *b) { return CALL(closeAMS)((Backup *)b); }
void probe_closeAllAMS(void) { CALL(closeAllAMS)(); }
void probe_errorAMS(void *b) { CALL(errorAMS)((Backup *)b); }
void probe_errorAMSDEV(unsigned int kdev) { CALL(errorAMSDEV)(kdev); }
int probe_countQueueAMS(void *q) { return CALL(countQueueAMS)((struct request_queue *)q); }

void *probe_ams(unsigned int kdev)
{
	AutoMapSession *(*table)[KOR_AM_DEVS] = VAR(amList);
	unsigned long flags;
	AutoMapSession *ams;

	CALL(waitForAMListUsers)(&flags);
	// amList is indexed by kdev's high part, then its low part: kdev (8 << 20) | 2 reads
	// table[8][2].
	ams = table[kdev >> 20][kdev & 0xFFFFF];
	// The lock is dropped right after the read, so the returned session is not pinned;
	// probe_ams_pin does that.
	spin_unlock_irqrestore(&VAR(amListUsersLock), flags);
	return ams;
}

unsigned int probe_ams_state(void *ams) { return amsState((AutoMapSession *)ams); }
void probe_set_ams_state(void *ams, unsigned int state) { setAMSState((AutoMapSession *)ams, state); }
void *probe_ams_map(void *ams) { return &((AutoMapSession *)ams)->map; }
void *probe_ams_disk_info(void *ams) { return &((AutoMapSession *)ams)->diskInfo; }
void probe_set_ams_key(void *ams, const unsigned char *key)
{
	// Exactly KOR_AMS_KEY_LEN bytes are copied, so key must hold at least that many.
	memcpy(((AutoMapSession *)ams)->sessionKey.key, key, KOR_AMS_KEY_LEN);
}
int probe_ams_users(void *ams) { return atomic_read(&((AutoMapSession *)ams)->users); }

void probe_ams_pin(void *ams)
{
	// Enters through the session's own users gate, as the driver's update does; probe_ams_unpin
	// leaves it.
	CALL(enterUsersGate)(&((AutoMapSession *)ams)->users, &((AutoMapSession *)ams)->usersLock);
}

void probe_ams_unpin(void *ams) { CALL(leaveUsersGate)(&((AutoMapSession *)ams)->users); }

// The snapshot's exclusive hold of a session; returns with its spinlock held.
unsigned long probe_ams_hold(void *ams)
{
	unsigned long flags;

	// waitForAMSUsers saves the interrupt state in flags; probe_ams_release needs them to unlock.
	CALL(waitForAMSUsers)((AutoMapSession *)ams, &flags);
	return flags;
}

void probe_ams_release(void *ams, unsigned long flags)
{
	// Unlocks the usersLock that probe_ams_hold returned with, restoring the interrupt state it
	// saved.
	spin_unlock_irqrestore(&((AutoMapSession *)ams)->usersLock, flags);
}

// The module's count of automap pages, read without a lock.
int probe_cur_am_pages(void) { return atomic_read(&VAR(curAllocAMPages)); }
