/*
 * korlib.cpp - the backup engine's spine: module-wide state, load and
 * unload, the control device's file operations and the command
 * dispatcher.
 */
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <asm/uaccess.h>

#include "korlib.h"

MODULE_LICENSE("Proprietary");
MODULE_DESCRIPTION("korvel snapshot driver for backup agents");

/* ---- Module-wide state, each item at its value at load ---- */

atomic_t initDone = ATOMIC_INIT(0);
atomic_t busy = ATOMIC_INIT(0);
DEFINE_SPINLOCK(busyLock);
Backup *activeSession;			/* guarded by activeSessionUsers */
DECLARE_RWSEM(activeSessionUsers);
AutoMapSession *amList[KOR_AM_DEVS][KOR_AM_DEVS];	/* guarded by the amList gate */
atomic_t amListUsers = ATOMIC_INIT(1);
DEFINE_SPINLOCK(amListUsersLock);
LIST_HEAD(queueListHead);		/* guarded by the registry's gate */
atomic_t queueListUsers = ATOMIC_INIT(1);
DEFINE_SPINLOCK(queueListUsersLock);
atomic_t curAllocAMPages = ATOMIC_INIT(0);
struct semaphore signalThread;		/* set up by korInit */
pid_t backup_cachePID;
atomic_t backup_cacheThreadContinue = ATOMIC_INIT(1);
DECLARE_COMPLETION(backup_cacheThreadStartCompleted);
DECLARE_COMPLETION(backup_cacheThreadExited);

static int korOpen(struct inode *inode, struct file *file);
static int korRelease(struct inode *inode, struct file *file);
static ssize_t korRead(struct file *file, char __user *buf, size_t count, loff_t *pos);
static ssize_t korWrite(struct file *file, const char __user *buf, size_t count, loff_t *pos);
static unsigned int korPoll(struct file *file, struct poll_table_struct *wait);
static int korIOCTL(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);

/* owner is set by korModRegister just before the device is registered. */
struct file_operations korFileOps = {
	.read = korRead,
	.write = korWrite,
	.poll = korPoll,
	.ioctl = korIOCTL,
	.open = korOpen,
	.release = korRelease,
};

/* ---- Load and unload ---- */

static int korInit(void)
{
	int ret;

	sema_init(&signalThread, 1);
	ret = korModRegister(KOR_MAJOR, KOR_DEVICE_NAME, &korFileOps);
	if (ret == 0)
		atomic_set(&initDone, 1);
	printk("<6>%s: korvel version %d.%d.%d build %d %s\n", __func__, KOR_VERSION_MAJOR, KOR_VERSION_MINOR,
	       KOR_VERSION_MINOR2, KOR_BUILD, atomic_read(&initDone) == 1 ? "loaded" : "load FAILED");
	return ret;
}

static void korExit(void)
{
	doModuleUnload();
	printk("<6>%s: korvel version %d.%d.%d build %d exiting\n", __func__, KOR_VERSION_MAJOR, KOR_VERSION_MINOR,
	       KOR_VERSION_MINOR2, KOR_BUILD);
}

module_init(korInit);
module_exit(korExit);

/*
 * The unload sequence, run by doModuleUnload. No handle is open by now:
 * every open file holds a module reference.
 */
int korUnload(void)
{
	korCheckModUse();
	unregister_chrdev(KOR_MAJOR, KOR_DEVICE_NAME);
	printk("<6>%s: korvel version %d.%d.%d build %d ready to be unloaded\n", __func__, KOR_VERSION_MAJOR,
	       KOR_VERSION_MINOR, KOR_VERSION_MINOR2, KOR_BUILD);
	return 0;
}

/* Command 15. Takes no lock of any handle. */
int korShutdown(void)
{
	korCheckModUse();
	return 0;
}

/* ---- Open and release ---- */

/* May sleep. */
static int korOpen(struct inode *inode, struct file *file)
{
	Backup *b;

	(void)inode;
	/* The device is not ready before its registration completed. */
	if (atomic_read(&initDone) != 1)
		return -ENXIO;
	b = (Backup *)kmalloc(sizeof(Backup), GFP_KERNEL);
	if (!b)
		return -ENOMEM;
	memset(b, 0, sizeof(Backup));
	sema_init(&b->bSem, 1);
	setBackupState(b, KOR_STATE_IDLE);
	init_rwsem(&b->writers);
	init_rwsem(&b->cacheUsers);
	spin_lock_init(&b->mrLock);
	file->private_data = b;
	/* The module is going away: the device no longer exists for a new user. */
	if (korModGet()) {
		file->private_data = NULL;
		kfree(b);
		return -ENODEV;
	}
	return 0;
}

/* Runs once the last reference to the file is gone. May sleep. */
static int korRelease(struct inode *inode, struct file *file)
{
	Backup *b = (Backup *)file->private_data;

	(void)inode;
	if (!b)
		return 2;
	file->private_data = NULL;
	closeBackup(b);
	korModPut();
	return 0;
}

/*
 * Ends whatever the handle started and frees its Backup. Called once per
 * handle, from release. May sleep.
 */
void closeBackup(Backup *b)
{
	u32 savedState;

	down(&b->bSem);
	down_write(&b->writers);

	savedState = b->state;
	if (savedState <= KOR_STATE_MAP_LOADED)
		setBackupState(b, KOR_STATE_CLOSING);

	down_write(&activeSessionUsers);
	if (activeSession == b)
		activeSession = NULL;
	up_write(&activeSessionUsers);

	if (savedState != KOR_STATE_IDLE)
		printk("<6>%s: backup finished device major=%d minor=%d\n", __func__, b->diskInfo.kdev >> 20,
		       b->diskInfo.kdev & 0xFFFFF);

	up_write(&b->writers);
	up(&b->bSem);
	kfree(b);
}

/* ---- Read, write and poll: the device carries no data of its own ---- */

static ssize_t korRead(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	(void)file, (void)buf, (void)count, (void)pos;
	return 0;
}

static ssize_t korWrite(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	(void)file, (void)buf, (void)count, (void)pos;
	return 0;
}

static unsigned int korPoll(struct file *file, struct poll_table_struct *wait)
{
	(void)file, (void)wait;
	return 0;
}

/* ---- Commands ---- */

/* Command 3. May sleep. */
int ioctlGetState(Backup *b, void __user *s, u32 len)
{
	State st;

	memset(&st, 0, sizeof(st));
	down(&b->bSem);
	st.major = b->diskInfo.kdev >> 20;
	st.minor = b->diskInfo.kdev & 0xFFFFF;
	st.blockSize = b->diskInfo.blockSize;
	st.mmapSize = b->maxVMPages * 4096;
	st.state = b->state;
	up(&b->bSem);
	if (copy_to_user(s, &st, len < sizeof(st) ? len : sizeof(st))) {
		printk("<3>%s: copy to user space %s\n", __func__, "failed");
		return 7;
	}
	return 0;
}

static int putVersion(unsigned long arg, u32 version)
{
	if (copy_to_user((void __user *)arg, &version, sizeof(version))) {
		printk("<3>%s: copy to user space %s\n", "korIOCTL", "failed");
		return 7;
	}
	return 0;
}

/* Copies a command's argument record in whole; 0 or status 6. */
static int copyRecord(void *rec, unsigned long arg, unsigned long size)
{
	return copy_from_user(rec, (void __user *)arg, size) ? 6 : 0;
}

#define USER_ADDR(a) ((void __user *)(unsigned long)(a))

/*
 * The locked ioctl entry. Keeps nothing between calls and takes no lock;
 * the handlers serialise on the handle's bSem themselves. May sleep.
 */
static int korIOCTL(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
	Backup *b;
	int ret;

	(void)inode;
	if (atomic_read(&initDone) != 1)
		return 1;
	b = (Backup *)file->private_data;
	if (!b)
		return 2;
	atomic_inc(&b->ioctlCount);

	switch (cmd) {
	case KOR_IOCTL_GET_STATE: {
		GetState gs;
		ret = copyRecord(&gs, arg, sizeof(gs));
		return ret ? ret : ioctlGetState(b, USER_ADDR(gs.s), gs.len);
	}
	case KOR_IOCTL_GET_VERSION_MAJOR:
		return putVersion(arg, KOR_VERSION_MAJOR);
	case KOR_IOCTL_GET_VERSION_MINOR:
		return putVersion(arg, KOR_VERSION_MINOR);
	case KOR_IOCTL_SHUTDOWN:
		return korShutdown();
	case KOR_IOCTL_RESERVED:
		return 3;
	default:
		printk("<3>%s: ioctl command not found%s", __func__, "\n");
		return 4;
	}
}
