// Open files and their reference counts, and the table of open files of a
// process. A file's release runs when its last reference goes: the
// descriptor's, a mapping's or a system call's in progress.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "emu/loader.h"
#include "linux/errno.h"
#include "linux/fs.h"
#include "linux/module.h"
#include "linux/sched.h"

#include "fs/file_table.h"
#include "host/book_lock.h"

// The open files of a process, indexed by descriptor; `lock` guards fd.
struct files_struct {
	emu::book_lock lock;
	// The index is the descriptor, and a null slot is a free one. The vector grows by one at a
	// time up to NR_OPEN_DEFAULT and never shrinks.
	std::vector<struct file *> fd;
};

namespace {

// Descriptors a process may hold, as the kernel's default limit.
constexpr size_t NR_OPEN_DEFAULT = 1024;

// Every file not yet released, for the unload check.
emu::book_lock live_files_lock;
// A file is inserted by emu_alloc_file and erased by emu_free_file, whether it was released or its
// open failed.
std::set<struct file *> live_files;

void check_unload(struct module *mod, unsigned long start, unsigned long end, std::vector<std::string> &left)
{
	std::lock_guard<emu::book_lock> l(live_files_lock);
	for (struct file *f : live_files) {
		unsigned long at = reinterpret_cast<unsigned long>(f->f_op);
		// A file counts as the module's when its f_op table lies inside the module's image or
		// names the module as owner.
		if ((at >= start && at < end) || (f->f_op && f->f_op->owner == mod))
			left.push_back("an open file of character device " + std::to_string(MAJOR(f->f_inode->i_rdev)) +
				       ":" + std::to_string(MINOR(f->f_inode->i_rdev)));
	}
}

struct register_check {
	register_check() { emu::register_unload_check(check_unload); }
} register_check_once;

unsigned int fmode_for(unsigned int flags)
{
	// O_RDWR and any other access value, such as 3, give both read and write.
	switch (flags & O_ACCMODE) {
	case O_RDONLY:
		return FMODE_READ;
	case O_WRONLY:
		return FMODE_WRITE;
	default:
		return FMODE_READ | FMODE_WRITE;
	}
}

}  // namespace

struct file *emu_alloc_file(const struct file_operations *fops, dev_t rdev, unsigned int flags)
{
	auto *inode = new ::inode{};
	inode->i_rdev = rdev;
	inode->i_mode = S_IFCHR | 0600;
	atomic_set(&inode->i_count, 1);
	auto *f = new ::file{};
	f->f_op = fops;
	f->f_inode = inode;
	f->f_flags = flags;
	f->f_mode = fmode_for(flags);
	atomic_set(&f->f_count, 1);
	std::lock_guard<emu::book_lock> l(live_files_lock);
	live_files.insert(f);
	return f;
}

void emu_free_file(struct file *f)
{
	{
		std::lock_guard<emu::book_lock> l(live_files_lock);
		live_files.erase(f);
	}
	delete f->f_inode;
	delete f;
}

void get_file(struct file *f)
{
	// A result of 1 or below means the count was 0 or less before, so the file was already
	// released. The increment still happens.
	if (atomic_inc_return(&f->f_count) <= 1)
		emu::report_bug("get_file on a released file %p", static_cast<void *>(f));
}

void fput(struct file *f)
{
	// A positive result means other references remain. Zero means this was the last one. Below
	// zero means one fput too many.
	int count = atomic_dec_return(&f->f_count);
	if (count > 0)
		return;
	if (count < 0) {
		emu::report_bug("fput on a released file %p", static_cast<void *>(f));
		return;
	}
	// Release may sleep. The module reference goes only after it, since release runs the module's
	// code.
	might_sleep();
	const struct file_operations *fops = f->f_op;
	if (fops && fops->release)
		fops->release(f->f_inode, f);
	module_put(fops ? fops->owner : nullptr);
	emu_free_file(f);
}

void emu_filp_close(struct file *f)
{
	// Flush runs on every close, even when other references keep the file alive and fput does not
	// release it.
	if (f->f_op && f->f_op->flush)
		f->f_op->flush(f);
	fput(f);
}

struct files_struct *emu_files_new(void) { return new files_struct; }

struct files_struct *emu_files_dup(struct files_struct *old)
{
	auto *files = new files_struct;
	std::lock_guard<emu::book_lock> l(old->lock);
	// The copy is made under the old table's lock, so no install or remove lands halfway. Each
	// shared file then gains one reference for the new table.
	files->fd = old->fd;
	for (struct file *f : files->fd)
		if (f)
			get_file(f);
	return files;
}

void emu_files_exit(struct files_struct *files)
{
	std::vector<struct file *> open;
	{
		std::lock_guard<emu::book_lock> l(files->lock);
		// The table is emptied under the lock, but flush and release run outside it, since they
		// may sleep.
		open.swap(files->fd);
	}
	for (struct file *f : open)
		if (f)
			emu_filp_close(f);
	delete files;
}

int emu_fd_install(struct files_struct *files, struct file *f)
{
	std::lock_guard<emu::book_lock> l(files->lock);
	// This takes the lowest hole first. With descriptors 0, 1 and 2 where 1 was closed, the result
	// is 1.
	for (size_t fd = 0; fd < files->fd.size(); fd++)
		if (!files->fd[fd]) {
			files->fd[fd] = f;
			return (int)fd;
		}
	// The limit is checked only when there is no hole, so 1023 is the highest descriptor handed
	// out.
	if (files->fd.size() >= NR_OPEN_DEFAULT)
		return -EMFILE;
	files->fd.push_back(f);
	return (int)files->fd.size() - 1;
}

struct file *emu_fd_lookup(struct files_struct *files, int fd)
{
	std::lock_guard<emu::book_lock> l(files->lock);
	// No reference is taken, unlike emu_fget.
	return fd < 0 || (size_t)fd >= files->fd.size() ? nullptr : files->fd[fd];
}

struct file *emu_fget(struct files_struct *files, int fd)
{
	std::lock_guard<emu::book_lock> l(files->lock);
	if (fd < 0 || (size_t)fd >= files->fd.size() || !files->fd[fd])
		return nullptr;
	struct file *f = files->fd[fd];
	// The reference is taken before the table lock is dropped, so a remove and fput from another
	// thread cannot drop the last reference in between.
	get_file(f);
	return f;
}

struct file *emu_fd_remove(struct files_struct *files, int fd)
{
	std::lock_guard<emu::book_lock> l(files->lock);
	if (fd < 0 || (size_t)fd >= files->fd.size())
		return nullptr;
	struct file *f = files->fd[fd];
	// The slot becomes free for the next install. An already empty slot yields null.
	files->fd[fd] = nullptr;
	return f;
}
