/*
 * shim-2.6.cpp - the thin layer over the kernel's module references,
 * character-device registration and request queues.
 */
#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/rcupdate.h>
#include <linux/bio.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/version.h>

#include "kor-2.6.h"

/* owner is set first, so every open file holds a module reference. */
int korModRegister(int major, const char *name, struct file_operations *fops)
{
	fops->owner = THIS_MODULE;
	return register_chrdev(major, name, fops);
}

/* 0 when a reference was taken, 1 when the module is going away. */
int korModGet(void)
{
	return try_module_get(THIS_MODULE) ? 0 : 1;
}

void korModPut(void)
{
	module_put(THIS_MODULE);
}

int korCheckModUse(void)
{
	return 0;
}

/* The queue of the disk that holds bdev; none without a device or disk. */
struct request_queue *korGetRequestQueue(struct block_device *bdev)
{
	if (!bdev || !bdev->bd_disk)
		return NULL;
	return bdev_get_queue(bdev);
}

/* Around a read or store of q's make_request_fn only. flags is left alone
 * when the queue has no lock. */
void korLockRequestQueue(struct request_queue *q, unsigned long *flags)
{
	if (q->queue_lock)
		spin_lock_irqsave(q->queue_lock, *flags);
}

void korUnlockRequestQueue(struct request_queue *q, unsigned long *flags)
{
	if (q->queue_lock)
		spin_unlock_irqrestore(q->queue_lock, *flags);
}
