/*
 * globals.h - records shared across the driver: block bitmaps, the
 * copy-on-write cache's buckets and entries, and the read windows.
 */
#ifndef _KOR_GLOBALS_H
#define _KOR_GLOBALS_H

#include <linux/mm.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <asm/atomic.h>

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

/* One bucket of the block table: the blocks whose low 12 bits match. */
typedef struct _HashTable {
	CachePage *busy;	/* newest entry; guarded by sem */
	struct semaphore sem;
} HashTable;

#define KOR_MAX_VM_PAGES 256

/* One read window of a handle; in use exactly when vma is set. */
typedef struct _BackupVMA {
	s32 vmPages;
	struct vm_area_struct *vma;
	struct page *mmPages[KOR_MAX_VM_PAGES];
} BackupVMA;

#endif
