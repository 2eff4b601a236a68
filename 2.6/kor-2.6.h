/*
 * kor-2.6.h - the per-handle Backup and the records of the block-layer
 * side: the backed-up partition's geometry, automap sessions, held
 * requests and the driver's own block reads.
 */
#ifndef _KOR_26_H
#define _KOR_26_H

#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/list.h>
#include <linux/rwsem.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/time.h>
#include <asm/atomic.h>
#include <asm/system.h>

#include "globals.h"
#include "korvel.h"

/* The driver's symbols have C linkage, as a kernel module's do. */
extern "C" {

/* The backed-up partition, as command 1 found it. */
typedef struct _PartitionCopy PartitionCopy;

typedef struct _DiskInfo {
	dev_t kdev;			/* major << 20 | minor */
	sector_t partitionStart;	/* first sector on the disk; 0 for a whole disk */
	s32 blockSize;			/* the mounted file system's block size */
	u32 blocksPerPage;		/* 4096 / blockSize */
	struct super_block *superBlock;	/* a reference held here, released by closeDiskInfo */
	sector_t partitionSizeKB;	/* partitionLen >> 1 */
	sector_t numBlocks;		/* file-system size in blocks, as the agent states it */
	make_request_fn *realMRF;	/* the disk queue's own request function */
	struct block_device *bdev;
	sector_t partitionLen;		/* in 512-byte sectors */
	s32 sectorsPerBlock;		/* blockSize >> 9 */
	s32 sectorsPerBlockShift;	/* log2(sectorsPerBlock) */
	PartitionCopy *partitions;	/* up to 2.6.27: a reference on the disk's partition copy */
} DiskInfo;

/* Change tracking of one device across backups; owned by amList. */
typedef struct _AutoMapSession {
	DiskInfo diskInfo;		/* copy taken when the session was made */
	volatile u32 state;		/* 0 not tracking or out of sync, 1 tracking */
	BlockMap map;			/* blocks written since the last snapshot */
	atomic_t users;			/* users gate: 1 when nobody is inside */
	spinlock_t usersLock;
	AMSessionKey sessionKey;
} AutoMapSession;

/* One bio held back for "vazevara"; queued on mrHead/mrTail under mrLock. */
typedef struct _MakeRequest {
	struct request_queue *q;
	struct bio *bio;
	u32 startBN;			/* first block touched, partition-relative */
	u32 endBN;			/* last block touched, inclusive */
	struct _MakeRequest *next;	/* the next younger request */
} MakeRequest;

/* One driver read of one block for the agent. */
typedef struct _BIORequest {
	struct bio *bio;		/* its buffer head hangs from bi_private */
} BIORequest;

/* A device registered on a hooked queue's registry entry. */
typedef struct _DevList {
	dev_t kdev;
	struct list_head list;
} DevList;

/*
 * The states of a Backup and of an AutoMapSession change without a lock
 * their readers hold: each is read afresh at every test, every read is
 * followed by a read barrier and every store by a full barrier.
 */
static inline u32 readState(volatile u32 *state)
{
	u32 s = __atomic_load_n(state, __ATOMIC_SEQ_CST);

	/* What the state guards (the maps, the cache) is read after it; pairs
	 * with the barrier after each change. It is also the read's only
	 * preemption point in the emulated kernel, where
	 * MapCommands.load_keeps_an_error_set_at_any_point_of_the_command
	 * pauses to catch a state read twice: without it, nothing does. */
	smp_rmb();
	return s;
}

static inline void writeState(volatile u32 *state, u32 value)
{
	__atomic_store_n(state, value, __ATOMIC_SEQ_CST);
	mb();
}

#define amsState(ams) readState(&(ams)->state)
#define setAMSState(ams, s) writeState(&(ams)->state, (s))

/* Backup states. 3 and 11 are never used; above 6 means error or closing. */
#define KOR_STATE_IDLE 0
#define KOR_STATE_STARTING 1
#define KOR_STATE_STARTED 2
#define KOR_STATE_SNAPSHOT 4
#define KOR_STATE_LOADING_MAP 5
#define KOR_STATE_MAP_LOADED 6
#define KOR_STATE_CLOSING 7
#define KOR_STATE_READ_FAILED 8
#define KOR_STATE_MAP_FAILED 9
#define KOR_STATE_CACHE_FULL 10
#define KOR_STATE_BUSY 12
#define KOR_STATE_NO_MR_MEMORY 13

#define KOR_HASH_BUCKETS 4096
#define KOR_CACHE_NAME_LEN 32

/*
 * One open handle of the control device, made by open and freed by
 * release. Commands of the handle serialise on bSem; intercepted I/O and
 * state changes meet on writers.
 */
typedef struct _Backup {
	struct semaphore bSem;
	volatile u32 state;		/* every store is followed by mb() */
	struct rw_semaphore writers;
	s32 maxVMPages;
	BackupVMA vmAreas[2];
	s32 noLoadFromAutoMap;
	s32 noStartAutoMap;
	struct timespec eTimeToFreeze;
	struct timespec eTimeFrozen;
	DiskInfo diskInfo;
	BlockMap blockMap;
	HashTable **blockTable;		/* KOR_HASH_BUCKETS bucket pointers */
	korCache *htCache;
	char htCacheName[KOR_CACHE_NAME_LEN];
	BlockMap cacheMap;
	struct rw_semaphore cacheUsers;	/* guards the copy-on-write store */
	korCache *cpCache;
	korCache *dataCache;
	char cpCacheName[KOR_CACHE_NAME_LEN];
	char dataCacheName[KOR_CACHE_NAME_LEN];
	u32 maxCacheBlocks;
	atomic_t mrInQueue;
	spinlock_t mrLock;		/* guards mrHead and mrTail; innermost */
	MakeRequest *mrHead;
	MakeRequest *mrTail;
	atomic_t ioctlCount;
	atomic_t totalAllocPages;
	atomic_t curAllocPages;
	atomic_t totalAllocCPs;
	atomic_t curAllocCPs;
	atomic_t peakAllocCPs;
	atomic_t totalCBs;
	atomic_t curCBs;
	atomic_t totalReadBlocks;
	atomic_t totalReadCBs;
	atomic_t totalCleanedCBs;
	atomic_t totalAllocBRs;
	atomic_t curAllocBRs;
	BIORequest **mmBIORequests;
	s32 startedCacheThread;
	s32 tookBusy;			/* this handle's command 1 took busy; only its close gives it back */
	/* korMRF calls that read this Backup from activeSession and have not
	 * yet let go of writers; the close frees it only at 0. */
	atomic_t mrfUsers;
	/*
	 * Guards vmAreas: mapping and unmapping hold it exclusively, faults
	 * and the read command shared. Taken inside mmap_sem (and inside bSem
	 * by the read command); nothing that holds it touches the agent's
	 * memory, so it never waits for mmap_sem.
	 */
	struct rw_semaphore vmUsers;
} Backup;

#define backupState(b) readState(&(b)->state)
#define setBackupState(b, s) writeState(&(b)->state, (s))

/*
 * Moves the state to `to` only while it lies between low and high: 1 when
 * it moved, 0 when another change came first. A full barrier follows.
 * Every change that may meet a failure of the I/O path goes through here,
 * so no plain store replaces a state it did not see.
 */
static inline int moveState(volatile u32 *state, u32 low, u32 high, u32 to)
{
	u32 old = readState(state);
	int moved = 0;

	while (old >= low && old <= high) {
		if (__atomic_compare_exchange_n(state, &old, to, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
			moved = 1;
			break;
		}
	}
	mb();
	return moved;
}

/* The backup's state from `from` to `to`, only if it still is `from`. */
#define moveBackupState(b, from, to) moveState(&(b)->state, (from), (from), (to))

/*
 * Fails the backup with an error state, unless it is closing or has failed
 * already: the first failure is the one the agent sees.
 */
static inline void failBackup(Backup *b, u32 error)
{
	moveState(&b->state, KOR_STATE_IDLE, KOR_STATE_MAP_LOADED, error);
}

/* The thin layer over the kernel's module, device and queue services. */
int korModRegister(int major, const char *name, struct file_operations *fops);
int korModGet(void);
void korModPut(void);
int korCheckModUse(void);
void doModuleUnload(void);
struct request_queue *korGetRequestQueue(struct block_device *bdev);
void korLockRequestQueue(struct request_queue *q, unsigned long *flags);
void korUnlockRequestQueue(struct request_queue *q, unsigned long *flags);


/* Request interception. */
int korMRF(struct request_queue *q, struct bio *bio);
int cacheMRFBlock(struct request_queue *q, struct bio *bio, s32 bioMinor);
int doWeCacheBlocks(Backup *b, u32 startBN, u32 endBN);
int newMR(Backup *b, struct request_queue *q, struct bio *bio, u32 startBN, u32 endBN);
void waitForMRFUsers(Backup *b);
int korAMRF(struct request_queue *q, struct bio *bio);
s32 BIOToMinor(struct bio *bio);
void BIOToBlockNumbers(DiskInfo *diskInfo, struct bio *bio, u32 *startBN, u32 *endBN);
void updateAM(struct bio *bio);

/* Writes in flight. */
void korTrackWrite(struct bio *bio);
int korFlipWriteEpoch(struct gendisk *disk);
void korWaitForWrites(struct gendisk *disk, int slot);
void korDrainWrites(struct gendisk *disk);
int korNewWriteTracking(void);
void korCloseWriteTracking(void);

/* Snapshot and sync. */
int ioctlSnapShot(Backup *b, void __user *userKey, u32 keyLen);
int ioctlSync(Backup *b);
struct timespec calcTimeDiff(const struct timespec &start, const struct timespec &end);

/* The driver's own block reads. */
struct buffer_head;
void initBH(Backup *b, struct buffer_head *bh, struct page *page, unsigned long offset, u32 blockNum);
void initBIO(Backup *b, struct bio *bio, struct buffer_head *bh);
void korBHEndIO(struct buffer_head *bh, int uptodate);
KOR_BIO_END_IO(korBIOEndIO);
int allocateBlockRequests(Backup *b);
void freeMMBRs(Backup *b);
int callRealMRF(Backup *b, struct bio *bio);
struct bio *submitBlockRead(Backup *b, struct page *page, unsigned long offset, u32 blockNum);
void releaseBlockRead(Backup *b, struct bio *bio);
int isRequestSubmitted(Backup *b, int i);
s32 readBlocks(Backup *b, u32 startBlockNum, u32 numBlocks, BackupVMA *bVMA);
s32 waitForSubmitted(Backup *b, u32 startBlockNum, u32 numBlocks);
void freeSubmitted(Backup *b, u32 numBlocks);

/* The copy-on-write worker. */
int backup_cache(void *unused);
void processMR(Backup *b, MakeRequest *mr);
void cacheBlock(Backup *b, u32 n);
/* Window page faults. */
struct page *korVMnopage(struct vm_area_struct *vma, unsigned long address, int *type);
#if KOR_VM_FAULT
int korVMfault(struct vm_area_struct *vma, struct vm_fault *vmf);
#endif
extern struct vm_operations_struct korVMOps;

/* The driver's copy of disks' partitions, where re-reads free them. */
int korCopyPartitions(struct block_device *bdev, PartitionCopy **copyp);
void korGetPartitionCopy(PartitionCopy *copy);
void korPutPartitionCopy(PartitionCopy *copy);
int korCopiedPartition(struct gendisk *disk, sector_t sector);

/* Disk geometry. */
int getDiskInfo(DiskInfo *diskInfo, dev_t kdev);
int getDiskGeometry(DiskInfo *diskInfo, dev_t kdev);
void closeDiskInfo(DiskInfo *diskInfo);
struct request_queue *getRequestQueue(DiskInfo *diskInfo);
int getDiskMinor(dev_t kdev);
void allocateBRCache(Backup *b);
void closeBRCache(Backup *b);

}

#endif
