/*
 * kor-2.6-inflight.cpp - writes in flight. Every write the driver lets
 * through to a disk is counted until it completes: the snapshot waits for
 * the writes let through before its switch, as a device-mapper suspend
 * does, since a write still in the disk could land after the backup read
 * its block while marked only in the map the switch handed over; and the
 * unload waits for all of them, since their completions run this code.
 */
#include <linux/bio.h>
#include <linux/errno.h>
#include <linux/mempool.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/wait.h>
#include <asm/system.h>

#include "korlib.h"

/* What a counted write's own completion was, and the slot it counts in;
 * the write's bi_private while it is in the disk. */
typedef struct _KorWrite {
	bio_end_io_t *endIO;
	void *bioPrivate;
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

static KorWrite writeRecords[KOR_WRITE_RECORDS];
static unsigned long writeRecordsTaken[KOR_WRITE_RECORDS / BITS_PER_LONG];
static korCache *writeCache;
static mempool_t *writePool;

/*
 * Writes count in the slot of the epoch's parity. A drain moves the epoch
 * on and waits until the slot it left is empty; writes counted since go
 * to the other slot, so a drain ends whatever the load. Drains never
 * overlap: the snapshot and the close drain only while their backup
 * holds busy.
 */
static atomic_t writeEpoch = ATOMIC_INIT(0);
static atomic_t writesInFlight[2] = {ATOMIC_INIT(0), ATOMIC_INIT(0)};
static DECLARE_WAIT_QUEUE_HEAD(writesDrained);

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
static void writeDone(int slot)
{
	if (atomic_dec_and_test(&writesInFlight[slot])) {
		smp_mb();
		if ((atomic_read(&writeEpoch) & 1) != slot)
			wake_up(&writesDrained);
	}
}

/*
 * The completion of a counted write: every call goes on to the write's own
 * completion, and with the last one (before 2.6.24 a write may complete in
 * pieces) the record goes back and the count falls, as the last touch of
 * the module's data. An error ends the write as well. Runs in the
 * completion context: never sleeps.
 */
static KOR_BIO_END_IO_FORWARDING(korEndWrite)
{
	KorWrite *w = (KorWrite *)bio->bi_private;
	int slot = w->slot;

	bio->bi_end_io = w->endIO;
	bio->bi_private = w->bioPrivate;
	if (!KOR_BIO_LAST_PIECE(bio)) {
		if (bio->bi_end_io)
			KOR_BIO_FORWARD_END_IO(bio);
		bio->bi_end_io = korEndWrite;
		bio->bi_private = w;
		KOR_BIO_END_IO_RETURN(1);
	}
	putWriteRecord(w);
	/* The bio may be freed by its own completion. */
	if (bio->bi_end_io)
		KOR_BIO_FORWARD_END_IO(bio);
	writeDone(slot);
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
	KorWrite *w;
	int epoch;

	if (!(bio->bi_rw & 1) || bio->bi_end_io == korEndWrite)
		return;
	w = getWriteRecord(bio);
	w->endIO = bio->bi_end_io;
	w->bioPrivate = bio->bi_private;
	/* Counted in the epoch that is still current once the count is
	 * seen: a drain that moved on meanwhile either sees this count and
	 * waits for it, or is seen here, and the count moves with it. */
	for (;;) {
		epoch = atomic_read(&writeEpoch);
		atomic_inc(&writesInFlight[epoch & 1]);
		smp_mb();
		if (atomic_read(&writeEpoch) == epoch)
			break;
		writeDone(epoch & 1);
	}
	w->slot = epoch & 1;
	bio->bi_private = w;
	bio->bi_end_io = korEndWrite;
}

/* Moves the epoch on: the writes counted so far are in the slot returned,
 * later ones in the other. Never sleeps, so it may run under a spinlock. */
int korFlipWriteEpoch(void)
{
	int slot = atomic_read(&writeEpoch) & 1;

	atomic_inc(&writeEpoch);
	smp_mb();
	return slot;
}

/* Waits, as for I/O, until every write counted in slot has completed. */
void korWaitForWrites(int slot)
{
	DEFINE_WAIT(wait);

	for (;;) {
		prepare_to_wait(&writesDrained, &wait, TASK_UNINTERRUPTIBLE);
		if (!atomic_read(&writesInFlight[slot]))
			break;
		io_schedule();
	}
	finish_wait(&writesDrained, &wait);
}

/* Waits until every write counted so far has completed. May sleep. */
void korDrainWrites(void)
{
	korWaitForWrites(korFlipWriteEpoch());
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
 * waits for every counted write (two drains empty both slots, as nothing
 * is counted any more), then frees the pool. May sleep. */
void korCloseWriteTracking(void)
{
	if (!writePool)
		return;
	korDrainWrites();
	korDrainWrites();
	mempool_destroy(writePool);
	kmem_cache_destroy(writeCache);
	writePool = NULL;
	writeCache = NULL;
}
