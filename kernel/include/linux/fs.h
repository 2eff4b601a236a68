#ifndef _EMU_LINUX_FS_H
#define _EMU_LINUX_FS_H
#include "linux/kernel.h"
#include "linux/list.h"
#include "linux/release.h"
#include "linux/semaphore.h"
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

#endif
