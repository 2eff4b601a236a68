// Standard headers first: the kernel's headers, which the test world's
// include, define macros that the standard library must not meet.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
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

pause_point::pause_point() { init_waitqueue_head(&wait_); }

void pause_point::arm() { armed_ = true; }

void pause_point::release()
{
	armed_ = false;
	wake_up(&wait_);
}

bool pause_point::wait_reached(size_t n, int timeout_ms) const
{
	return wait_until([&] { return standing_ >= n; }, timeout_ms);
}

void pause_point::pass()
{
	if (!armed_)
		return;
	standing_++;
	wait_event(wait_, !armed_);
	standing_--;
}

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
	filesystem::write_super_lockfs,
	nullptr,
#endif
};

filesystem::filesystem(dev_t dev, unsigned long blocksize) : blocksize_(blocksize)
{
	init_waitqueue_head(&busy_wait_);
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
	past_gate_.pass();
	int ret = 0;
	if (!write_through) {
		std::lock_guard<emu::book_lock> l(m_);
		write_through = dirty_.size() >= dirty_limit_ && !dirty_.count(block);
	}
	if (write_through) {
		// The block's older dirty copy is dead: written back later, it
		// would land over this write.
		lock_block(block);
		{
			std::lock_guard<emu::book_lock> l(m_);
			dirty_.erase(block);
		}
		ret = bdev_write(bdev_, block * (blocksize_ / 512), data, blocksize_, kPageCache);
		unlock_block(block);
	} else {
		std::lock_guard<emu::book_lock> l(m_);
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
		std::lock_guard<emu::book_lock> l(m_);
		auto it = dirty_.find(block);
		if (it != dirty_.end()) {
			std::memcpy(data, it->second.data.data(), blocksize_);
			return 0;
		}
	}
	return bdev_read(bdev_, block * (blocksize_ / 512), data, blocksize_, kPageCache);
}

bool filesystem::wait_writes_drained(int timeout_ms) const
{
	return wait_until([&] { return atomic_read(&sb_->__s_writers) == 0; }, timeout_ms);
}

void filesystem::set_dirty_limit(size_t blocks)
{
	std::lock_guard<emu::book_lock> l(m_);
	dirty_limit_ = blocks;
}

size_t filesystem::dirty_blocks() const
{
	std::lock_guard<emu::book_lock> l(m_);
	return dirty_.size();
}

uint64_t filesystem::written_back() const
{
	std::lock_guard<emu::book_lock> l(m_);
	return written_back_;
}

void filesystem::lock_block(uint64_t block)
{
	wait_event(busy_wait_, ({
			   std::lock_guard<emu::book_lock> l(m_);
			   busy_.insert(block).second;
		   }));
}

void filesystem::unlock_block(uint64_t block) { unlock_blocks({block}); }

// One wake-up for all: a write-back lets thousands of blocks go at once,
// and a wake-up a block would wake every waiting writer thousands of times.
void filesystem::unlock_blocks(const std::vector<uint64_t> &blocks)
{
	{
		std::lock_guard<emu::book_lock> l(m_);
		for (uint64_t block : blocks)
			busy_.erase(block);
	}
	wake_up(&busy_wait_);
}

// Writes a copy of the dirty blocks; a block dirtied again meanwhile stays
// dirty. Blocks are taken in ascending order, so two syncs never wait for
// each other in a circle.
int filesystem::sync()
{
	if (blocksize_ < 512)
		return 0;
	if (sb_ && __atomic_load_n(&sb_->s_frozen, __ATOMIC_SEQ_CST) == SB_FREEZE_TRANS)
		return 0;
	std::vector<uint64_t> blocks;
	{
		std::lock_guard<emu::book_lock> l(m_);
		for (auto &[block, d] : dirty_)
			blocks.push_back(block);
	}
	for (uint64_t block : blocks)
		lock_block(block);
	// What is dirty once the blocks are ours: a write-through meanwhile
	// has replaced its block's copy.
	std::map<uint64_t, dirty> batch;
	std::vector<io_piece> pieces;
	{
		std::lock_guard<emu::book_lock> l(m_);
		for (uint64_t block : blocks) {
			auto it = dirty_.find(block);
			if (it != dirty_.end())
				batch.emplace(block, it->second);
		}
	}
	for (auto &[block, d] : batch)
		pieces.push_back({block * (blocksize_ / 512), d.data.data(), blocksize_});
	int ret = bdev_io_burst(WRITE, bdev_, pieces, kPageCache);
	{
		std::lock_guard<emu::book_lock> l(m_);
		for (auto &[block, d] : batch) {
			if (ret)
				break;
			written_back_++;
			auto it = dirty_.find(block);
			if (it != dirty_.end() && it->second.gen == d.gen)
				dirty_.erase(it);
		}
	}
	unlock_blocks(blocks);
	return ret;
}

void filesystem::refuse_next_freeze(int err, std::function<void()> refusing)
{
	std::lock_guard<emu::book_lock> l(m_);
	refuse_freeze_ = err;
	refusing_ = std::move(refusing);
}

int filesystem::sync_fs(struct super_block *sb, int) { return static_cast<filesystem *>(sb->s_fs_info)->sync(); }

void filesystem::on_frozen(std::function<void()> fn)
{
	std::lock_guard<emu::book_lock> l(m_);
	on_frozen_ = std::move(fn);
}

void filesystem::on_thawed(std::function<void()> fn) { emu::on_thawed(sb_, std::move(fn)); }

void filesystem::frozen()
{
	std::function<void()> fn;
	{
		std::lock_guard<emu::book_lock> l(m_);
		fn = on_frozen_;
	}
	if (fn)
		fn();
}

#if EMU_FREEZE_NESTS
int filesystem::freeze_fs(struct super_block *sb)
{
	auto *fs = static_cast<filesystem *>(sb->s_fs_info);
	int err;
	std::function<void()> refusing;
	{
		std::lock_guard<emu::book_lock> l(fs->m_);
		err = fs->refuse_freeze_;
		fs->refuse_freeze_ = 0;
		refusing.swap(fs->refusing_);
	}
	if (!err)
		fs->frozen();
	else if (refusing)
		refusing();
	return err;
}
#else
void filesystem::write_super_lockfs(struct super_block *sb) { static_cast<filesystem *>(sb->s_fs_info)->frozen(); }
#endif

writer::writer(const char *name, std::function<int(uint64_t round)> fn)
{
	init_waitqueue_head(&resume_);
	task_ = emu::task_start(name, [this, fn = std::move(fn)] {
		while (!stopping_) {
			if (pausing_) {
				paused_ = true;
				wait_event(resume_, !pausing_ || stopping_);
				paused_ = false;
				continue;
			}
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

void writer::request_stop()
{
	if (!task_)
		return;
	stopping_ = true;
	wake_up(&resume_);
}

void writer::stop()
{
	if (!task_)
		return;
	request_stop();
	emu::task_join(task_);
	task_ = nullptr;
}

bool writer::pause(int timeout_ms)
{
	pausing_ = true;
	return wait_until([&] {
		return emu::task_exited(task_) ||
		       (paused_ && __atomic_load_n(&task_->state, __ATOMIC_SEQ_CST) != TASK_RUNNING);
	}, timeout_ms) && !emu::task_exited(task_);
}

bool writer::wait_rounds(uint64_t n, int timeout_ms) const
{
	return wait_until([&] { return rounds_ >= n || emu::task_exited(task_); }, timeout_ms) && rounds_ >= n;
}

void writer::resume()
{
	pausing_ = false;
	wake_up(&resume_);
}

}  // namespace testbed
