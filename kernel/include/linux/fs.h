#ifndef _EMU_LINUX_FS_H
#define _EMU_LINUX_FS_H
#include "linux/kernel.h"
#include "linux/list.h"
#include "linux/release.h"
#include "linux/emu_semaphore.h"
#include "linux/rwsem.h"
#include "linux/wait.h"
#include "asm/atomic.h"

struct module;
struct vm_area_struct;
struct poll_table_struct;
struct page;

/* ---- Files, inodes and character devices ---- */

#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) (((ma) << MINORBITS) | (mi))

#define FMODE_READ 1
#define FMODE_WRITE 2
#define O_RDONLY 00
#define O_WRONLY 01
#define O_RDWR 02
#define O_ACCMODE 03

/* As the C library defines them, for emulator sources that see both. */
#ifndef S_IFMT
#define S_IFMT 0170000
#define S_IFCHR 0020000
#endif

struct block_device;

struct inode {
	dev_t i_rdev;
	umode_t i_mode;
	struct block_device *i_bdev;
	atomic_t i_count;
};

struct file;
struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	/* Called with the big kernel lock held. */
	int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *);
	/* Runs once the last reference to the file is gone. */
	int (*release)(struct inode *, struct file *);
};

/* An open file. Each mapping and each system call in progress holds a
 * reference. */
struct file {
	const struct file_operations *f_op;
	struct inode *f_inode;
	atomic_t f_count;
	unsigned int f_flags;
	unsigned int f_mode;
	loff_t f_pos;
	void *private_data;
};
static inline struct inode *file_inode(struct file *f) { return f->f_inode; }

/* Majors 1 to 255 take every minor of the major. Major 0 asks for a free
 * one, which is returned. Otherwise 0, or -EBUSY when the major is taken
 * (-EINVAL above 255, -ENOMEM when the kernel's record cannot be made).
 * May sleep. */
__KERNEL_C int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops);
#if EMU_UNREGISTER_CHRDEV_INT
__KERNEL_C int unregister_chrdev(unsigned int major, const char *name);
#else
__KERNEL_C void unregister_chrdev(unsigned int major, const char *name);
#endif
__KERNEL_C void get_file(struct file *f);
/* Drops a reference; the last one runs release and gives back the module
 * reference the open took. May sleep then. */
__KERNEL_C void fput(struct file *f);

/* ---- Block devices and super blocks ---- */
#include "linux/mutex.h"

#define READ 0
#define WRITE 1
#define READA 2		/* read-ahead: may be dropped */
#define BDEVNAME_SIZE 32

struct gendisk;
struct hd_struct;
struct super_block;

/*
 * A whole disk or one partition of it. bd_disk, bd_part and bd_contains
 * are set by the first open and cleared by the last close: they are valid
 * while the device is open, which a mounted file system keeps it.
 */
struct block_device {
	dev_t bd_dev;
	int bd_openers;			/* guarded by the open lock below */
#if EMU_BD_SEM
	struct semaphore bd_sem;	/* held by open, close and partition re-reads */
#else
	struct mutex bd_mutex;		/* held by open, close and partition re-reads */
#endif
	struct semaphore bd_mount_sem;	/* held by a mount, and from a freeze to its thaw */
	struct block_device *bd_contains;	/* the whole disk; the device itself for a whole disk */
	unsigned int bd_block_size;
	struct hd_struct *bd_part;	/* the partition's record (none for a whole disk before 2.6.28) */
	unsigned int bd_part_count;	/* on a whole disk: opens of its partitions */
	int bd_invalidated;		/* the partition table is to be read at the next first open */
	struct gendisk *bd_disk;
#if EMU_FREEZE_NESTS
	int bd_fsfreeze_count;		/* guarded by bd_fsfreeze_mutex */
	struct mutex bd_fsfreeze_mutex;
#endif
	int __bd_refs;			/* bdget references; guarded by the device table's lock */
};

/* May sleep. The one block device of dev, made on first use whether or
 * not a disk has that number; none when memory is short. */
__KERNEL_C struct block_device *bdget(dev_t dev);
__KERNEL_C void bdput(struct block_device *bdev);
__KERNEL_C const char *bdevname(struct block_device *bdev, char *buf);

/* s_frozen: writers through the file system wait while it is above
 * SB_UNFROZEN. */
#define SB_UNFROZEN 0
#define SB_FREEZE_WRITE 1
#define SB_FREEZE_TRANS 2

#define MS_RDONLY 1

struct super_operations {
	/* Writes the file system's dirty data through the block layer; with
	 * wait, waits until it is on the disk. May sleep. */
	int (*sync_fs)(struct super_block *sb, int wait);
#if EMU_FREEZE_NESTS
	int (*freeze_fs)(struct super_block *sb);
	int (*unfreeze_fs)(struct super_block *sb);
#else
	void (*write_super_lockfs)(struct super_block *sb);
	void (*unlockfs)(struct super_block *sb);
#endif
};

/* A mounted file system. */
struct super_block {
	struct list_head s_list;	/* guarded by the super block list's lock */
	dev_t s_dev;
	unsigned long s_blocksize;
	unsigned char s_blocksize_bits;
	unsigned long s_flags;
	const struct super_operations *s_op;
	struct rw_semaphore s_umount;	/* shared by get_super's holders, exclusive for unmount */
	int s_count;			/* guarded by the super block list's lock */
	int s_frozen;			/* SB_UNFROZEN, SB_FREEZE_WRITE or SB_FREEZE_TRANS */
	wait_queue_head_t s_wait_unfrozen;
	struct block_device *s_bdev;
	void *s_fs_info;
	int __s_mounted;		/* cleared by unmount */
	atomic_t __s_writers;		/* writes through the file system in progress */
};

/* May sleep. The file system mounted on exactly bdev (a partition's is
 * not the whole disk's), held until drop_super; none when there is none. */
__KERNEL_C struct super_block *get_super(struct block_device *bdev);
__KERNEL_C void drop_super(struct super_block *sb);
/*
 * May sleep. Writes the file system's dirty data through the block layer,
 * then holds every new write through the file system until thaw_bdev;
 * writes to the device itself pass. Returns the file system (none when the
 * device has none); thaw_bdev takes it back.
 */
#if EMU_FREEZE_NESTS
/* Freezes nest: each freeze needs its thaw. An error pointer when the
 * file system refuses; thaw_bdev gives -EINVAL when nothing is frozen. */
__KERNEL_C struct super_block *freeze_bdev(struct block_device *bdev);
__KERNEL_C int thaw_bdev(struct block_device *bdev, struct super_block *sb);
#else
/* Never fails; a second freeze waits for the first one's thaw. thaw_bdev
 * must follow every freeze_bdev, also one that returned none. */
__KERNEL_C struct super_block *freeze_bdev(struct block_device *bdev);
__KERNEL_C void thaw_bdev(struct block_device *bdev, struct super_block *sb);
#endif
/* May sleep. Writes the dirty data of the device's file system and waits
 * for it. */
__KERNEL_C int fsync_bdev(struct block_device *bdev);
__KERNEL_C int sync_blockdev(struct block_device *bdev);
#endif
