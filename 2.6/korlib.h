/*
 * korlib.h - the module-wide state of the backup engine and the
 * operations the control device's side offers the rest of the driver.
 */
#ifndef _KOR_KORLIB_H
#define _KOR_KORLIB_H

#include <linux/completion.h>
#include <linux/fs.h>
#include <linux/list.h>
#include <linux/rwsem.h>
#include <linux/spinlock.h>
#include <asm/atomic.h>

#include "kor-2.6.h"
#include "queueList.h"

extern "C" {

/* Major, minor, second minor and build number; KOR_VERSION_NUMBERS lists all four in that order,
   with major first. */
#define KOR_VERSION_MAJOR 3
#define KOR_VERSION_MINOR 1
#define KOR_VERSION_MINOR2 0
#define KOR_BUILD 9504
/* The four numbers of every version banner. */
#define KOR_VERSION_NUMBERS KOR_VERSION_MAJOR, KOR_VERSION_MINOR, KOR_VERSION_MINOR2, KOR_BUILD

/* Automap sessions exist for majors and minors below this only. */
#define KOR_AM_DEVS 256

/* These are extern declarations of the module-wide state. Each one must be defined in exactly one
   translation unit, and every file that includes this header shares that single object. */
extern atomic_t initDone;
extern atomic_t busy;
extern spinlock_t busyLock;
extern Backup *activeSession;
extern struct rw_semaphore activeSessionUsers;
/* A 256 by 256 table of session pointers, 65536 slots in all. By KOR_AM_DEVS, a device whose major
   or minor is 256 or more has no slot here. */
extern AutoMapSession *amList[KOR_AM_DEVS][KOR_AM_DEVS];
/* This counter and its spinlock have the types enterUsersGate takes. Each enter on them must be
   matched by one leaveUsersGate on the same counter. */
extern atomic_t amListUsers;
extern spinlock_t amListUsersLock;
/* Heads the registry of hooked queues. Each QueueList node is linked in through its list field. */
extern struct list_head queueListHead;
/* The registry's users gate. queueList.h says every QueueList node is guarded by it. */
extern atomic_t queueListUsers;
extern spinlock_t queueListUsersLock;
/* Stats carries a field of the same name as an s32. */
extern atomic_t curAllocAMPages;
extern atomic_t mrfCallers;
extern struct semaphore signalThread;
/* The PID of the backup_cache thread, with the flag that lets it keep running and two completions:
   one marks that its start has completed and one marks that it has exited. */
extern pid_t backup_cachePID;
extern atomic_t backup_cacheThreadContinue;
extern struct completion backup_cacheThreadStartCompleted;
extern struct completion backup_cacheThreadExited;
/* korMMAP's signature matches the mmap member of this structure. korModRegister sets its owner
   before registering the device, so an open file holds a module reference. */
extern struct file_operations korFileOps;

int korUnload(void);
int korShutdown(void);
int ioctlGetState(Backup *b, void __user *s, u32 len);

/* Backup start and close. */
int ioctlStartBackup(Backup *b, dev_t kdev, u32 totalBlocks, u32 maxCacheBlocks);
void closeBackup(Backup *b);

/* Statistics. */
struct _Stats;
/* Both take a pointer to the Stats record of stats.h, which is logged when a backup closes. */
void setStats(Backup *b, struct _Stats *stats);
void printStats(struct _Stats *s);

/* Block-map and block-size commands. */
int ioctlLoadBlockMap(Backup *b, UserBlockMap *ubm);
int ioctlGetAutoMap(Backup *b, UserBlockMap *ubm);
/* blockNum is a user address to which the 32-bit number of a dirty block is written back. */
int ioctlGetDirtyBlock(Backup *b, u32 __user *blockNum);
int ioctlGetBlockSize(Backup *b, dev_t kdev, void __user *bs, u32 len);

/* Block bitmaps and the users gates. */
int newBlockMap(BlockMap *bmap, u32 size, void __user *data, s32 zeroFill, u32 *numPagesAlloc);
int setBlock(BlockMap *bm, u32 blockNum);
int unSetBlock(BlockMap *bm, u32 blockNum);
int blockInMap(BlockMap *bm, u32 blockNum);
void closeBlockMap(BlockMap *bmap, u32 *numPagesFreed);
void closeBUBlockMap(Backup *b);
u32 numPagesInBlockMap(BlockMap *bmap);
void waitForBlockMapUsers(BlockMap *bm, unsigned long *flags);
void waitForAMSUsers(AutoMapSession *ams, unsigned long *flags);
void waitForAMListUsers(unsigned long *flags);
void waitForQueueListUsers(unsigned long *flags);
void enterUsersGate(atomic_t *users, spinlock_t *usersLock);
void leaveUsersGate(atomic_t *users);

void *allocRetry(size_t size);

/* The queue registry and request-function hooking. */
int setMRF(Backup *b, make_request_fn *newMRF);
/* The function the queue had before it was hooked, kept as realMRF in the queue's QueueList node,
   which is read under the queue's lock. */
make_request_fn *getRealMRF(struct request_queue *q);
void unsetQueueMRFAMS(struct request_queue *q);
int isInQueueList(struct request_queue *q, dev_t kdev);
int isInDevList(QueueList *queueList, dev_t kdev);
/* A queue's DevList nodes are kept oldest first. */
void addQueueToList(struct request_queue *q, dev_t kdev);
int addDevToList(QueueList *queueList, dev_t kdev, DevList *newNode);
void unhookAllQueues(void);

/* Automap sessions. */
int newAMS(Backup *b, AutoMapSession **amSession);
int closeAMS(Backup *b);
void closeAllAMS(void);
void closeAM(AutoMapSession *ams);
void errorAMS(Backup *b);
void errorAMSDEV(dev_t kdev);
int countQueueAMS(struct request_queue *q);
int ioctlGetAutoMapState(Backup *b, void __user *userAMS, u32 amsLen);
int ioctlNoLoadFromAutoMap(Backup *b);
int ioctlNoStartAutoMap(Backup *b);
int amListSlotValid(dev_t kdev);
AutoMapSession **amListSlot(dev_t kdev);

/* The copy-on-write cache store. */
int doWeCacheBlock(Backup *b, u32 n);
int saveBlock(Backup *b, void *data, u32 n);
CachePage *getCacheBlock(Backup *b);
void addCPtoBusyList(HashTable *ht, CachePage *cp);
CachePage *locateBlockInList(CachePage *cp, u32 n, CachePage **predecessor);
int cacheRead(Backup *b, void *data, u32 n);
void freeCachePage(Backup *b, CachePage *cp);
void closeList(Backup *b, CachePage *cp);
int cleanUpCache(Backup *b);
u32 anyDirtyBlock(Backup *b);
int newBlockTable(Backup *b);
void closeCache(Backup *b);
void closeBlockTable(Backup *b);

/* "vazevara": started by command 1, stopped by the close. */
int startWorkQueue(Backup *b);
void killWorkQueue(Backup *b);
/* Read windows and the block-read command (korlib-window.cpp). */
int korMMAP(struct file *file, struct vm_area_struct *vma);
void korVMopen(struct vm_area_struct *vma);
void korVMclose(struct vm_area_struct *vma);
int maxBVMAs(Backup *b, int *slot);
int checkVMA(Backup *b, unsigned long addr, int *slot);
int findVMA(Backup *b, struct vm_area_struct *vma, int *slot);
int windowOfVMA(Backup *b, struct vm_area_struct *vma, int *slot);
s32 getVMAPageCount(Backup *b);
void freeMMPages(Backup *b, int slot);
void *mmPageAddr(Backup *b, u32 i, BackupVMA *bVMA);
/* data is the start address of a mapped read window in the agent's memory, passed as a 32-bit
   value. */
int ioctlReadBlocks(Backup *b, u32 startBlockNum, u32 numBlocks, u32 data);
u32 readFromCache(Backup *b, u32 startBlockNum, u32 numBlocks, BackupVMA *bVMA);
void readCheckCache(Backup *b, u32 startBlockNum, u32 numBlocks, BackupVMA *bVMA);

/* The held-request queue. */
void addMRToQueue(Backup *b, MakeRequest *mr);
MakeRequest *getTopMR(Backup *b);
void closeMR(MakeRequest *mr);

}

#endif
