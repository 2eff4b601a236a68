// Block devices: one per device number, opened and closed as their device
// nodes are, and frozen, thawed and flushed for the file system on them.
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kernel/owners.h"
#include "emu/block.h"
#include "emu/emu.h"
#include "linux/blkdev.h"
#include "linux/errno.h"
#include "linux/mutex.h"
#include "linux/sched.h"
#include "linux/slab.h"

#include "block/internal.h"
#include "fs/internal.h"
#include "kernel/internal.h"
#include "kernel/lockdep.h"
#include "host/book_lock.h"

namespace {

// Block devices live as long as the kernel, as the kernel's cache of them
// does: one whose reference was never dropped is not a leak.
emu::book_lock bdevs_lock;
// The map is allocated and never destroyed, so it stays usable through static destruction at exit;
// each device number maps to at most one record.
std::unordered_map<dev_t, struct block_device *> &bdevs = *new std::unordered_map<dev_t, struct block_device *>;
// Which caller holds each bdget reference, and below it which caller froze each device; both are
// dropped with the count still held after the drop.
emu::owners bdev_refs;
emu::owners frozen;

// fmt must take two %u, for the major and minor; the result is cut to 95 characters.
std::string held(const char *fmt, struct block_device *bdev)
{
	char line[96];
	snprintf(line, sizeof(line), fmt, MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
	return line;
}

}  // namespace

void emu_bd_lock(struct block_device *bdev)
{
#if EMU_BD_SEM
	down(&bdev->bd_sem);
#else
	mutex_lock(&bdev->bd_mutex);
#endif
}

// for_part 1: the whole disk's lock, taken inside one of its partitions'.
static void bd_lock_nested(struct block_device *bdev, int for_part)
{
#if EMU_BD_SEM
	// for_part is the lockdep subclass: 1 marks the whole disk's lock taken while one of its
	// partitions' locks is held, so that nesting is not reported as a deadlock.
	emu_down(&bdev->bd_sem, TASK_UNINTERRUPTIBLE, EMU_LOCK_NESTED(EMU_LOCK_SEM, for_part), _RET_IP_);
#else
	emu_mutex_lock_nested(&bdev->bd_mutex, for_part, _RET_IP_);
#endif
}

int emu_bd_trylock(struct block_device *bdev)
{
#if EMU_BD_SEM
	return down_trylock(&bdev->bd_sem) == 0;
#else
	return mutex_trylock(&bdev->bd_mutex);
#endif
}

void emu_bd_unlock(struct block_device *bdev)
{
#if EMU_BD_SEM
	up(&bdev->bd_sem);
#else
	mutex_unlock(&bdev->bd_mutex);
#endif
}

// Callers' addresses say which module holds a reference or a freeze.
static struct block_device *do_bdget(dev_t dev);

// Kept out of line so the return address is bdget's own caller; a reference is recorded only when
// a device came back.
__attribute__((__noinline__)) struct block_device *bdget(dev_t dev)
{
	const unsigned long caller = (unsigned long)__builtin_return_address(0);
	struct block_device *bdev = do_bdget(dev);
	if (bdev)
		bdev_refs.take(bdev, caller, held("a bdget reference on block device %u:%u was not dropped", bdev));
	return bdev;
}

// On a miss the record is allocated with bdevs_lock dropped, since kzalloc may sleep. Another task
// may insert the same number meanwhile: if tasks A and B both miss 8:0 and A inserts first, B
// frees its record and takes A's, whose count goes to 2.
static struct block_device *do_bdget(dev_t dev)
{
	might_sleep();
	{
		std::lock_guard<emu::book_lock> l(bdevs_lock);
		auto it = bdevs.find(dev);
		if (it != bdevs.end()) {
			it->second->__bd_refs++;
			return it->second;
		}
	}
	auto *fresh = static_cast<struct block_device *>(kzalloc(sizeof(struct block_device), GFP_KERNEL));
	if (!fresh)
		return nullptr;
	fresh->bd_dev = dev;
#if EMU_BD_SEM
	init_MUTEX(&fresh->bd_sem);
#else
	mutex_init(&fresh->bd_mutex);
#endif
	init_MUTEX(&fresh->bd_mount_sem);
#if EMU_FREEZE_NESTS
	mutex_init(&fresh->bd_fsfreeze_mutex);
#endif
	fresh->__bd_refs = 1;
	std::lock_guard<emu::book_lock> l(bdevs_lock);
	auto [it, inserted] = bdevs.emplace(dev, fresh);
	if (!inserted) {
		kfree(fresh);
		it->second->__bd_refs++;
	}
	return it->second;
}

// A record is freed only when its last reference goes and nothing has it open; a bdput with no
// reference left is reported and ignored.
__attribute__((__noinline__)) void bdput(struct block_device *bdev)
{
	const unsigned long caller = (unsigned long)__builtin_return_address(0);
	might_sleep();
	std::lock_guard<emu::book_lock> l(bdevs_lock);
	if (bdev->__bd_refs <= 0) {
		emu::report_bug("bdput of block device %u:%u without a reference", MAJOR(bdev->bd_dev),
				MINOR(bdev->bd_dev));
		return;
	}
	// An open device stays: its opener's reference is the one dropped
	// at the close.
	bdev_refs.drop(bdev, caller, bdev->__bd_refs - 1);
	// E.g. with refs 1 and openers 1 the count drops to 0 but the record stays, still in the map,
	// for the close.
	if (--bdev->__bd_refs == 0 && bdev->bd_openers == 0) {
		bdevs.erase(bdev->bd_dev);
		kfree(bdev);
	}
}

// "%.20s" caps the disk name so the partition number still fits; a device not bound to a disk is
// named by its numbers.
const char *bdevname(struct block_device *bdev, char *buf)
{
	struct gendisk *disk = bdev->bd_disk;
	int partno = bdev->bd_part ? bdev->bd_part->partno : 0;
	if (!disk)
		snprintf(buf, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
	else if (partno)
		snprintf(buf, BDEVNAME_SIZE, "%.20s%d", disk->disk_name, partno);
	else
		snprintf(buf, BDEVNAME_SIZE, "%s", disk->disk_name);
	return buf;
}

// Needs an open device: bd_contains and bd_part are set only between the first open and the last
// close.
sector_t emu_bdev_sectors(struct block_device *bdev)
{
	if (bdev->bd_contains != bdev)
		return bdev->bd_part->nr_sects;
	return get_capacity(bdev->bd_disk);
}

// Counts devices bound to the disk with at least one opener, under bdevs_lock.
int emu_disk_open_devices(struct gendisk *disk)
{
	int n = 0;
	std::lock_guard<emu::book_lock> l(bdevs_lock);
	for (auto &[dev, bdev] : bdevs)
		n += bdev->bd_openers > 0 && bdev->bd_disk == disk;
	return n;
}

// A partition's open and close open and close its whole disk inside.
static int do_blkdev_open(struct block_device *bdev, int for_part);
static void do_blkdev_close(struct block_device *bdev, int for_part);

namespace emu {

int blkdev_open(struct block_device *bdev) { return do_blkdev_open(bdev, 0); }
void blkdev_close(struct block_device *bdev) { do_blkdev_close(bdev, 0); }

}  // namespace emu

// Only the first opener binds the device to its disk. A partition first opens its whole disk with
// its own bdget reference, which it keeps until its last close, so the partition's lock is always
// taken before the whole disk's.
static int do_blkdev_open(struct block_device *bdev, int for_part)
{
	might_sleep();
	int ret = 0;
	bd_lock_nested(bdev, for_part);
	if (bdev->bd_openers == 0) {
		int partno;
		struct gendisk *disk = emu_get_gendisk(bdev->bd_dev, &partno);
		if (!disk) {
			ret = -ENXIO;
			goto out_unlock;
		}
		if (partno == 0) {
			bdev->bd_disk = disk;
			bdev->bd_contains = bdev;
#if EMU_PARTITION_TABLE
			bdev->bd_part = &disk->part0;
#else
			bdev->bd_part = nullptr;
#endif
			// Set by add_disk for a disk with more than one minor, so its first open reads the
			// table.
			if (bdev->bd_invalidated)
				rescan_partitions(disk, bdev);
		} else {
			struct block_device *whole = bdget(MKDEV(disk->major, disk->first_minor));
			if (!whole) {
				ret = -ENOMEM;
				goto out_unlock;
			}
			// Nested, so this open may itself rescan the whole disk's table before the partition
			// is looked up.
			ret = do_blkdev_open(whole, 1);
			if (ret) {
				bdput(whole);
				goto out_unlock;
			}
			struct hd_struct *part = emu_disk_partition(disk, partno);
			// No published record for this number: the whole disk's open and reference are given
			// back before -ENXIO.
			if (!part) {
				do_blkdev_close(whole, 1);
				bdput(whole);
				ret = -ENXIO;
				goto out_unlock;
			}
			// bd_part_count changes under the whole disk's lock; rescan_partitions refuses with
			// -EBUSY while it is nonzero.
			bd_lock_nested(whole, 1);
			whole->bd_part_count++;
			emu_bd_unlock(whole);
			bdev->bd_disk = disk;
			bdev->bd_contains = whole;
			bdev->bd_part = part;
		}
	}
	// Skipped on every failure path, so a failed open leaves the opener count as it was.
	bdev->bd_openers++;
out_unlock:
	emu_bd_unlock(bdev);
	return ret;
}

// The last close writes back the device's cache, then for a partition undoes the whole disk's
// count, open and reference in reverse order of the open; clearing the bindings makes the next
// first open look the disk up again.
static void do_blkdev_close(struct block_device *bdev, int for_part)
{
	bd_lock_nested(bdev, for_part);
	if (bdev->bd_openers <= 0) {
		emu::report_bug("close of block device %u:%u that is not open", MAJOR(bdev->bd_dev),
				MINOR(bdev->bd_dev));
	} else if (--bdev->bd_openers == 0) {
		emu_bdev_cache_release(bdev);
		struct block_device *whole = bdev->bd_contains;
		if (whole != bdev) {
			bd_lock_nested(whole, 1);
			whole->bd_part_count--;
			emu_bd_unlock(whole);
			do_blkdev_close(whole, 1);
			bdput(whole);
		}
		bdev->bd_disk = nullptr;
		bdev->bd_part = nullptr;
		bdev->bd_contains = nullptr;
	}
	emu_bd_unlock(bdev);
}

namespace emu {

// Opening first binds the disk; a partition or a disk of one minor gets -EINVAL. trylock gives
// -EBUSY instead of waiting when another task holds the open lock.
int blkdev_reread_partitions(struct block_device *whole)
{
	int ret = blkdev_open(whole);
	if (ret)
		return ret;
	struct gendisk *disk = whole->bd_disk;
	if (whole->bd_contains != whole || disk->minors == 1) {
		ret = -EINVAL;
	} else if (!emu_bd_trylock(whole)) {
		ret = -EBUSY;
	} else {
		ret = rescan_partitions(disk, whole);
		emu_bd_unlock(whole);
	}
	blkdev_close(whole);
	return ret;
}

}  // namespace emu

// The file system's dirty data first, then the device's own.
int fsync_bdev(struct block_device *bdev)
{
	// The file system's error, if any, is returned in place of the device's.
	struct super_block *sb = get_super(bdev);
	int ret = 0;
	if (sb) {
		ret = sb->s_op && sb->s_op->sync_fs ? sb->s_op->sync_fs(sb, 1) : 0;
		drop_super(sb);
	}
	int err = sync_blockdev(bdev);
	return ret ? ret : err;
}

// The freeze holds bd_mount_sem and the super block's s_umount until the
// thaw, which may come from another call or task: holds of the frozen
// state, not of the freezing task.
static void hand_over_to_thaw(struct block_device *bdev, struct super_block *sb)
{
	// After this, lockdep charges the two holds to no task, so a thaw from another task is not
	// reported.
	lockdep_hand_off(&bdev->bd_mount_sem);
	if (sb)
		lockdep_hand_off(&sb->s_umount);
}

#if EMU_FREEZE_NESTS
// The count is kept under bd_fsfreeze_mutex. Only the first freeze takes bd_mount_sem and freezes
// a writable file system; later ones only count and return the super block without keeping a
// reference.
static struct super_block *do_freeze_bdev(struct block_device *bdev)
{
	struct super_block *sb;
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (bdev->bd_fsfreeze_count > 0) {
		// Already frozen: only count it; the first freeze holds the
		// file system.
		bdev->bd_fsfreeze_count++;
		sb = get_super(bdev);
		if (sb)
			drop_super(sb);
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
		return sb;
	}
	bdev->bd_fsfreeze_count++;
	down(&bdev->bd_mount_sem);
	sb = get_super(bdev);
	if (sb && !(sb->s_flags & MS_RDONLY)) {
		emu_freeze_super(sb);
		int err = sb->s_op && sb->s_op->freeze_fs ? sb->s_op->freeze_fs(sb) : 0;
		// Undone in reverse order, so a failed freeze leaves the count and both locks as they
		// were.
		if (err) {
			printk(KERN_ERR "VFS:Filesystem freeze failed\n");
			emu_unfreeze_super(sb);
			drop_super(sb);
			up(&bdev->bd_mount_sem);
			bdev->bd_fsfreeze_count--;
			mutex_unlock(&bdev->bd_fsfreeze_mutex);
			return static_cast<struct super_block *>(ERR_PTR(err));
		}
	}
	// The device's own cache goes out after the file system has stopped writing.
	sync_blockdev(bdev);
	hand_over_to_thaw(bdev, sb);
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	// The thaw drops the super block and bd_mount_sem.
	return sb;
}

// left: the freezes still in force after it.
static int do_thaw_bdev(struct block_device *bdev, struct super_block *sb, int *left)
{
	int ret = 0;
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (!bdev->bd_fsfreeze_count) {
		ret = -EINVAL;
		goto out_unlock;
	}
	// E.g. frozen twice: the first thaw brings the count to 1 and returns at once with nothing
	// released.
	if (--bdev->bd_fsfreeze_count > 0)
		goto out_unlock;
	if (sb) {
		if (sb->s_bdev != bdev)
			emu::report_bug("thaw_bdev with a super block of another device");
		if (!(sb->s_flags & MS_RDONLY)) {
			int err = sb->s_op && sb->s_op->unfreeze_fs ? sb->s_op->unfreeze_fs(sb) : 0;
			// The count is restored, so the device stays frozen and bd_mount_sem stays held.
			if (err) {
				printk(KERN_ERR "VFS:Filesystem thaw failed\n");
				bdev->bd_fsfreeze_count++;
				ret = err;
				goto out_unlock;
			}
			emu_unfreeze_super(sb);
			emu_thawed(sb);
		}
		drop_super(sb);
	}
	up(&bdev->bd_mount_sem);
out_unlock:
	*left = bdev->bd_fsfreeze_count;
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return ret;
}

__attribute__((__noinline__)) struct super_block *freeze_bdev(struct block_device *bdev)
{
	const unsigned long caller = (unsigned long)__builtin_return_address(0);
	might_sleep();
	struct super_block *sb = do_freeze_bdev(bdev);
	// Only a freeze that succeeded is recorded.
	if (!IS_ERR(sb))
		frozen.take(bdev, caller, held("block device %u:%u was frozen and not thawed", bdev));
	return sb;
}

__attribute__((__noinline__)) int thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
	const unsigned long caller = (unsigned long)__builtin_return_address(0);
	int left = 0;
	int ret = do_thaw_bdev(bdev, sb, &left);
	frozen.drop(bdev, caller, left);
	return ret;
}
#else
__attribute__((__noinline__)) struct super_block *freeze_bdev(struct block_device *bdev)
{
	might_sleep();
	// Recorded before the wait, so a task blocked behind another freeze already counts as a
	// holder.
	frozen.take(bdev, (unsigned long)__builtin_return_address(0),
		    held("block device %u:%u was frozen and not thawed", bdev));
	// Held until the thaw: a second freeze waits for it.
	down(&bdev->bd_mount_sem);
	struct super_block *sb = get_super(bdev);
	if (sb && !(sb->s_flags & MS_RDONLY)) {
		emu_freeze_super(sb);
		if (sb->s_op && sb->s_op->write_super_lockfs)
			sb->s_op->write_super_lockfs(sb);
	}
	sync_blockdev(bdev);
	hand_over_to_thaw(bdev, sb);
	return sb;
}

__attribute__((__noinline__)) void thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
	// A freeze here does not nest, so a thaw leaves none in force.
	frozen.drop(bdev, (unsigned long)__builtin_return_address(0), 0);
	if (sb) {
		if (sb->s_bdev != bdev)
			emu::report_bug("thaw_bdev with a super block of another device");
		if (!(sb->s_flags & MS_RDONLY)) {
			if (sb->s_op && sb->s_op->unlockfs)
				sb->s_op->unlockfs(sb);
			emu_unfreeze_super(sb);
			emu_thawed(sb);
		}
		drop_super(sb);
	}
	up(&bdev->bd_mount_sem);
}
#endif
