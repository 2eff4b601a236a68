#ifndef _EMU_LINUX_BLKDEV_H
#define _EMU_LINUX_BLKDEV_H
#include "linux/kernel.h"
#include "linux/fs.h"
#include "linux/genhd.h"
#include "linux/bio.h"
#include "linux/spinlock.h"

struct request_queue;
typedef int(make_request_fn)(struct request_queue *q, struct bio *bio);

/*
 * A disk's request queue. The block layer reads make_request_fn without
 * any lock and calls it without queue_lock; a driver that replaces the
 * function does so under queue_lock, when the queue has one. Non-zero from
 * the function asks the block layer to submit the bio again.
 */
struct request_queue {
	/* a make_request_fn, spelt out: in C++ a member may not reuse the
	 * name of a type it uses */
	int (*make_request_fn)(struct request_queue *q, struct bio *bio);
	spinlock_t *queue_lock;		/* none, or the disk driver's lock */
	spinlock_t __queue_lock;
	void *queuedata;		/* the disk driver's */
	unsigned long queue_flags;
	unsigned short hardsect_size;
};

/* May sleep unless the class is atomic. The queue has no function and no
 * lock until the driver gives them. */
__KERNEL_C struct request_queue *blk_alloc_queue(gfp_t gfp);
__KERNEL_C void blk_queue_make_request(struct request_queue *q, make_request_fn *fn);
__KERNEL_C void blk_cleanup_queue(struct request_queue *q);

/*
 * Hands the bio to its disk: a partition's bio is remapped to the whole
 * disk, a bio past the device's end fails, and the queue's function is
 * called again for as long as it asks. Runs in the submitter; may sleep
 * in the disk's function.
 */
__KERNEL_C void generic_make_request(struct bio *bio);
/* Sets the direction of the bio and submits it. */
__KERNEL_C void submit_bio(int rw, struct bio *bio);

/* The device must be open: its disk holds the queue. */
static inline struct request_queue *bdev_get_queue(struct block_device *bdev) { return bdev->bd_disk->queue; }
#endif
