// Probes of the backup road, compiled with the driver's headers (see
// probe_road.h).
#include <linux/bio.h>
#include <linux/buffer_head.h>
#include <linux/fs.h>
#include <linux/highmem.h>
#include <linux/mm.h>
#include <linux/slab.h>

#include "korlib.h"
#include "probe.h"
#include "probe_road.h"

#define CALL(name) ((__typeof__(&name))probe_sym(#name))
// Unlike CALL, this dereferences the symbol's address, so the module's variable can be both read
// and assigned through it.
#define VAR(name) (*(__typeof__(&name))probe_sym(#name))

// The steps run in dependency order: getDiskInfo supplies blockSize and blocksPerPage, which the
// window size and both caches need. Any failing status jumps to the full close, which frees b, so
// the caller gets NULL and the status.
void *probe_road_start(unsigned int kdev, unsigned int totalBlocks, unsigned int maxCacheBlocks, int *status)
{
	Backup *b = (Backup *)kmalloc(sizeof(Backup), GFP_KERNEL);
	u32 pages = 0;

	// Zeroing first means every field a failed start never reached is zero when the close tears it
	// down.
	memset(b, 0, sizeof(Backup));
	// The locks are set up before any step that can fail, because the close takes bSem and writers
	// even on the failure path.
	init_MUTEX(&b->bSem);
	init_rwsem(&b->writers);
	init_rwsem(&b->cacheUsers);
	spin_lock_init(&b->mrLock);
	b->diskInfo.numBlocks = totalBlocks;
	b->maxCacheBlocks = maxCacheBlocks;
	*status = CALL(getDiskInfo)(&b->diskInfo, kdev);
	if (*status)
		goto out_free;
	// (blockSize << 8) >> 12 is blockSize * 256 / 4096; a 4096-byte block gives 256 pages.
	b->maxVMPages = (b->diskInfo.blockSize << 8) >> 12;
	setBackupState(b, KOR_STATE_STARTING);
	*status = CALL(newBlockTable)(b);
	if (*status)
		goto out_free;
	*status = CALL(startWorkQueue)(b);
	if (*status)
		goto out_free;
	// The part of kdev above bit 20 and its low 20 bits name the caches. For example, kdev (8 <<
	// 20) | 1 gives "korCP0801".
	sprintf(b->cpCacheName, "korCP%02x%02x", kdev >> 20, kdev & 0xFFFFF);
	sprintf(b->dataCacheName, "korDC%02x%02x", kdev >> 20, kdev & 0xFFFFF);
	b->cpCache = korCreateCache(b->cpCacheName, korCachePageSize(b->diskInfo.blocksPerPage));
	b->dataCache = korCreateCache(b->dataCacheName, b->diskInfo.blockSize);
	*status = CALL(newBlockMap)(&b->cacheMap, totalBlocks, NULL, 1, &pages);
	if (*status)
		goto out_free;
	// The pages newBlockMap reports go into both the current and the total counters. The close
	// subtracts what closeBlockMap frees from the current one only.
	atomic_add(pages, &b->curAllocPages);
	atomic_add(pages, &b->totalAllocPages);
	// The request function is recorded here, before probe_road_snapshot hooks the queue with
	// korMRF.
	b->diskInfo.realMRF = CALL(getRealMRF)(CALL(getRequestQueue)(&b->diskInfo));
	*status = CALL(allocateBlockRequests)(b);
	if (*status)
		goto out_free;
	// activeSession is published only after every step succeeded.
	VAR(activeSession) = b;
	setBackupState(b, KOR_STATE_STARTED);
	return b;

out_free:
	probe_road_close(b);
	return NULL;
}

int probe_road_snapshot(void *p)
{
	Backup *b = (Backup *)p;
	u32 pages = 0;
	int ret;

	// The map and the hook are changed with writers held exclusively. The state moves to SNAPSHOT
	// only when setMRF returns 0.
	down_write(&b->writers);
	CALL(newBlockMap)(&b->blockMap, (u32)b->diskInfo.numBlocks, NULL, 0, &pages);
	atomic_add(pages, &b->curAllocPages);
	ret = CALL(setMRF)(b, (make_request_fn *)probe_sym("korMRF"));
	if (!ret)
		setBackupState(b, KOR_STATE_SNAPSHOT);
	up_write(&b->writers);
	return ret;
}

void probe_road_load_map(void *p, const unsigned int *blocks, int count)
{
	Backup *b = (Backup *)p;
	int i;

	down_write(&b->writers);
	// Any existing backup block map is closed before the listed blocks are loaded. The state
	// passes through LOADING_MAP to MAP_LOADED under writers.
	setBackupState(b, KOR_STATE_LOADING_MAP);
	CALL(closeBUBlockMap)(b);
	probe_load_block_map(b, (u32)b->diskInfo.numBlocks, blocks, count);
	setBackupState(b, KOR_STATE_MAP_LOADED);
	up_write(&b->writers);
	(void)i;
}

void probe_road_close(void *b)
{
	// Begin takes bSem and then writers, and finish releases them in reverse order. A test can run
	// code between the two halves with both held.
	probe_road_close_begin(b);
	probe_road_close_finish(b);
}

void probe_road_close_begin(void *p)
{
	Backup *b = (Backup *)p;

	down(&b->bSem);
	down_write(&b->writers);
}

void probe_road_close_finish(void *p)
{
	Backup *b = (Backup *)p;
	struct request_queue *q;
	unsigned long flags;
	u32 freed = 0;

	q = CALL(getRequestQueue)(&b->diskInfo);
	// The queue's function is only handed back when the backup is not idle.
	if (q && backupState(b) != KOR_STATE_IDLE)
		CALL(unsetQueueMRFAMS)(q);
	// States up to MAP_LOADED become CLOSING. A higher state, such as a failure state, is kept as
	// it is.
	if (backupState(b) <= KOR_STATE_MAP_LOADED)
		setBackupState(b, KOR_STATE_CLOSING);
	// The drain runs only while a worker pid is recorded. It rechecks mrInQueue under mrLock and
	// yields between checks until no held request is left, and it does not end while one stays
	// queued.
	if (VAR(backup_cachePID) > 0) {
		for (;;) {
			spin_lock_irqsave(&b->mrLock, flags);
			if (atomic_read(&b->mrInQueue) < 1) {
				spin_unlock_irqrestore(&b->mrLock, flags);
				break;
			}
			spin_unlock_irqrestore(&b->mrLock, flags);
			schedule();
		}
	}
	down_write(&VAR(activeSessionUsers));
	// activeSession is cleared only if it still points at this backup, under activeSessionUsers
	// held exclusively.
	if (VAR(activeSession) == b)
		VAR(activeSession) = NULL;
	up_write(&VAR(activeSessionUsers));
	// The worker is stopped before the window, read requests, cache, disk info, maps and block
	// table are freed.
	CALL(killWorkQueue)(b);
	probe_window_free(b);
	CALL(freeMMBRs)(b);
	CALL(closeCache)(b);
	CALL(closeDiskInfo)(&b->diskInfo);
	CALL(closeBUBlockMap)(b);
	// cacheMap is closed only if it was made, since a start that failed early leaves it zero.
	if (b->cacheMap.map) {
		CALL(closeBlockMap)(&b->cacheMap, &freed);
		atomic_sub(freed, &b->curAllocPages);
	}
	CALL(closeBlockTable)(b);
	up_write(&b->writers);
	up(&b->bSem);
	// The locks inside b are released and waitForMRFUsers returns before b itself is freed.
	CALL(waitForMRFUsers)(b);
	kfree(b);
}

void probe_road_state(void *b, unsigned int state) { setBackupState((Backup *)b, state); }

int probe_road_counter(void *p, const char *name)
{
	Backup *b = (Backup *)p;
	static const struct {
		const char *name;
		unsigned long offset;
	} counters[] = {
		{"curAllocBRs", offsetof(Backup, curAllocBRs)},
		{"totalAllocBRs", offsetof(Backup, totalAllocBRs)},
		{"totalReadBlocks", offsetof(Backup, totalReadBlocks)},
		{"mrInQueue", offsetof(Backup, mrInQueue)},
	};
	// Names in the table are read at their offset in b; for example, "mrInQueue" reads the atomic
	// at offsetof(Backup, mrInQueue). Any other name goes to probe_counter.
	for (unsigned int i = 0; i < sizeof(counters) / sizeof(counters[0]); i++)
		if (!strcmp(counters[i].name, name))
			return atomic_read((atomic_t *)((char *)b + counters[i].offset));
	return probe_counter(b, name);
}

void *probe_active_session(void)
{
	void *b;

	// activeSession is read under activeSessionUsers held shared, the lock the close clears it
	// under.
	down_read(&VAR(activeSessionUsers));
	b = VAR(activeSession);
	up_read(&VAR(activeSessionUsers));
	return b;
}

unsigned int probe_worker_pid(void) { return VAR(backup_cachePID); }

void probe_window_new(void *p, int pages)
{
	BackupVMA *w = &((Backup *)p)->vmAreas[0];
	int i;

	// One zeroed page per window page. pages must fit in mmPages.
	for (i = 0; i < pages; i++) {
		w->mmPages[i] = alloc_page(GFP_KERNEL);
		memset(page_address(w->mmPages[i]), 0, PAGE_SIZE);
	}
	w->vmPages = pages;
}

static char *windowAddr(Backup *b, unsigned int offset)
{
	// The offset splits into a page index and a position in that page; with 4096-byte pages,
	// offset 5000 is byte 904 of page 1.
	return (char *)page_address(b->vmAreas[0].mmPages[offset / PAGE_SIZE]) + offset % PAGE_SIZE;
}

void probe_window_read(void *b, unsigned int offset, void *out, unsigned int len)
{
	unsigned int done = 0;

	while (done < len) {
		// Each piece stops at a page end. For example, offset 4000 and len 200 copy 96 bytes from
		// page 0, then 104 from page 1.
		unsigned int at = offset + done, piece = PAGE_SIZE - at % PAGE_SIZE;

		if (piece > len - done)
			piece = len - done;
		memcpy((char *)out + done, windowAddr((Backup *)b, at), piece);
		done += piece;
	}
}

void probe_window_fill(void *p, unsigned char byte)
{
	BackupVMA *w = &((Backup *)p)->vmAreas[0];
	int i;

	for (i = 0; i < w->vmPages; i++)
		memset(page_address(w->mmPages[i]), byte, PAGE_SIZE);
}

void probe_window_free(void *p)
{
	BackupVMA *w = &((Backup *)p)->vmAreas[0];
	int i;

	for (i = 0; i < w->vmPages; i++)
		__free_pages(w->mmPages[i], 0);
	// Resetting vmPages makes a later free, or the close's call, free nothing more.
	w->vmPages = 0;
}


int probe_readBlocks(void *b, unsigned int start, unsigned int n)
{
	return CALL(readBlocks)((Backup *)b, start, n, &((Backup *)b)->vmAreas[0]);
}

int probe_waitForSubmitted(void *b, unsigned int start, unsigned int n)
{
	return CALL(waitForSubmitted)((Backup *)b, start, n);
}

void probe_freeSubmitted(void *b, unsigned int n) { CALL(freeSubmitted)((Backup *)b, n); }
int probe_isRequestSubmitted(void *b, int i) { return CALL(isRequestSubmitted)((Backup *)b, i); }
int probe_allocateBlockRequests(void *b) { return CALL(allocateBlockRequests)((Backup *)b); }
void probe_freeMMBRs(void *b) { CALL(freeMMBRs)((Backup *)b); }
int probe_has_block_requests(void *b) { return ((Backup *)b)->mmBIORequests != NULL; }

int probe_read_command(void *p, unsigned int start, unsigned int n)
{
	Backup *b = (Backup *)p;
	u32 bs = b->diskInfo.blockSize, i;
	int count, status;

	// bSem is held for the whole command.
	down(&b->bSem);
	count = probe_readBlocks(b, start, n);
	// This pass runs only when readBlocks returned fewer than n. cacheRead is given block start+i
	// for each unsubmitted slot, at window offset i * blockSize, so block 2 of 4096-byte blocks
	// lands at offset 8192.
	for (i = 0; (u32)count < n && i < n; i++)
		if (!probe_isRequestSubmitted(b, i))
			CALL(cacheRead)(b, windowAddr(b, i * bs), start + i);
	status = probe_waitForSubmitted(b, start, n);
	// After the wait, each submitted block is passed through cacheRead again, which overlays old
	// contents saved meanwhile onto the disk data.
	for (i = 0; i < n; i++)
		if (probe_isRequestSubmitted(b, i))
			CALL(cacheRead)(b, windowAddr(b, i * bs), start + i);
	// Submitted requests are freed only when readBlocks reported any.
	if (count)
		probe_freeSubmitted(b, n);
	/* Data of a backup that failed meanwhile may be post-snapshot. */
	if (backupState(b) > KOR_STATE_MAP_LOADED)
		status = 2;
	up(&b->bSem);
	return status;
}

void probe_hold(void *b, void *q, void *bio, unsigned int startBN, unsigned int endBN)
{
	// The request is zeroed, so fields not set here reach the worker as 0.
	MakeRequest *mr = (MakeRequest *)kmalloc(sizeof(MakeRequest), GFP_NOIO);

	memset(mr, 0, sizeof(MakeRequest));
	mr->q = (struct request_queue *)q;
	mr->bio = (struct bio *)bio;
	mr->startBN = startBN;
	mr->endBN = endBN;
	CALL(addMRToQueue)((Backup *)b, mr);
}

int probe_startWorkQueue(void *b) { return CALL(startWorkQueue)((Backup *)b); }
void probe_killWorkQueue(void *b) { CALL(killWorkQueue)((Backup *)b); }

void probe_stop_worker_again(void)
{
	// The run flag is cleared before signalThread is raised, so the woken worker sees the stop.
	atomic_set((atomic_t *)probe_sym("backup_cacheThreadContinue"), 0);
	up((struct semaphore *)probe_sym("signalThread"));
}
void probe_writers_down(void *b) { down_write(&((Backup *)b)->writers); }
void probe_writers_up(void *b) { up_write(&((Backup *)b)->writers); }
int probe_mrf_users(void *b) { return atomic_read(&((Backup *)b)->mrfUsers); }

void probe_registry_set_real(void *q, void *fn)
{
	QueueList *ql;
	unsigned long flags;

	// waitForQueueListUsers returns with queueListUsersLock held and flags saved; the unlock below
	// releases it. Every entry whose queue is q gets fn.
	CALL(waitForQueueListUsers)(&flags);
	list_for_each_entry(ql, &VAR(queueListHead), list)
		if (ql->rQueue == q)
			ql->realMRF = (make_request_fn *)fn;
	spin_unlock_irqrestore(&VAR(queueListUsersLock), flags);
}

int probe_read_without_queue(unsigned int kdev)
{
	Backup *b = (Backup *)kmalloc(sizeof(Backup), GFP_KERNEL);
	struct block_device *bdev = (struct block_device *)kmalloc(sizeof(struct block_device), GFP_KERNEL);
	struct page *page = alloc_page(GFP_KERNEL);
	struct bio *bio;
	int uptodate;

	memset(b, 0, sizeof(Backup));
	memset(bdev, 0, sizeof(struct block_device));
	bdev->bd_dev = kdev;
	b->diskInfo.kdev = kdev;
	b->diskInfo.bdev = bdev;
	// 8 sectors of 512 bytes make one 4096-byte block, one per page.
	b->diskInfo.blockSize = 4096;
	b->diskInfo.sectorsPerBlock = 8;
	b->diskInfo.blocksPerPage = 1;
	// Block 3 is read; the completion is awaited on the buffer_head kept in bi_private.
	bio = CALL(submitBlockRead)(b, page, 0, 3);
	wait_on_buffer((struct buffer_head *)bio->bi_private);
	uptodate = bio_flagged(bio, BIO_UPTODATE);
	CALL(releaseBlockRead)(b, bio);
	__free_pages(page, 0);
	kfree(bdev);
	kfree(b);
	return uptodate;
}
