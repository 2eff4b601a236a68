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
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <asm/atomic.h>

#include "kor-2.6.h"

#define KOR_VERSION_MAJOR 3
#define KOR_VERSION_MINOR 1
#define KOR_VERSION_MINOR2 0
#define KOR_BUILD 9504

/* Automap sessions exist for majors and minors below this only. */
#define KOR_AM_DEVS 256

extern atomic_t initDone;
extern atomic_t busy;
extern spinlock_t busyLock;
extern Backup *activeSession;
extern struct rw_semaphore activeSessionUsers;
extern AutoMapSession *amList[KOR_AM_DEVS][KOR_AM_DEVS];
extern atomic_t amListUsers;
extern spinlock_t amListUsersLock;
extern struct list_head queueListHead;
extern atomic_t queueListUsers;
extern spinlock_t queueListUsersLock;
extern atomic_t curAllocAMPages;
extern struct semaphore signalThread;
extern pid_t backup_cachePID;
extern atomic_t backup_cacheThreadContinue;
extern struct completion backup_cacheThreadStartCompleted;
extern struct completion backup_cacheThreadExited;
extern struct file_operations korFileOps;

int korUnload(void);
int korShutdown(void);
int ioctlGetState(Backup *b, void __user *s, u32 len);
void closeBackup(Backup *b);

#endif
