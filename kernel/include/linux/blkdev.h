/*
 * Declares the hook a block driver supplies to receive each submitted bio.
 */
#ifndef _EMU_LINUX_BLKDEV_H
#define _EMU_LINUX_BLKDEV_H
#include "linux/fs.h"
struct request_queue;
struct bio;
typedef int(make_request_fn)(struct request_queue *q, struct bio *bio);
#endif
