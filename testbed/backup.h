// A backup agent's road through korvel, written once for the tests and the
// main job: every call goes through the control device and the agent's
// own memory, exactly as a real agent's does.
#ifndef TESTBED_BACKUP_H
#define TESTBED_BACKUP_H
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "korvel.h"
#include "testbed/agent.h"

namespace testbed {

class filesystem;

// A block bitmap as the driver exchanges it: block n at byte n / 8, bit
// n % 8, least significant bit first.
class block_bitmap {
public:
	block_bitmap() = default;
	explicit block_bitmap(uint32_t blocks, bool all = false);
	uint32_t blocks() const { return blocks_; }
	bool test(uint32_t n) const { return bytes_[n / 8] >> (n % 8) & 1; }
	void set(uint32_t n) { bytes_[n / 8] |= uint8_t(1u << (n % 8)); }
	uint32_t count() const;
	std::vector<uint8_t> &bytes() { return bytes_; }
	const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
	uint32_t blocks_ = 0;
	std::vector<uint8_t> bytes_;
};

// One open handle of the control device, and so one backup: each call is
// one command; results are the driver's statuses unchanged.
class backup_session {
public:
	explicit backup_session(agent &a);
	// Works on a handle the agent opened itself: left open at the end.
	backup_session(agent &a, int fd);
	// Closes the handle it opened, which ends its backup.
	~backup_session();
	backup_session(const backup_session &) = delete;
	backup_session &operator=(const backup_session &) = delete;

	int fd() const { return fd_; }
	agent &owner() const { return a_; }

	long block_size(uint32_t major, uint32_t minor, BlockSize &out);	// command 0
	long start(uint32_t major, uint32_t minor, uint32_t total_blocks, uint32_t max_cache_blocks);
	long snapshot(const AMSessionKey &key, uint32_t len = KOR_AMS_KEY_LEN);
	long state(State &out);
	long automap_state(AutoMapState &out);
	long no_load_from_automap();
	long no_start_automap();
	long load_block_map(const block_bitmap &map);	// command 7
	// Command 7 naming blocks blocks but no bitmap (its address 0).
	long load_block_map_without_bitmap(uint32_t blocks);
	long changed_blocks(block_bitmap &map);		// command 8, map sized by the caller
	long dirty_block(uint32_t &block);		// command 9
	long sync();
	// Command 10 into this handle's read window (mapped on first use, as
	// large as the driver allows), copied out to out: n × block size
	// bytes. n is at most window_blocks().
	long read_blocks(uint32_t start, uint32_t n, uint8_t *out);
	uint32_t window_blocks();
	// Command 10 into a window the caller mapped: the status alone.
	long read_blocks_into(uint32_t start, uint32_t n, uint32_t window);
	// Unmaps the window and closes the handle: the close's result.
	int close();

private:
	int map_window();

	agent &a_;
	int fd_;
	bool owns_fd_ = true;
	uint32_t window_ = 0;
	uint32_t window_len_ = 0;
	int32_t block_size_ = 0;
};

// What an agent asks of one backup.
struct backup_plan {
	uint32_t major = 0, minor = 0;
	uint32_t max_cache_blocks = 0;
	// The key command 4 gave after the previous backup; none for a first
	// (full) backup.
	const AMSessionKey *key = nullptr;
	// Called before the first read, with 0 done, and at each read window
	// filled: blocks read so far, blocks to read.
	std::function<void(uint64_t done, uint64_t total)> progress;
	// Called just before the snapshot command and just after it returns.
	std::function<void()> before_snapshot, after_snapshot;
	// Called in the freezing task while fs, the device's file system, is
	// frozen for the snapshot: its writers are held there.
	filesystem *fs = nullptr;
	std::function<void()> at_frozen;
	// Called once every block is read, before the key is fetched and the
	// handle closed.
	std::function<void(backup_session &)> after_reads;
	// Called when the backup has failed, just before its handle is
	// closed: that close ends the backup and frees its cache, which can
	// take long.
	std::function<void(backup_session &)> before_failed_close;
};

// Seconds each stretch of a backup took.
struct backup_times {
	double start = 0;	// open, block size, start
	double snapshot = 0;	// the snapshot command, freeze and thaw included
	double map = 0;		// state, changed-block map, block map
	double read = 0;	// the block reads
	double close = 0;	// key, and the close that ends the backup
};

struct backup_outcome {
	// 0, or why the backup failed: the status of the command that failed,
	// or, when by_state, the handle's state.
	long status = 0;
	std::string failed_step;	// which command, or the driver's own path that failed it
	// The driver failed the backup without a command failing: the
	// snapshot command returned 0 but left the handle in state 2 (the key
	// was refused), or its I/O path put the backup in an error state.
	bool by_state = false;
	// When the I/O path failed the backup, the command that then found it
	// failed, and that command's status (none when the state showed it).
	std::string refused_step;
	long refused_status = 0;
	backup_times times;
	bool incremental = false;	// the driver handed over a changed-block map
	uint32_t block_size = 0;
	uint32_t total_blocks = 0;
	block_bitmap read;		// the blocks read
	AMSessionKey next_key = {};	// to present at the next backup
	uint64_t statuses_12 = 0;	// read commands that reported unreadable blocks
};

// Where a backup's blocks go: each window read, at its byte offset in the
// image of the device (block × block size).
using image_sink = std::function<void(uint64_t offset, const uint8_t *data, size_t len)>;

// Runs one whole backup on its own handle: block size, start, snapshot
// (with the plan's key), the changed-block map when the driver kept one,
// the block map (every block, or the changed ones), the reads, the key for
// the next backup, and the close. Each window read goes to sink; an
// incremental backup reads only the changed blocks, so applied onto the
// previous image they give the device at the new snapshot.
backup_outcome run_backup(agent &a, const backup_plan &plan, const image_sink &sink);
// The same into image, sized to the device once its block size is known.
backup_outcome run_backup(agent &a, const backup_plan &plan, std::vector<uint8_t> &image);

}  // namespace testbed
#endif
