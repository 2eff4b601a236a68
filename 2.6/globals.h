/*
 * globals.h - records shared across the driver: block bitmaps, the
 * copy-on-write cache's buckets and entries, and the read windows.
 */
#ifndef _KOR_GLOBALS_H
#define _KOR_GLOBALS_H

#include <linux/version.h>

/* ---- Kernel release differences: every one the driver meets is here ---- */

/* <linux/semaphore.h> arrived with 2.6.26; before, <asm/semaphore.h>. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 26)
#include <linux/semaphore.h>
#else
#include <asm/semaphore.h>
#endif

#include <linux/bio.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/mm.h>
#include <linux/rcupdate.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <asm/atomic.h>

/* The object cache type is kmem_cache_t up to 2.6.22, struct kmem_cache
 * after; and up to 2.6.22 kmem_cache_create also takes a destructor. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 23)
typedef kmem_cache_t korCache;
#else
typedef struct kmem_cache korCache;
#endif

/* A hardware-cache-aligned object cache without constructor. May sleep. */
static inline korCache *korCreateCache(const char *name, size_t size)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 23)
	return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, NULL, NULL);
#else
	return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, NULL);
#endif
}

/*
 * Up to 2.6.27 a partition re-read frees the replaced records at once, so
 * only the holder of the whole disk's open lock may walk them: the request
 * path reads the driver's own copy (kor-2.6-parts.cpp). From 2.6.28 they
 * are freed after an RCU grace period, and it walks them under
 * rcu_read_lock.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 28)
#define KOR_PARTITIONS_RCU 1
#else
#define KOR_PARTITIONS_RCU 0
#endif

/*
 * Partition p (from 1) of disk, or none. Up to 2.6.27 partitions live in
 * the array part[p - 1] (bounded by minors, which the caller checks); from
 * 2.6.28 in the table part_tbl, bounded by its len. Called under
 * rcu_read_lock from 2.6.28; before, only while the table cannot be
 * re-read (a partition of the disk is open).
 */
static inline struct hd_struct *korDiskPartition(struct gendisk *disk, int p)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 28)
	struct disk_part_tbl *tbl = rcu_dereference(disk->part_tbl);

	return p < tbl->len ? rcu_dereference(tbl->part[p]) : NULL;
#else
	return disk->part[p - 1];
#endif
}

/* Completes the whole bio with an I/O error; before 2.6.24 completion
 * takes the bytes done. */
static inline void korEndBioError(struct bio *bio)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 24)
	bio_endio(bio, bio->bi_size, -EIO);
#else
	bio_endio(bio, -EIO);
#endif
}

/*
 * Freezes the file system on bdev: its super block, or none. *thaw says
 * whether a thaw must follow: before 2.6.29 after every freeze; from
 * 2.6.29 freezes nest and a refusal comes back as an error pointer, which
 * froze nothing and so is given no thaw.
 */
static inline struct super_block *korFreezeBdev(struct block_device *bdev, int *thaw)
{
	struct super_block *sb = freeze_bdev(bdev);

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 29)
	if (IS_ERR(sb)) {
		*thaw = 0;
		return NULL;
	}
#endif
	*thaw = 1;
	return sb;
}

/*
 * Before 2.6.24 the block layer calls a bio's completion for every piece
 * that ends, with the bytes done, and wants 1 back while bytes remain;
 * from 2.6.24 it calls once, with the error only. KOR_BIO_PIECEWISE says
 * which, and the routine returns through KOR_BIO_END_IO_RETURN.
 */
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 24)
#define KOR_BIO_PIECEWISE 1
#define KOR_BIO_END_IO(name) int name(struct bio *bio, unsigned int, int err)
#define KOR_BIO_END_IO_RETURN(v) return (v)
#else
#define KOR_BIO_PIECEWISE 0
#define KOR_BIO_END_IO(name) void name(struct bio *bio, int err)
#define KOR_BIO_END_IO_RETURN(v) return
#endif

/*
 * A completion that stands in for a bio's own hands every call on to it
 * with the same arguments: KOR_BIO_END_IO_FORWARDING declares one,
 * KOR_BIO_FORWARD_END_IO(bio) calls the bio's current bi_end_io, and
 * KOR_BIO_LAST_PIECE(bio) says whether this call ends the bio (before
 * 2.6.24, once no bytes remain; from 2.6.24 every call does).
 */
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 24)
#define KOR_BIO_END_IO_FORWARDING(name) int name(struct bio *bio, unsigned int bytesDone, int err)
#define KOR_BIO_FORWARD_END_IO(bio) ((void)(bio)->bi_end_io(bio, bytesDone, err))
#define KOR_BIO_LAST_PIECE(bio) ((bio)->bi_size == 0)
#else
#define KOR_BIO_END_IO_FORWARDING(name) void name(struct bio *bio, int err)
#define KOR_BIO_FORWARD_END_IO(bio) ((bio)->bi_end_io(bio, err))
#define KOR_BIO_LAST_PIECE(bio) 1
#endif

/*
 * Window pages are served through the nopage entry up to 2.6.25 and
 * through fault, which wraps the same lookup, from 2.6.26.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 26)
#define KOR_VM_FAULT 1
#define KOR_VM_PAGE_ENTRY .fault = korVMfault
#else
#define KOR_VM_FAULT 0
#define KOR_VM_PAGE_ENTRY .nopage = korVMnopage
#endif

/* ---- Records ---- */

/* Blocks covered by one page of bitmap. */
#define KOR_BLOCKS_PER_MAP_PAGE (PAGE_SIZE * 8)

/*
 * One bit per block, least significant bit first, in whole pages of high
 * memory that are mapped only around each access. A map holds either no
 * pages (size 0) or all of them.
 */
typedef struct _BlockMap {
	u32 size;		/* blocks (bits) covered */
	u32 numBytes;		/* (size + 7) / 8 */
	struct page **map;	/* (numBytes + 4095) / 4096 pages, vmalloc'ed array */
	atomic_t users;		/* users gate: 1 when nobody is inside */
	spinlock_t usersLock;	/* users gate's lock */
	struct semaphore sem;	/* serialises the bit operations */
} BlockMap;

/* One saved block of the copy-on-write cache. */
typedef struct _CachePage {
	struct _CachePage *next;	/* next older entry of the bucket */
	void *data;			/* blockSize bytes from dataCache */
	u32 blockNum;
} CachePage;

/* The object size of the cache-page cache: 8 bytes and a word per block
 * of a page, and never less than a CachePage (which 64-bit builds make
 * larger). */
static inline size_t korCachePageSize(u32 blocksPerPage)
{
	size_t size = 8 + 4 * blocksPerPage;

	return size < sizeof(CachePage) ? sizeof(CachePage) : size;
}

/* One bucket of the block table: the blocks whose low 12 bits match. */
typedef struct _HashTable {
	CachePage *busy;	/* newest entry; guarded by sem */
	struct semaphore sem;
} HashTable;

#define KOR_MAX_VM_PAGES 256

/*
 * One read window of a handle; in use exactly when vma is set. Guarded by
 * the handle's vmUsers.
 */
typedef struct _BackupVMA {
	s32 vmPages;
	struct vm_area_struct *vma;
	struct page *mmPages[KOR_MAX_VM_PAGES];
	/* Never reused while the module is loaded: the window's mapping, and
	 * every copy and piece of it, carry it in vm_private_data. */
	unsigned long serial;
} BackupVMA;

#endif
