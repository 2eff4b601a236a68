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

/* ---- Kernel release differences: every one the driver meets is here ---- */

/* A hardware-cache-aligned object cache without constructor; up to 2.6.22
 * kmem_cache_create also takes a destructor. */
struct kmem_cache *korCreateCache(const char *name, size_t size)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 23)
	return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, NULL, NULL);
#else
	return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, NULL);
#endif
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

/*
 * Partition p (from 1) of disk, or none. Up to 2.6.27 partitions live in
 * the array part[p - 1] (bounded by minors, which the caller checks); from
 * 2.6.28 in the table part_tbl, bounded by its len. Called under
 * rcu_read_lock: a re-read of the partition table publishes new records
 * and never frees old ones under a reader.
 */
struct hd_struct *korDiskPartition(struct gendisk *disk, int p)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 28)
	struct disk_part_tbl *tbl = rcu_dereference(disk->part_tbl);

	return p < tbl->len ? rcu_dereference(tbl->part[p]) : NULL;
#else
	return rcu_dereference(disk->part[p - 1]);
#endif
}

/* Completes the whole bio with an I/O error; before 2.6.24 completion takes
 * the bytes done. */
void korEndBioError(struct bio *bio)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 24)
	bio_endio(bio, bio->bi_size, -EIO);
#else
	bio_endio(bio, -EIO);
#endif
}
