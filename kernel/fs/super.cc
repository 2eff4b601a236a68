// Super blocks: mounting a file system on a block device, finding it again
// with get_super, and the write gate that a freeze closes.
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "kernel/owners.h"
#include "emu/block.h"
#include "emu/emu.h"
#include "linux/errno.h"
#include "linux/fs.h"
#include "linux/rwsem.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/wait.h"

#include "fs/internal.h"
#include "host/book_lock.h"

namespace {

emu::book_lock sb_lock;  // the super block list and every s_count
LIST_HEAD(super_blocks);
emu::owners sb_refs;
// What the test world runs at the end of each thaw, by super block.
emu::book_lock thawed_lock;
std::map<struct super_block *, std::function<void()>> thawed_hooks;

// The gate is read in full order against the writer count.
int frozen_level(struct super_block *sb) { return __atomic_load_n(&sb->s_frozen, __ATOMIC_SEQ_CST); }
void set_frozen(struct super_block *sb, int level) { __atomic_store_n(&sb->s_frozen, level, __ATOMIC_SEQ_CST); }
bool mounted(struct super_block *sb) { return __atomic_load_n(&sb->__s_mounted, __ATOMIC_ACQUIRE); }

// Drops a reference taken under sb_lock; the last one frees the record.
void put_super(struct super_block *sb)
{
	bool last;
	{
		std::lock_guard<emu::book_lock> l(sb_lock);
		last = --sb->s_count == 0;
	}
	if (last)
		kfree(sb);
}

}  // namespace

// The caller's address says which module holds the reference.
__attribute__((__noinline__)) struct super_block *get_super(struct block_device *bdev)
{
	const unsigned long caller = (unsigned long)__builtin_return_address(0);
	if (!bdev)
		return nullptr;
	might_sleep();
	for (;;) {
		struct super_block *found = nullptr;
		{
			std::lock_guard<emu::book_lock> l(sb_lock);
			struct super_block *sb;
			list_for_each_entry(sb, &super_blocks, s_list)
				if (sb->s_bdev == bdev) {
					sb->s_count++;
					found = sb;
					break;
				}
		}
		if (!found)
			return nullptr;
		down_read(&found->s_umount);
		if (mounted(found)) {
			char what[96];
			snprintf(what, sizeof(what), "a get_super reference on the super block of %u:%u was not dropped",
				 MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
			sb_refs.take(found, caller, what);
			return found;
		}
		// Unmounted while we waited: look again.
		up_read(&found->s_umount);
		put_super(found);
	}
}

__attribute__((__noinline__)) void drop_super(struct super_block *sb)
{
	const unsigned long caller = (unsigned long)__builtin_return_address(0);
	long left;
	{
		std::lock_guard<emu::book_lock> l(sb_lock);
		left = sb->s_count - 1;
	}
	sb_refs.drop(sb, caller, left);
	up_read(&sb->s_umount);
	put_super(sb);
}

void emu_freeze_super(struct super_block *sb)
{
	// New writes stop at the gate. Those already past it are not waited
	// for: what they dirty after the writeback below stays dirty until the
	// thaw, and their bios may still reach the disk while it is frozen.
	set_frozen(sb, SB_FREEZE_WRITE);
	if (sb->s_op && sb->s_op->sync_fs)
		sb->s_op->sync_fs(sb, 1);
	set_frozen(sb, SB_FREEZE_TRANS);
}

void emu_unfreeze_super(struct super_block *sb)
{
	set_frozen(sb, SB_UNFROZEN);
	wake_up(&sb->s_wait_unfrozen);
}

void emu_thawed(struct super_block *sb)
{
	std::function<void()> fn;
	{
		std::lock_guard<emu::book_lock> l(thawed_lock);
		auto it = thawed_hooks.find(sb);
		if (it != thawed_hooks.end())
			fn = it->second;
	}
	if (fn)
		fn();
}

namespace emu {

void on_thawed(struct super_block *sb, std::function<void()> fn)
{
	std::lock_guard<emu::book_lock> l(thawed_lock);
	if (fn)
		thawed_hooks[sb] = std::move(fn);
	else
		thawed_hooks.erase(sb);
}

int mount_bdev(struct block_device *bdev, unsigned long blocksize, const struct super_operations *ops,
	       void *fs_info, struct super_block **out)
{
	// Any power of two up to a page: a test may mount a block size that
	// no real file system uses, to see it refused further up.
	if (!blocksize || (blocksize & (blocksize - 1)) || blocksize > 4096)
		return -EINVAL;
	int ret = blkdev_open(bdev);
	if (ret)
		return ret;
	auto *sb = static_cast<struct super_block *>(kzalloc(sizeof(struct super_block), GFP_KERNEL));
	if (!sb) {
		blkdev_close(bdev);
		return -ENOMEM;
	}
	sb->s_dev = bdev->bd_dev;
	sb->s_bdev = bdev;
	sb->s_blocksize = blocksize;
	while ((1UL << sb->s_blocksize_bits) < blocksize)
		sb->s_blocksize_bits++;
	sb->s_op = ops;
	sb->s_fs_info = fs_info;
	init_rwsem(&sb->s_umount);
	init_waitqueue_head(&sb->s_wait_unfrozen);
	sb->s_count = 1;
	sb->__s_mounted = 1;
	// A frozen device is not mounted until its thaw.
	down(&bdev->bd_mount_sem);
	{
		std::lock_guard<emu::book_lock> l(sb_lock);
		struct super_block *other;
		list_for_each_entry(other, &super_blocks, s_list)
			if (other->s_bdev == bdev)
				ret = -EBUSY;
		if (!ret)
			list_add_tail(&sb->s_list, &super_blocks);
	}
	up(&bdev->bd_mount_sem);
	if (ret) {
		kfree(sb);
		blkdev_close(bdev);
		return ret;
	}
	*out = sb;
	return 0;
}

void umount(struct super_block *sb)
{
	struct block_device *bdev = sb->s_bdev;
	down_write(&sb->s_umount);
	if (sb->s_op && sb->s_op->sync_fs)
		sb->s_op->sync_fs(sb, 1);
	__atomic_store_n(&sb->__s_mounted, 0, __ATOMIC_RELEASE);
	{
		std::lock_guard<emu::book_lock> l(sb_lock);
		list_del_init(&sb->s_list);
	}
	up_write(&sb->s_umount);
	on_thawed(sb, nullptr);
	put_super(sb);
	blkdev_close(bdev);
}

void sb_start_write(struct super_block *sb)
{
	might_sleep();
	for (;;) {
		wait_event(sb->s_wait_unfrozen, frozen_level(sb) == SB_UNFROZEN);
		atomic_inc(&sb->__s_writers);
		if (frozen_level(sb) == SB_UNFROZEN)
			return;
		// A freeze began between the look and the count: step back and
		// let it see no writer.
		sb_end_write(sb);
	}
}

void sb_end_write(struct super_block *sb)
{
	if (atomic_dec_and_test(&sb->__s_writers))
		wake_up(&sb->s_wait_unfrozen);
}

}  // namespace emu
