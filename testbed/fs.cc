// Standard headers first: the kernel's headers, which the test world's
// include, define macros that the standard library must not meet.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>

#include "testbed/fs.h"

#include "emu/block.h"
#include "emu/emu.h"
#include "linux/errno.h"
#include "linux/genhd.h"
#include "linux/sched.h"
#include "testbed/disk.h"

namespace testbed {

namespace {

// A file's data sits in the page cache, which on i386 is mostly high
// memory: the bios of a file system carry such pages, so code that
// touches a bio's data without kmap meets a page without an address.
constexpr gfp_t kPageCache = GFP_HIGHUSER;

}  // namespace

const struct super_operations filesystem::ops = {
	filesystem::sync_fs,
#if EMU_FREEZE_NESTS
	filesystem::freeze_fs,
	nullptr,
#else
	nullptr,
	nullptr,
#endif
};

filesystem::filesystem(dev_t dev, unsigned long blocksize) : blocksize_(blocksize)
{
	bdev_ = bdget(dev);
	result_ = bdev_ ? emu::mount_bdev(bdev_, blocksize, &ops, this, &sb_) : -ENOMEM;
	if (result_ && bdev_) {
		bdput(bdev_);
		bdev_ = nullptr;
	}
}

filesystem::~filesystem() { unmount(); }

void filesystem::unmount()
{
	if (!sb_)
		return;
	emu::umount(sb_);
	sb_ = nullptr;
	bdput(bdev_);
	bdev_ = nullptr;
}

uint64_t filesystem::blocks() const
{
	struct block_device *bdev = bdev_;
	sector_t sectors = bdev->bd_contains == bdev ? get_capacity(bdev->bd_disk) : bdev->bd_part->nr_sects;
	return sectors * 512 / blocksize_;
}

int filesystem::write(uint64_t block, const void *data, bool write_through)
{
	if (blocksize_ < 512)
		return -EINVAL;
	if (block >= blocks())
		return -ENOSPC;
	emu::sb_start_write(sb_);
	int ret = 0;
	if (write_through) {
		ret = bdev_write(bdev_, block * (blocksize_ / 512), data, blocksize_, kPageCache);
	} else {
		std::lock_guard<std::mutex> l(m_);
		auto &d = dirty_[block];
		d.data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + blocksize_);
		d.gen = ++gen_;
	}
	emu::sb_end_write(sb_);
	return ret;
}

int filesystem::read(uint64_t block, void *data)
{
	if (blocksize_ < 512)
		return -EINVAL;
	{
		std::lock_guard<std::mutex> l(m_);
		auto it = dirty_.find(block);
		if (it != dirty_.end()) {
			std::memcpy(data, it->second.data.data(), blocksize_);
			return 0;
		}
	}
	return bdev_read(bdev_, block * (blocksize_ / 512), data, blocksize_, kPageCache);
}

size_t filesystem::dirty_blocks() const
{
	std::lock_guard<std::mutex> l(m_);
	return dirty_.size();
}

uint64_t filesystem::written_back() const
{
	std::lock_guard<std::mutex> l(m_);
	return written_back_;
}

// Writes a copy of the dirty blocks; a block dirtied again meanwhile stays
// dirty.
int filesystem::sync()
{
	if (blocksize_ < 512)
		return 0;
	std::map<uint64_t, dirty> batch;
	{
		std::lock_guard<std::mutex> l(m_);
		batch = dirty_;
	}
	int ret = 0;
	for (auto &[block, d] : batch) {
		int err = bdev_write(bdev_, block * (blocksize_ / 512), d.data.data(), blocksize_, kPageCache);
		std::lock_guard<std::mutex> l(m_);
		if (err) {
			ret = ret ? ret : err;
			continue;
		}
		written_back_++;
		auto it = dirty_.find(block);
		if (it != dirty_.end() && it->second.gen == d.gen)
			dirty_.erase(it);
	}
	return ret;
}

void filesystem::refuse_next_freeze(int err)
{
	std::lock_guard<std::mutex> l(m_);
	refuse_freeze_ = err;
}

int filesystem::sync_fs(struct super_block *sb, int) { return static_cast<filesystem *>(sb->s_fs_info)->sync(); }

#if EMU_FREEZE_NESTS
int filesystem::freeze_fs(struct super_block *sb)
{
	auto *fs = static_cast<filesystem *>(sb->s_fs_info);
	std::lock_guard<std::mutex> l(fs->m_);
	int err = fs->refuse_freeze_;
	fs->refuse_freeze_ = 0;
	return err;
}
#endif

writer::writer(const char *name, std::function<int(uint64_t round)> fn)
{
	task_ = emu::task_start(name, [this, fn = std::move(fn)] {
		while (!stopping_) {
			int err = fn(rounds_);
			if (err) {
				error_ = err;
				return;
			}
			rounds_++;
		}
	});
}

writer::~writer() { stop(); }

void writer::stop()
{
	if (!task_)
		return;
	stopping_ = true;
	emu::task_join(task_);
	task_ = nullptr;
}

}  // namespace testbed
