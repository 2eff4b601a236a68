/*
 * kor-2.6-inflight.cpp - writes in flight. Every write the driver lets
 * through to a disk is counted, with the disk's own counts, until it
 * completes: the snapshot waits for the writes to its disk let through
 * before its switch, as a device-mapper suspend does, since a write still
 * in the disk could land after the backup read its block while marked only
 * in the map the switch handed over; and the unload waits for all of them,
 * since their completions run this code.
 */
#include <linux/bio.h>
#include <linux/errno.h>
#include <linux/mempool.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/wait.h>
#include <asm/system.h>

#include "korlib.h"

/*
 * Each disk's writes count in the slot of its epoch's parity. A drain
 * moves the epoch on and waits until the slot it left is empty; writes
 * counted since go to the other slot, so a drain ends whatever the load.
 * Disks share counts only where their numbers hash alike, which costs a
 * drain no more than a wait for the other disk's writes. Drains of a disk
 * never overlap: the snapshot and the close drain only while their backup
 * holds busy.
 */
typedef struct _WriteCount {
	atomic_t epoch;
	atomic_t inFlight[2];
} WriteCount;

/* What a counted write's own completion was, and where it counts; the
 * write's bi_private while it is in the disk. */
typedef struct _KorWrite {
	bio_end_io_t *endIO;
	void *bioPrivate;
	WriteCount *count;
	int slot;
} KorWrite;

/*
 * The records of the writes in the disk at a time come from a fixed set,
 * each claimed by an atomic bit: a write's way takes no allocation and no
 * lock. Beyond it they come from a pool, whose reserve serves when the
 * allocator refuses: a write then waits in the pool until a write in the
 * disk gives its record back, so none fails or goes uncounted for want of
 * memory. One reserved record would keep the writes going; a few let a
 * burst through at once.
 */
#define KOR_WRITE_RECORDS 64
#define KOR_WRITE_RESERVE 16
#define KOR_WRITE_COUNTS 64

static KorWrite writeRecords[KOR_WRITE_RECORDS];
static unsigned long writeRecordsTaken[(KOR_WRITE_RECORDS + BITS_PER_LONG - 1) / BITS_PER_LONG];
static korCache *writeCache;
static mempool_t *writePool;
static WriteCount writeCounts[KOR_WRITE_COUNTS];
static DECLARE_WAIT_QUEUE_HEAD(writesDrained);

/* The counts of disk's writes, by its device numbers. */
static WriteCount *diskCount(struct gendisk *disk)
{
	return &writeCounts[disk ? (u32)(disk->major * 31 + disk->first_minor) % KOR_WRITE_COUNTS : 0];
}

/* A record for a write: a free one of the set, looked for from a place
 * the bio's address picks so writers seldom meet, else the pool's. May
 * sleep. */
static KorWrite *getWriteRecord(struct bio *bio)
{
	unsigned long start = (unsigned long)bio / sizeof(struct bio);
	int i;

	for (i = 0; i < KOR_WRITE_RECORDS; i++) {
		int n = (int)((start + i) % KOR_WRITE_RECORDS);

		if (!test_bit(n, writeRecordsTaken) && !test_and_set_bit(n, writeRecordsTaken))
			return &writeRecords[n];
	}
	return (KorWrite *)mempool_alloc(writePool, GFP_NOIO);
}

/* Gives a record back, once read for the last time. Never sleeps. */
static void putWriteRecord(KorWrite *w)
{
	if (w >= writeRecords && w < writeRecords + KOR_WRITE_RECORDS) {
		smp_mb();
		clear_bit(w - writeRecords, writeRecordsTaken);
	} else {
		mempool_free(w, writePool);
	}
}

/* A counted write of the slot is over; the last one of a slot a drain
 * waits for wakes it. Completions in the current slot wake nobody. */
static void writeDone(WriteCount *c, int slot)
{
	if (atomic_dec_and_test(&c->inFlight[slot])) {
		smp_mb();
		if ((atomic_read(&c->epoch) & 1) != slot)
			wake_up(&writesDrained);
	}
}

/*
 * The completion of a counted write: every call goes on to the write's own
 * completion, and with the last one (before 2.6.24 a write may complete in
 * pieces) the record goes back and the count falls. An error ends the
 * write as well. mrfCallers covers the call, so the unload waits until it
 * has left the module's code. Runs in the completion context: never
 * sleeps.
 */
static KOR_BIO_END_IO_FORWARDING(korEndWrite)
{
	KorWrite *w = (KorWrite *)bio->bi_private;
	WriteCount *c = w->count;
	int slot = w->slot;

	atomic_inc(&mrfCallers);
	bio->bi_end_io = w->endIO;
	bio->bi_private = w->bioPrivate;
	if (!KOR_BIO_LAST_PIECE(bio)) {
		if (bio->bi_end_io)
			KOR_BIO_FORWARD_END_IO(bio);
		/* Whatever the piece's completion left there is the bio's own. */
		w->endIO = bio->bi_end_io;
		w->bioPrivate = bio->bi_private;
		bio->bi_end_io = korEndWrite;
		bio->bi_private = w;
		atomic_dec(&mrfCallers);
		KOR_BIO_END_IO_RETURN(1);
	}
	putWriteRecord(w);
	/* The bio may be freed by its own completion. */
	if (bio->bi_end_io)
		KOR_BIO_FORWARD_END_IO(bio);
	writeDone(c, slot);
	atomic_dec(&mrfCallers);
	KOR_BIO_END_IO_RETURN(0);
}

/*
 * Counts bio, a write about to be let through, until it completes. A bio
 * counted already (one the disk's function asks to be submitted again)
 * stays as it is, and reads are not counted. The count is taken before
 * the bio is marked in any automap: a drain that moved the epoch on
 * before this count did so under the session's gate, so the mark that
 * follows lands in the session's new map. Runs in the submitting task;
 * may sleep, waiting in the pool when memory is short.
 */
void korTrackWrite(struct bio *bio)
{
	WriteCount *c;
	KorWrite *w;
	int epoch;

	if (!(bio->bi_rw & 1) || bio->bi_end_io == korEndWrite)
		return;
	c = diskCount(bio->bi_bdev->bd_disk);
	w = getWriteRecord(bio);
	w->endIO = bio->bi_end_io;
	w->bioPrivate = bio->bi_private;
	/* Counted in the epoch that is still current once the count is
	 * seen: a drain that moved on meanwhile either sees this count and
	 * waits for it, or is seen here, and the count moves with it. */
	for (;;) {
		epoch = atomic_read(&c->epoch);
		atomic_inc(&c->inFlight[epoch & 1]);
		smp_mb();
		if (atomic_read(&c->epoch) == epoch)
			break;
		writeDone(c, epoch & 1);
	}
	w->count = c;
	w->slot = epoch & 1;
	bio->bi_private = w;
	bio->bi_end_io = korEndWrite;
}

static int flipCount(WriteCount *c)
{
	int slot = atomic_read(&c->epoch) & 1;

	atomic_inc(&c->epoch);
	smp_mb();
	return slot;
}

static void waitForCount(WriteCount *c, int slot)
{
	DEFINE_WAIT(wait);

	for (;;) {
		prepare_to_wait(&writesDrained, &wait, TASK_UNINTERRUPTIBLE);
		if (!atomic_read(&c->inFlight[slot]))
			break;
		io_schedule();
	}
	finish_wait(&writesDrained, &wait);
}

/* Moves disk's epoch on: its writes counted so far are in the slot
 * returned, later ones in the other. Never sleeps, so it may run under a
 * spinlock. */
int korFlipWriteEpoch(struct gendisk *disk)
{
	return flipCount(diskCount(disk));
}

/* Waits, as for I/O, until every write to disk counted in slot has
 * completed. */
void korWaitForWrites(struct gendisk *disk, int slot)
{
	waitForCount(diskCount(disk), slot);
}

/* Waits until every write to disk counted so far has completed. May
 * sleep. */
void korDrainWrites(struct gendisk *disk)
{
	WriteCount *c = diskCount(disk);

	waitForCount(c, flipCount(c));
}

/* The record cache and its pool, made at load: 0 or -ENOMEM. May sleep. */
int korNewWriteTracking(void)
{
	writeCache = korCreateCache("korvel_writes", sizeof(KorWrite));
	if (!writeCache)
		return -ENOMEM;
	writePool = mempool_create(KOR_WRITE_RESERVE, mempool_alloc_slab, mempool_free_slab, writeCache);
	if (!writePool) {
		kmem_cache_destroy(writeCache);
		writeCache = NULL;
		return -ENOMEM;
	}
	return 0;
}

/* At unload, once no queue carries a hook and no task is inside one:
 * waits for every counted write (two drains empty both slots of a count,
 * as nothing is counted any more) and for their completions to leave the
 * module's code, then frees the pool. May sleep. */
void korCloseWriteTracking(void)
{
	int i, pass;

	if (!writePool)
		return;
	for (i = 0; i < KOR_WRITE_COUNTS; i++)
		for (pass = 0; pass < 2; pass++)
			waitForCount(&writeCounts[i], flipCount(&writeCounts[i]));
	while (atomic_read(&mrfCallers))
		schedule();
	mempool_destroy(writePool);
	kmem_cache_destroy(writeCache);
	writePool = NULL;
	writeCache = NULL;
}
