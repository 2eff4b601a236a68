// The file system calls an agent makes on a character device: each holds a
// reference on the file for as long as it runs, so release cannot run
// under it.
#include <cstdint>

#include "emu/emu.h"
#include "emu/process.h"
#include "linux/errno.h"
#include "linux/fs.h"
#include "linux/module.h"
#include "linux/poll.h"
#include "linux/sched.h"
#include "asm/uaccess.h"

#include "fs/file_table.h"
#include "kernel/lockdep.h"

namespace {

// The calling task's open files, or none (reported) for a task that
// belongs to no process.
struct files_struct *current_files(const char *call)
{
	struct task_struct *t = current;
	if (!t->files)
		emu::report_bug("%s called by %s, which is not a task of a process", call, t->comm);
	return t->files;
}

// The descriptor's file with a reference held for the call, or none.
struct file *fget_current(const char *call, int fd)
{
	struct files_struct *files = current_files(call);
	return files ? emu_fget(files, fd) : nullptr;
}

}  // namespace

namespace emu {

struct file *fd_file(int fd)
{
	struct files_struct *files = current_files("fd_file");
	return files ? emu_fd_lookup(files, fd) : nullptr;
}

int sys_open_chrdev(unsigned int major, unsigned int minor, int flags)
{
	struct files_struct *files = current_files("open");
	if (!files)
		return -EBADF;
	if (minor > 255)
		return -ENXIO;
	const struct file_operations *fops = emu_chrdev_get(major);
	if (!fops)
		return -ENXIO;
	struct file *f = emu_alloc_file(fops, MKDEV(major, minor), flags);
	if (fops->open) {
#if EMU_CHRDEV_OPEN_BKL
		lock_kernel();
#endif
		int ret = fops->open(f->f_inode, f);
#if EMU_CHRDEV_OPEN_BKL
		unlock_kernel();
#endif
		if (ret) {
			module_put(fops->owner);
			emu_free_file(f);
			lockdep_sys_exit("open");
			return ret;
		}
	}
	int fd = emu_fd_install(files, f);
	if (fd < 0)
		fput(f);
	lockdep_sys_exit("open");
	return fd;
}

int sys_close(int fd)
{
	struct files_struct *files = current_files("close");
	struct file *f = files ? emu_fd_remove(files, fd) : nullptr;
	if (!f)
		return -EBADF;
	emu_filp_close(f);
	lockdep_sys_exit("close");
	return 0;
}

long sys_ioctl(int fd, unsigned int cmd, unsigned long arg)
{
	struct file *f = fget_current("ioctl", fd);
	if (!f)
		return -EBADF;
	long ret = -ENOTTY;
	if (f->f_op && f->f_op->unlocked_ioctl) {
		ret = f->f_op->unlocked_ioctl(f, cmd, arg);
	} else if (f->f_op && f->f_op->ioctl) {
		lock_kernel();
		ret = f->f_op->ioctl(f->f_inode, f, cmd, arg);
		unlock_kernel();
	}
	fput(f);
	lockdep_sys_exit("ioctl");
	return ret;
}

long sys_read(int fd, uint32_t buf, size_t count)
{
	struct file *f = fget_current("read", fd);
	if (!f)
		return -EBADF;
	long ret;
	char __user *ubuf = (char __user *)(uintptr_t)buf;
	if (!(f->f_mode & FMODE_READ))
		ret = -EBADF;
	else if (!f->f_op || !f->f_op->read)
		ret = -EINVAL;
	else if (!access_ok(VERIFY_WRITE, ubuf, count))
		ret = -EFAULT;
	else
		ret = f->f_op->read(f, ubuf, count, &f->f_pos);
	fput(f);
	lockdep_sys_exit("read");
	return ret;
}

long sys_write(int fd, uint32_t buf, size_t count)
{
	struct file *f = fget_current("write", fd);
	if (!f)
		return -EBADF;
	long ret;
	const char __user *ubuf = (const char __user *)(uintptr_t)buf;
	if (!(f->f_mode & FMODE_WRITE))
		ret = -EBADF;
	else if (!f->f_op || !f->f_op->write)
		ret = -EINVAL;
	else if (!access_ok(VERIFY_READ, ubuf, count))
		ret = -EFAULT;
	else
		ret = f->f_op->write(f, ubuf, count, &f->f_pos);
	fput(f);
	lockdep_sys_exit("write");
	return ret;
}

unsigned int sys_poll(int fd)
{
	struct file *f = fget_current("poll", fd);
	if (!f)
		return POLLNVAL;
	// One pass that does not wait: no queueing procedure.
	poll_table table = {nullptr};
	unsigned int mask = f->f_op && f->f_op->poll ? f->f_op->poll(f, &table) : DEFAULT_POLLMASK;
	fput(f);
	lockdep_sys_exit("poll");
	return mask;
}

}  // namespace emu
