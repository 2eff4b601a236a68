/*
 * kor-2.6-cow.cpp - "vazevara", the copy-on-write worker: takes the held
 * requests oldest first, saves the old content of every block a held
 * write will overwrite, and only then passes the write on.
 */
#include <linux/bio.h>
#include <linux/buffer_head.h>
#include <linux/completion.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/sched.h>

#include "korlib.h"

/*
 * Reads block n's content as it is on the disk now and saves it in the
 * store; a failure fails the backup and ends interception. Called by the
 * worker only. May sleep.
 */
void cacheBlock(Backup *b, u32 n)
{
	struct page *page;
	struct bio *bio;

	down_read(&b->cacheUsers);
	if (backupState(b) > KOR_STATE_MAP_LOADED)
		goto out_unlock;
	page = alloc_page(GFP_NOIO);
	if (!page) {
		failBackup(b, KOR_STATE_CACHE_FULL);
		errorAMS(b);
		goto out_unlock;
	}
	atomic_inc(&b->totalAllocPages);
	atomic_inc(&b->curAllocPages);

	bio = submitBlockRead(b, page, 0, n);
	wait_on_buffer((struct buffer_head *)bio->bi_private);
	if (!bio_flagged(bio, BIO_UPTODATE)) {
		failBackup(b, KOR_STATE_READ_FAILED);
		printk("<3>%s: Block read error blockNum=%u MAJOR=%d MINOR=%d\n", __func__, n,
		       b->diskInfo.kdev >> 20, b->diskInfo.kdev & 0xFFFFF);
		errorAMS(b);
	} else if (saveBlock(b, page_address(page), n)) {
		printk("<3>%s: Error caching blockNum=%u MAJOR=%d MINOR=%d\n", __func__, n, b->diskInfo.kdev >> 20,
		       b->diskInfo.kdev & 0xFFFFF);
		errorAMS(b);
	}
	releaseBlockRead(b, bio);
	__free_pages(page, 0);
	atomic_dec(&b->curAllocPages);
out_unlock:
	up_read(&b->cacheUsers);
}

/*
 * Passes one held request on, a write only after the old content of each
 * of its blocks still needed is saved; then frees it. Any request with the
 * write bit set writes the disk, whatever its read-ahead bit says. Called
 * by the worker only. May sleep.
 */
void processMR(Backup *b, MakeRequest *mr)
{
	struct bio *bio = mr->bio;
	u32 n;

	/* The bio may complete and be freed once passed on: read it first. */
	if (bio->bi_rw & 1) {
		for (n = mr->startBN; n <= mr->endBN; n++) {
			if (doWeCacheBlock(b, n))
				cacheBlock(b, n);
			if (n == 0xFFFFFFFF)
				break;
		}
		korTrackWrite(bio);
		callRealMRF(b, bio);
		for (n = mr->startBN; n <= mr->endBN; n++) {
			if (doWeCacheBlock(b, n))
				setBlock(&b->cacheMap, n);
			if (n == 0xFFFFFFFF)
				break;
		}
	} else {
		callRealMRF(b, bio);
	}
	atomic_dec(&b->mrInQueue);
	closeMR(mr);
}

/*
 * The worker's body. daemonize blocks every signal, so none ends it or
 * wakes it; should one still get through, its sleep is taken up again
 * without a count, never treated as a wake-up.
 */
int backup_cache(void *unused)
{
	Backup *b;
	MakeRequest *mr;

	(void)unused;
	daemonize("vazevara");
	printk("<6>%s: vazevara thread started%s", __func__, "\n");
	complete(&backup_cacheThreadStartCompleted);

	/* The flag is tested only after a count is taken: a worker that saw
	 * the stop before its sleep would leave the stop's count behind. */
	for (;;) {
		while (down_interruptible(&signalThread))
			flush_signals(current);
		if (atomic_read(&backup_cacheThreadContinue) != 1)
			break;
		/* The close drains this backup's queue before it clears
		 * activeSession and stops the worker after that. */
		b = activeSession;
		if (b && backupState(b) > KOR_STATE_STARTED) {
			mr = getTopMR(b);
			if (mr)
				processMR(b, mr);
		}
	}
	up(&signalThread);
	printk("<6>%s: backupd thread exiting%s", __func__, "\n");
	complete_and_exit(&backup_cacheThreadExited, 0);
}
