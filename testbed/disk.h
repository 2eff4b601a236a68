// A disk of the test world: a kernel disk driver whose blocks live in a
// sparse store (a disk of terabytes costs what is written), completing
// bios from a completion context of its own after a delay and possibly out
// of order, or inline in the submitter. Sectors can be made to fail.
#ifndef TESTBED_DISK_H
#define TESTBED_DISK_H
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "emu/block.h"
#include "linux/blkdev.h"
#include "linux/errno.h"
#include "linux/wait.h"

namespace testbed {

struct disk_options {
	std::string name = "sda";
	int major = 8;
	int first_minor = 0;
	int minors = 16;
	uint64_t sectors = 1 << 20;	// 512 MiB
	// Partition p is entry p - 1; a length of 0 leaves a hole. Written to
	// sector 0 and read by the kernel when the disk is added. None: the
	// disk has no partition table.
	std::vector<emu::partition_entry> partitions = {};
	bool synchronous = false;	// complete inline, before the queue's function returns
	bool queue_lock = false;	// give the queue a lock; completions then run under it
	unsigned delay_us = 0;		// from submission to completion
	unsigned reorder_percent = 25;	// chance that the next bio served is not the oldest
	unsigned split_percent = 50;	// before 2.6.24: chance that a bio of several sectors completes in two pieces
	// Bios in the disk at most (0: no limit): a submitter beyond it sleeps
	// until completions drain below it, as on a congested queue.
	unsigned max_queued = 64;
	// Share of bios completed inline in the submitter before the request
	// function returns; the rest come from the completion task.
	unsigned inline_percent = 0;
};

// One bio as the disk served it.
struct bio_record {
	uint64_t sector;	// absolute
	uint32_t size;
	unsigned long rw;
	int error;
	int pieces;		// completion calls
	pid_t submitter;
};

class disk {
public:
	explicit disk(const disk_options &opts = {});
	~disk();
	disk(const disk &) = delete;
	disk &operator=(const disk &) = delete;

	struct gendisk *gendisk() const { return gd_; }
	struct request_queue *queue() const { return q_; }
	// The disk's own request function, as the queue had it at the start.
	static make_request_fn make_request;
	dev_t dev(int partno = 0) const;
	// A block device of the disk, open until close(); none when it has no
	// such partition.
	struct block_device *open(int partno = 0);
	void close(struct block_device *bdev);
	// Writes the table to sector 0 (past the queue) and has the kernel
	// read it: the kernel's result.
	int repartition(const std::vector<emu::partition_entry> &parts);

	// The store itself, past the queue.
	void write_raw(uint64_t sector, const void *data, size_t len);
	void read_raw(uint64_t sector, void *data, size_t len) const;
	std::vector<uint8_t> read_raw(uint64_t sector, size_t len) const;
	size_t stored_bytes() const;

	// I/O touching a failed sector completes with the error (-EIO, or
	// e.g. -EOPNOTSUPP); a failed sector is neither read nor written.
	void fail_sector(uint64_t sector, int error = -EIO);
	void heal_sector(uint64_t sector);

	// While held, bios wait in the queue; the release lets them complete
	// in the disk's order.
	void hold_completions();
	void release_completions();
	size_t queued() const;
	// Waits (bounded) until at least n bios wait, or until none is in the
	// disk at all; false on time-out.
	bool wait_queued(size_t n, int timeout_ms = 5000) const;
	bool wait_idle(int timeout_ms = 5000) const;

	uint64_t bios_seen() const;
	uint64_t reads_seen() const;
	uint64_t writes_seen() const;
	std::vector<bio_record> served() const;
	// The task that completes bios (none in synchronous mode).
	struct task_struct *completion_task() const { return irq_task_; }

private:
	struct pending {
		struct bio *bio;
		uint64_t due_ns;
		pid_t submitter;
	};
	// Whether the bio is served inline; counts it in the disk.
	bool submit(struct bio *bio);
	bool has_room() const;
	void serve(const pending &p);
	void complete_loop();
	// The error of the first failed sector of the range, or 0.
	int error_in(uint64_t sector, uint64_t bytes) const;

	disk_options opts_;
	struct gendisk *gd_ = nullptr;
	struct request_queue *q_ = nullptr;
	spinlock_t lock_;
	struct task_struct *irq_task_ = nullptr;

	mutable std::mutex m_;
	mutable std::condition_variable cv_;
	std::deque<pending> queue_;
	wait_queue_head_t room_;	// submitters waiting for the queue to drain
	int inline_serving_ = 0;
	int in_service_ = 0;
	bool held_ = false;
	bool stopping_ = false;
	std::mt19937_64 rng_;
	std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> chunks_;
	std::map<uint64_t, int> bad_;	// failed sector -> its error
	uint64_t seen_ = 0, reads_ = 0, writes_ = 0;
	std::vector<bio_record> served_;
};

// I/O through the block layer (generic_make_request) on an open device,
// as a raw writer through the device node does: the sector counts from
// the device's start. Waits for the completion; 0 or the error. The data
// travels in pages of class gfp (a file system's page cache may use high
// memory).
int bdev_write(struct block_device *bdev, uint64_t sector, const void *data, size_t len, gfp_t gfp = GFP_NOIO);
int bdev_read(struct block_device *bdev, uint64_t sector, void *data, size_t len, gfp_t gfp = GFP_NOIO);

}  // namespace testbed
#endif
