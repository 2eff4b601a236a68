/*
 * queueList.h - the registry of request queues the driver has hooked.
 */
#ifndef _KOR_QUEUELIST_H
#define _KOR_QUEUELIST_H

#include <linux/blkdev.h>
#include <linux/list.h>

/* One hooked request queue; guarded by the registry's users gate. */
typedef struct _QueueList {
	struct request_queue *rQueue;
	make_request_fn *realMRF;	/* the queue's own function, read under its lock */
	struct list_head devList;	/* DevList nodes, oldest first */
	struct list_head list;		/* link in queueListHead */
} QueueList;

#endif
