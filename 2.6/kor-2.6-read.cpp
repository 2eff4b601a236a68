/*
 * kor-2.6-read.cpp - the driver's own one-block reads: set-up of their
 * buffer heads and bios, their completions, and the batch read of the
 * block-read command straight into the agent's window pages.
 */
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/buffer_head.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "korlib.h"

/* Prepares bh for reading block blockNum into page at offset. */
void initBH(Backup *b, struct buffer_head *bh, struct page *page, unsigned long offset, u32 blockNum)
{
	bh->b_blocknr = (sector_t)blockNum;
	bh->b_bdev = b->diskInfo.bdev;
	set_bh_page(bh, page, offset);
	bh->b_end_io = korBHEndIO;
	bh->b_size = b->diskInfo.blockSize;
	INIT_LIST_HEAD(&bh->b_assoc_buffers);
	bh->b_state = (1UL << BH_Lock) | (1UL << BH_Req) | (1UL << BH_Mapped);
	get_bh(bh);
}

/*
 * Prepares a one-segment bio for bh's block at its absolute sector on the
 * whole disk: it goes straight to the disk's own function, past the
 * partition remapping. Takes the waiter's second reference.
 */
void initBIO(Backup *b, struct bio *bio, struct buffer_head *bh)
{
	bio->bi_bdev = bh->b_bdev;
	bio->bi_sector = bh->b_blocknr * (sector_t)b->diskInfo.sectorsPerBlock + b->diskInfo.partitionStart;
	bio->bi_io_vec[0].bv_page = bh->b_page;
	bio->bi_io_vec[0].bv_len = bh->b_size;
	bio->bi_io_vec[0].bv_offset = (unsigned long)bh->b_data & 0xFFF;
	bio->bi_vcnt = 1;
	bio->bi_idx = 0;
	bio->bi_size = bh->b_size;
	bio->bi_private = bh;
	bio->bi_end_io = korBIOEndIO;
	bio_get(bio);
}

/* Runs in the completion context; must not sleep. The set-up reference
 * goes last: the waiter may free bh once it is gone. */
void korBHEndIO(struct buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		printk("<4>%s: buffer_head I/O error bh=%p, major=%d, minor=%d, block=%llu\n", __func__, (void *)bh,
		       bh->b_bdev->bd_dev >> 20, bh->b_bdev->bd_dev & 0xFFFFF, (unsigned long long)bh->b_blocknr);
	unlock_buffer(bh);
	put_bh(bh);
}

/* Runs in the completion context; must not sleep. Drops the completion's
 * bio reference as its last use of the bio. */
KOR_BIO_END_IO(korBIOEndIO)
{
	struct buffer_head *bh = (struct buffer_head *)bio->bi_private;

	if (!KOR_BIO_PIECEWISE && !bio_flagged(bio, BIO_UPTODATE))
		printk("<4>%s: IO error, bio=%p, major=%d, sector=%llu\n", __func__, (void *)bio,
		       bio->bi_bdev->bd_dev >> 20, (unsigned long long)bio->bi_sector);
	if (err == -EOPNOTSUPP) {
		set_bit(BIO_EOPNOTSUPP, &bio->bi_flags);
		set_buffer_eopnotsupp(bh);
	}
	if (KOR_BIO_PIECEWISE && bio->bi_size) {
		printk("<4>%s: IO info, size=%d\n", __func__, bio->bi_size);
		printk("<4>%s: IO error, bio=%p, major=%d, sector=%llu\n", __func__, (void *)bio,
		       bio->bi_bdev->bd_dev >> 20, (unsigned long long)bio->bi_sector);
		KOR_BIO_END_IO_RETURN(1);
	}
	bh->b_end_io(bh, bio_flagged(bio, BIO_UPTODATE) ? 1 : 0);
	bio_put(bio);
	KOR_BIO_END_IO_RETURN(0);
}

/* The read-request table, one slot per block a window holds: 0, or 5. May sleep. */
int allocateBlockRequests(Backup *b)
{
	u32 size = (u32)b->maxVMPages * b->diskInfo.blocksPerPage * sizeof(BIORequest *);

	b->mmBIORequests = (BIORequest **)vmalloc(size);
	if (!b->mmBIORequests)
		return 5;
	memset(b->mmBIORequests, 0, size);
	return 0;
}

void freeMMBRs(Backup *b)
{
	if (b->mmBIORequests) {
		vfree(b->mmBIORequests);
		b->mmBIORequests = NULL;
	}
}

/*
 * Hands bio to the disk's own request function, past the driver's hook.
 * A disk without a queue cannot take it: the bio is ended as failed, so
 * nobody waits for it without end. Returns 0. May sleep.
 */
int callRealMRF(Backup *b, struct bio *bio)
{
	struct request_queue *q = korGetRequestQueue(bio->bi_bdev);

	if (!q) {
		printk("<3>%s: Block read error: (bdev queue is null) MAJOR=%d MINOR=%d\n", __func__,
		       b->diskInfo.kdev >> 20, b->diskInfo.kdev & 0xFFFFF);
		korEndBioError(bio);
		return 0;
	}
	if (b->diskInfo.realMRF(q, bio))
		generic_make_request(bio);
	return 0;
}

/*
 * Sets up and submits the read of block blockNum into page at offset: the
 * bio, its buffer head hanging from bi_private. Allocations are retried
 * until they come. May sleep.
 */
struct bio *submitBlockRead(Backup *b, struct page *page, unsigned long offset, u32 blockNum)
{
	struct buffer_head *bh;
	struct bio *bio;

	while (!(bh = alloc_buffer_head(GFP_NOIO)))
		schedule();
	while (!(bio = bio_alloc(GFP_NOIO, 1)))
		schedule();
	atomic_inc(&b->curAllocBRs);
	atomic_inc(&b->totalAllocBRs);
	initBH(b, bh, page, offset, blockNum);
	initBIO(b, bio, bh);
	bio->bi_rw = READ;
	callRealMRF(b, bio);
	return bio;
}

/*
 * Releases a read set up by submitBlockRead, which has been waited for:
 * the buffer head once its completion has dropped its reference (the
 * completion unlocks first and lets go after), then the waiter's bio
 * reference. May sleep.
 */
void releaseBlockRead(Backup *b, struct bio *bio)
{
	struct buffer_head *bh = (struct buffer_head *)bio->bi_private;

	if (bh) {
		wait_on_buffer(bh);
		while (atomic_add_return(0, &bh->b_count))
			schedule();
		free_buffer_head(bh);
		bio->bi_private = NULL;
	}
	bio_put(bio);
	atomic_dec(&b->curAllocBRs);
}

int isRequestSubmitted(Backup *b, int i)
{
	return b->mmBIORequests[i] ? 1 : 0;
}

/*
 * Submits a read of every block of the request not held in the cache,
 * straight into the window's pages; waits for none of them. Returns the
 * count submitted. Called with bSem held; may sleep.
 */
s32 readBlocks(Backup *b, u32 startBlockNum, u32 numBlocks, BackupVMA *bVMA)
{
	u32 blocksPerPage = b->diskInfo.blocksPerPage;
	s32 count = 0;
	u32 i;

	for (i = 0; i < numBlocks; i++) {
		BIORequest *br;

		if (blockInMap(&b->cacheMap, startBlockNum + i))
			continue;
		br = (BIORequest *)allocRetry(sizeof(BIORequest));
		b->mmBIORequests[i] = br;
		br->bio = submitBlockRead(b, bVMA->mmPages[i / blocksPerPage],
					  (i % blocksPerPage) * (u32)b->diskInfo.blockSize, startBlockNum + i);
		atomic_inc(&b->totalReadBlocks);
		count++;
	}
	return count;
}

/* Zeroes what a failed read left in its target. */
static void zeroFailedRead(struct bio *bio)
{
	int s;

	for (s = 0; s < bio->bi_vcnt; s++) {
		struct bio_vec *bv = &bio->bi_io_vec[s];

		/* Segments are built within their page; one that is not
		 * would zero past it, so it is only reported. */
		if (bv->bv_offset + bv->bv_len > 4096) {
			printk("<2>%s: BIO segment greater than page size (offset=%d, length=%d)", "waitForSubmitted",
			       bv->bv_offset, bv->bv_len);
			continue;
		}
		memset((char *)page_address(bv->bv_page) + bv->bv_offset, 0, bv->bv_len);
	}
}

/*
 * Waits for every read readBlocks submitted: 0, or 12 when some failed,
 * whose blocks then read as zeros. In state 6 a block read successfully
 * is no longer protected; a failed one stays protected, so a retry still
 * reads it as at the snapshot. Called with bSem held; may sleep.
 */
s32 waitForSubmitted(Backup *b, u32 startBlockNum, u32 numBlocks)
{
	s32 result = 0;
	u32 i;

	for (i = 0; i < numBlocks; i++) {
		BIORequest *br = b->mmBIORequests[i];
		struct bio *bio;
		int good;

		if (!br)
			continue;
		bio = br->bio;
		wait_on_buffer((struct buffer_head *)bio->bi_private);
		good = bio_flagged(bio, BIO_UPTODATE);
		if (!good) {
			zeroFailedRead(bio);
			result = 12;
		}
		if (good && backupState(b) == KOR_STATE_MAP_LOADED)
			unSetBlock(&b->blockMap, startBlockNum + i);
	}
	return result;
}

/* Releases the request's reads; every one has been waited for. Called
 * with bSem held; may sleep. */
void freeSubmitted(Backup *b, u32 numBlocks)
{
	u32 i;

	for (i = 0; i < numBlocks; i++) {
		BIORequest *br = b->mmBIORequests[i];

		if (!br)
			continue;
		if (br->bio) {
			releaseBlockRead(b, br->bio);
			br->bio = NULL;
		}
		kfree(br);
		b->mmBIORequests[i] = NULL;
	}
}
