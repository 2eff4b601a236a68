// Request queues and the submission path: generic_make_request remaps a
// partition's bio, checks the device's end and calls the queue's function
// without a lock, again for as long as the function asks.
#include <algorithm>
#include <deque>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "emu/loader.h"
#include "linux/blkdev.h"
#include "linux/errno.h"
#include "linux/sched.h"
#include "linux/slab.h"

#include "block/internal.h"
#include "host/book_lock.h"

namespace {

emu::book_lock queues_lock;
std::vector<struct request_queue *> queues;

// The block layer reads the function with no lock of the driver's: a
// driver swapping it under queue_lock races with this read by design, and
// a swap takes effect for the bios submitted after it.
make_request_fn *unlocked_make_request_fn(struct request_queue *q)
{
	emu::quiet_scope quiet;
	return *static_cast<make_request_fn *volatile *>(&q->make_request_fn);
}

void check_unload(struct module *, unsigned long start, unsigned long end, std::vector<std::string> &leftovers)
{
	std::lock_guard<emu::book_lock> l(queues_lock);
	for (struct request_queue *q : queues) {
		unsigned long fn = reinterpret_cast<unsigned long>(unlocked_make_request_fn(q));
		if (fn >= start && fn < end) {
			char line[128];
			std::snprintf(line, sizeof(line), "request queue %p still calls make_request_fn %p in the module",
				      (void *)q, (void *)fn);
			leftovers.push_back(line);
		}
	}
}

struct register_check {
	register_check() { emu::register_unload_check(check_unload); }
} register_check_once;

}  // namespace

struct request_queue *blk_alloc_queue(gfp_t gfp)
{
	auto *q = static_cast<struct request_queue *>(kzalloc(sizeof(struct request_queue), gfp));
	if (!q)
		return nullptr;
	spin_lock_init(&q->__queue_lock);
	q->hardsect_size = 512;
	std::lock_guard<emu::book_lock> l(queues_lock);
	queues.push_back(q);
	return q;
}

void blk_queue_make_request(struct request_queue *q, make_request_fn *fn) { q->make_request_fn = fn; }

void blk_cleanup_queue(struct request_queue *q)
{
	{
		std::lock_guard<emu::book_lock> l(queues_lock);
		queues.erase(std::remove(queues.begin(), queues.end(), q), queues.end());
	}
	kfree(q);
}

namespace {

// Depth of the task's calls into queues' request functions.
thread_local int in_request_fn;

#if EMU_BIO_LIST
// The task's bios submitted from inside a queue's function, in order.
struct task_bio_list {
	bool active = false;
	std::deque<struct bio *> bios;
};
thread_local task_bio_list bio_list;
#endif

void make_request_one(struct bio *bio)
{
	int again;
	do {
		struct block_device *bdev = bio->bi_bdev;
		struct gendisk *disk = bdev ? bdev->bd_disk : nullptr;
		struct request_queue *q = disk ? disk->queue : nullptr;
		char name[BDEVNAME_SIZE];
		if (!q) {
			printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%llu)\n",
			       bdev ? bdevname(bdev, name) : "(none)", (unsigned long long)bio->bi_sector);
			emu_bio_io_error(bio);
			return;
		}
		sector_t limit = emu_bdev_sectors(bdev);
		sector_t want = bio_sectors(bio);
		if (limit < want || limit - want < bio->bi_sector) {
			printk(KERN_INFO "attempt to access beyond end of device\n");
			printk(KERN_INFO "%s: rw=%lu, want=%llu, limit=%llu\n", bdevname(bdev, name), bio->bi_rw,
			       (unsigned long long)(bio->bi_sector + want), (unsigned long long)limit);
			emu_bio_io_error(bio);
			return;
		}
		if (bdev->bd_contains != bdev) {
			bio->bi_sector += bdev->bd_part->start_sect;
			bio->bi_bdev = bdev->bd_contains;
		}
		make_request_fn *fn = unlocked_make_request_fn(q);
		if (!fn) {
			printk(KERN_ERR "generic_make_request: queue of %s has no make_request_fn\n", disk->disk_name);
			emu_bio_io_error(bio);
			return;
		}
		// From here the bio is the function's, unless it asks for it to
		// be submitted again.
		in_request_fn++;
		again = fn(q, bio);
		in_request_fn--;
	} while (again);
}

}  // namespace

extern "C" int emu_in_request_fn(void) { return in_request_fn > 0; }

void generic_make_request(struct bio *bio)
{
	might_sleep();
	if (!bio->__bi_origin)
		bio->__bi_origin = current->pid;
#if EMU_BIO_LIST
	if (bio_list.active) {
		bio_list.bios.push_back(bio);
		return;
	}
	bio_list.active = true;
	for (;;) {
		make_request_one(bio);
		if (bio_list.bios.empty())
			break;
		bio = bio_list.bios.front();
		bio_list.bios.pop_front();
	}
	bio_list.active = false;
#else
	make_request_one(bio);
#endif
}

void submit_bio(int rw, struct bio *bio)
{
	bio->bi_rw |= rw;
	generic_make_request(bio);
}
