// A disk of the test world: a kernel disk driver whose blocks live in a
// sparse store (a disk of terabytes costs what is written), completing
// bios from several completion contexts at once after a delay and possibly
// out of order, or inline in the submitter. A bio may be served in pieces:
// each piece's data lands, then the block layer ends that piece, so before
// the last one only the bytes done are in place. Every sector remembers
// when it was written and by whose bio. Sectors can be made to fail.
#ifndef TESTBED_DISK_H
#define TESTBED_DISK_H
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "testbed/wait.h"

#include "emu/block.h"
#include "kernel/host/book_lock.h"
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
	unsigned split_percent = 50;	// chance that a bio of several sectors is served in pieces
	unsigned max_pieces = 4;	// pieces of such a bio at most (seeded sizes, whole sectors)
	// Completion contexts: as many bios are served, and their completions
	// run, at once (on several processors), each in whatever task the
	// interrupt found there.
	unsigned completion_threads = 2;
	unsigned service_us = 0;	// each bio occupies its completion context this long
	// One bio at a time in submission order, each taking service_us: a
	// bio waits in the disk while the one before it is served, so two bios
	// of one block can be made to meet there. Implies one completion
	// context and no inline completions.
	bool serial = false;
	// Bios in the disk at most (0: no limit): a submitter beyond it sleeps
	// until completions drain below it, as on a congested queue.
	unsigned max_queued = 64;
	// Share of bios completed inline in the submitter before the request
	// function returns; the rest come from the completion task.
	unsigned inline_percent = 0;
	// Keeps a record of every bio served, for served(); a long run, whose
	// record would only grow, leaves it off.
	bool record_served = true;
};

// One bio as the disk served it.
struct bio_record {
	uint64_t sector;	// absolute
	uint32_t size;
	unsigned long rw;
	int error;
	int pieces;		// pieces served (before 2.6.24 each a completion call)
	pid_t submitter;	// the task that called the disk's function
	pid_t origin;		// the task that first submitted the bio
};

// When a sector was last written and by whose bio: seq counts the disk's
// writes (0: never written), writer is the pid of the task that first
// submitted the bio (0 for writes past the queue).
struct sector_stamp {
	uint64_t seq = 0;
	pid_t writer = 0;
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
	// Brings image, a copy of len bytes from sector taken when the disk's
	// last write had sequence number since, up to now: only the sectors
	// written after that are copied. The new mark to pass next time.
	uint64_t read_raw_since(uint64_t since, uint64_t sector, uint8_t *image, size_t len) const;
	// The same, handing each run of such sectors within a 4 KiB chunk to
	// sink (its byte offset from sector, the data, its length) in
	// ascending order of offset, under the disk's lock: a single instant
	// of the disk, so the sink must not touch the disk.
	using raw_sink = std::function<void(uint64_t offset, const uint8_t *data, size_t len)>;
	uint64_t read_raw_since(uint64_t since, uint64_t sector, uint64_t len, const raw_sink &sink) const;
	size_t stored_bytes() const;
	sector_stamp stamp(uint64_t sector) const;
	// The sequence number of the disk's last write so far.
	uint64_t last_write_seq() const;

	// I/O touching a failed sector completes with the error (-EIO, or
	// e.g. -EOPNOTSUPP); a failed sector is neither read nor written.
	void fail_sector(uint64_t sector, int error = -EIO);
	void heal_sector(uint64_t sector);

	// While held, bios wait in the queue; the release lets them complete
	// in the disk's order.
	void hold_completions();
	void release_completions();
	// Bios waiting for a completion context (held writes are not among
	// them).
	size_t queued() const;
	// Waits (bounded) until at least n bios wait, or until none is in the
	// disk at all; false on time-out.
	bool wait_queued(size_t n, int timeout_ms = kWaitMs) const;
	bool wait_idle(int timeout_ms = kWaitMs) const;

	// Writes that overlap [first, first + sectors) (absolute disk sectors)
	// wait in the disk, unserved, while every other bio is served as
	// usual; release_writes ends the hold and lets them go, in the disk's
	// order (a synchronous disk serves them in the releasing task). Holding
	// again replaces the range; writes held already stay held. Held writes
	// are in the disk: they count in max_queued and wait_idle waits for
	// them.
	void hold_writes(uint64_t first, uint64_t sectors);
	void release_writes();
	// Such writes waiting now.
	size_t held_writes() const;
	// Until at least n wait; false on time-out.
	bool wait_held_writes(size_t n, int timeout_ms = kWaitMs) const;

	uint64_t bios_seen() const;
	uint64_t reads_seen() const;
	uint64_t writes_seen() const;
	std::vector<bio_record> served() const;
	// The first task that completes bios (none in synchronous mode), and
	// all of them.
	struct task_struct *completion_task() const { return irq_tasks_.empty() ? nullptr : irq_tasks_[0]; }
	const std::vector<struct task_struct *> &completion_tasks() const { return irq_tasks_; }
	// Bios served at the same time at most so far.
	unsigned peak_in_service() const;

private:
	struct pending {
		struct bio *bio;
		uint64_t due_ns;
		pid_t submitter;
	};
	struct chunk;
	// Whether the bio is served inline; counts it in the disk.
	bool submit(struct bio *bio);
	bool has_room() const;
	void serve(const pending &p, bool in_interrupt);
	// Moves len bytes between the bio's current segments and the store;
	// called with m_ held.
	void transfer(struct bio *bio, uint32_t len, pid_t writer);
	void complete_loop();
	// The error of the first failed sector of the range, or 0.
	int error_in(uint64_t sector, uint64_t bytes) const;
	// The chunk holding byte at: made when missing, or none; called with
	// m_ held.
	chunk *chunk_at(uint64_t at);
	const chunk *find_chunk(uint64_t at) const;
	// A copy of a field that m_ guards.
	template <typename T>
	T locked(const T &field) const
	{
		std::lock_guard<emu::book_lock> l(m_);
		return field;
	}

	disk_options opts_;
	struct gendisk *gd_ = nullptr;
	struct request_queue *q_ = nullptr;
	spinlock_t lock_;
	std::vector<struct task_struct *> irq_tasks_;

	// The device's own records: they order no submitter after another.
	mutable emu::book_lock m_;
	mutable std::condition_variable_any cv_;
	std::deque<pending> queue_;
	wait_queue_head_t room_;	// submitters waiting for the queue to drain
	int inline_serving_ = 0;
	int in_service_ = 0;
	bool held_ = false;
	// The range whose writes are held, and those writes in arrival order.
	bool holding_writes_ = false;
	uint64_t hold_first_ = 0, hold_sectors_ = 0;
	std::deque<pending> held_writes_;
	bool stopping_ = false;
	std::mt19937_64 rng_;
	std::unordered_map<uint64_t, std::unique_ptr<chunk>> chunks_;
	std::map<uint64_t, int> bad_;	// failed sector -> its error
	uint64_t seen_ = 0, reads_ = 0, writes_ = 0;
	uint64_t write_seq_ = 0;
	unsigned peak_in_service_ = 0;
	std::vector<bio_record> served_;
};

// I/O through the block layer (generic_make_request) on an open device,
// as a raw writer through the device node does: the sector counts from
// the device's start. Waits for the completion; 0 or the error. The data
// travels in pages of class gfp (a file system's page cache may use high
// memory).
int bdev_write(struct block_device *bdev, uint64_t sector, const void *data, size_t len, gfp_t gfp = GFP_NOIO);
int bdev_read(struct block_device *bdev, uint64_t sector, void *data, size_t len, gfp_t gfp = GFP_NOIO);
using emu::bdev_io_burst;
using emu::io_piece;

}  // namespace testbed
#endif
