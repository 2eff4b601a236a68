// A file system of the test world, mounted on a block device: writes
// through it wait while it is frozen and are cached dirty until a sync, a
// freeze or the unmount writes them back through the block layer (so
// through whatever hooks the disk's queue).
#ifndef TESTBED_FS_H
#define TESTBED_FS_H
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "testbed/disk.h"

#include "linux/fs.h"
#include "kernel/host/book_lock.h"

namespace testbed {

class filesystem {
public:
	// Mounts a file system of the block size on the device; result() is
	// the mount's outcome.
	filesystem(dev_t dev, unsigned long blocksize);
	~filesystem();
	filesystem(const filesystem &) = delete;
	filesystem &operator=(const filesystem &) = delete;

	int result() const { return result_; }
	struct super_block *sb() const { return sb_; }
	struct block_device *bdev() const { return bdev_; }
	unsigned long blocksize() const { return blocksize_; }

	// Blocks of the file system: what fits in its device.
	uint64_t blocks() const;
	// Writes a block through the file system: waits while it is frozen.
	// Cached dirty, or with write_through written to the disk before the
	// return. 0, or the error (-ENOSPC past the last block).
	int write(uint64_t block, const void *data, bool write_through = false);
	// Reads a block through the cache.
	int read(uint64_t block, void *data);
	size_t dirty_blocks() const;
	// Blocks written back so far.
	uint64_t written_back() const;
	// Writes the dirty blocks back and waits for them: 0 or the first error.
	int sync();
	// From 2.6.29 the file system may refuse a freeze: the next one fails
	// with err.
	void refuse_next_freeze(int err);
	void unmount();

private:
	static int sync_fs(struct super_block *sb, int wait);
#if EMU_FREEZE_NESTS
	static int freeze_fs(struct super_block *sb);
#endif
	static const struct super_operations ops;

	struct dirty {
		std::vector<uint8_t> data;
		uint64_t gen;
	};
	struct block_device *bdev_ = nullptr;
	struct super_block *sb_ = nullptr;
	unsigned long blocksize_;
	int result_;
	// The file system's own records: they order no writer after another.
	mutable emu::book_lock m_;
	std::map<uint64_t, dirty> dirty_;
	uint64_t gen_ = 0;
	uint64_t written_back_ = 0;
	int refuse_freeze_ = 0;
};

// A task that writes until stopped: round n calls fn(n); a non-zero
// result ends the task and is kept as its error.
class writer {
public:
	writer(const char *name, std::function<int(uint64_t round)> fn);
	~writer();
	writer(const writer &) = delete;
	writer &operator=(const writer &) = delete;
	// Ends the task after its current round and waits for it.
	void stop();
	uint64_t rounds() const { return rounds_; }
	int error() const { return error_; }
	struct task_struct *task() const { return task_; }

private:
	struct task_struct *task_ = nullptr;
	std::atomic<bool> stopping_{false};
	std::atomic<uint64_t> rounds_{0};
	std::atomic<int> error_{0};
};

}  // namespace testbed
#endif
