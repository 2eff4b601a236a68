// A file system of the test world, mounted on a block device: writes
// through it wait while it is frozen and are cached dirty until a sync, a
// freeze or the unmount writes them back through the block layer (so
// through whatever hooks the disk's queue), as one burst of bios submitted
// together and then waited for. A write-through replaces the block's dirty
// copy, and a block is never under two writes to the disk at once.
#ifndef TESTBED_FS_H
#define TESTBED_FS_H
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "kernel/host/book_lock.h"
#include "testbed/disk.h"

#include "linux/fs.h"
#include "linux/wait.h"

namespace testbed {

// A place in a task's path where it stops while the point is armed, until
// the test releases it: the test acts while the task stands there.
class pause_point {
public:
	pause_point();
	pause_point(const pause_point &) = delete;
	pause_point &operator=(const pause_point &) = delete;
	void arm();
	// Lets the tasks standing there go on, and later ones pass.
	void release();
	// Waits (bounded) until n tasks stand there; false on time-out.
	bool wait_reached(size_t n = 1, int timeout_ms = kWaitMs) const;
	// The task's side: stops here while armed. May sleep.
	void pass();

private:
	wait_queue_head_t wait_;
	std::atomic<bool> armed_{false};
	std::atomic<size_t> standing_{0};
};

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
	// Once this many blocks are dirty, a write of another block goes to the
	// disk at once, as the kernel makes a writer past the dirty limit
	// write back: what is dirty, and the write-back that sends it, stay
	// bounded. None by default.
	void set_dirty_limit(size_t blocks);
	// Reads a block through the cache.
	int read(uint64_t block, void *data);
	size_t dirty_blocks() const;
	// Blocks written back so far.
	uint64_t written_back() const;
	// Writes the dirty blocks back as one burst and waits for them: 0 or
	// the first error. While the file system is frozen it writes nothing:
	// the freeze wrote back all it will until the thaw.
	int sync();
	// Writes through the file system stop here, past the freeze gate and
	// before they touch the block, while it is armed.
	pause_point &past_gate() { return past_gate_; }
	// Waits (bounded) until no write through the file system is past the
	// freeze gate: the freeze does not wait for those, and a write-through
	// among them may reach the disk while the file system is frozen. Once
	// frozen and drained, the file system sends the disk nothing until the
	// thaw. False on time-out.
	bool wait_writes_drained(int timeout_ms = kWaitMs) const;
	// Runs fn in the freezing task once the file system is frozen, before
	// the freeze returns (none: nothing runs).
	void on_frozen(std::function<void()> fn);
	// Runs fn in the thawing task once the writes the freeze held are let
	// go, before the thaw returns (none: nothing runs).
	void on_thawed(std::function<void()> fn);
	// From 2.6.29 the file system may refuse a freeze: the next one fails
	// with err, after running refusing (when given) in the freezing task
	// with the freeze's locks held.
	void refuse_next_freeze(int err, std::function<void()> refusing = {});
	void unmount();

private:
	static int sync_fs(struct super_block *sb, int wait);
#if EMU_FREEZE_NESTS
	static int freeze_fs(struct super_block *sb);
#else
	static void write_super_lockfs(struct super_block *sb);
#endif
	void frozen();
	// A block's writes to the disk one at a time. May sleep.
	void lock_block(uint64_t block);
	void unlock_block(uint64_t block);
	void unlock_blocks(const std::vector<uint64_t> &blocks);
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
	size_t dirty_limit_ = SIZE_MAX;
	uint64_t gen_ = 0;
	uint64_t written_back_ = 0;
	int refuse_freeze_ = 0;
	std::function<void()> refusing_;
	std::set<uint64_t> busy_;	// blocks being written to the disk
	wait_queue_head_t busy_wait_;
	pause_point past_gate_;
	std::function<void()> on_frozen_;
};

// A task that writes until stopped: round n calls fn(n); a non-zero
// result ends the task and is kept as its error. It can be paused between
// rounds and resumed.
class writer {
public:
	writer(const char *name, std::function<int(uint64_t round)> fn);
	~writer();
	writer(const writer &) = delete;
	writer &operator=(const writer &) = delete;
	// Ends the task after its current round and waits for it.
	void stop();
	// Asks the task to end after its current round, without waiting: a
	// caller ending many writers asks them all first, so none writes on
	// while the others are waited for.
	void request_stop();
	// Stops the task after its current round and waits (bounded) until it
	// stands between rounds, asleep: from then on it writes nothing until
	// resume(). False when it did not stop in time.
	bool pause(int timeout_ms = kWaitMs);
	void resume();
	uint64_t rounds() const { return rounds_; }
	// Waits (bounded) until n rounds are done in all; false when the task
	// ended on an error or the time ran out first.
	bool wait_rounds(uint64_t n, int timeout_ms = kWaitMs) const;
	int error() const { return error_; }
	struct task_struct *task() const { return task_; }

private:
	struct task_struct *task_ = nullptr;
	std::atomic<bool> stopping_{false};
	std::atomic<bool> pausing_{false};
	std::atomic<bool> paused_{false};
	wait_queue_head_t resume_;
	std::atomic<uint64_t> rounds_{0};
	std::atomic<int> error_{0};
};

}  // namespace testbed
#endif
