// Helpers of the block layer and file system tests: a hook on a disk's
// queue, bios submitted without waiting whose completions are recorded,
// and a look at whether a task sleeps.
#ifndef TESTS_KERNEL_BLOCK_UTIL_H
#define TESTS_KERNEL_BLOCK_UTIL_H
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The test world's headers bring their standard headers before the
// kernel's.
#include "testbed/world.h"
#include "testbed/disk.h"

#include "emu/emu.h"
#include "linux/blkdev.h"
#include "linux/completion.h"
#include "linux/errno.h"
#include "linux/mm.h"
#include "linux/sched.h"

namespace blocktest {

// A kernel test that also fails when a bio or a buffer head outlives it.
class block_test : public testbed::KernelTest {
protected:
	void TearDown() override
	{
		EXPECT_EQ(emu::live_bios(), 0u) << "bios leaked";
		EXPECT_EQ(emu::live_buffer_heads(), 0u) << "buffer heads leaked";
		testbed::KernelTest::TearDown();
	}
};

// Replaces a queue's function with fn for the hook's lifetime, as a
// driver would (under queue_lock when there is one). Hooks alive at once
// use slots of their own, so one may replace another while a bio is still
// inside the first.
class queue_hook {
public:
	using handler = std::function<int(struct request_queue *, struct bio *)>;
	queue_hook(struct request_queue *q, handler fn) : q_(q)
	{
		while (slots_[slot_])
			slot_++;
		slots_[slot_] = std::move(fn);
		set(trampolines_[slot_]);
	}
	~queue_hook()
	{
		set(testbed::disk::make_request);
		slots_[slot_] = nullptr;
	}
	// Passes a bio on to the disk's own function.
	static int pass(struct request_queue *q, struct bio *bio) { return testbed::disk::make_request(q, bio); }

private:
	template <int n>
	static int call(struct request_queue *q, struct bio *bio)
	{
		return slots_[n](q, bio);
	}
	void set(make_request_fn *fn)
	{
		unsigned long flags = 0;
		if (q_->queue_lock)
			spin_lock_irqsave(q_->queue_lock, flags);
		q_->make_request_fn = fn;
		if (q_->queue_lock)
			spin_unlock_irqrestore(q_->queue_lock, flags);
	}
	struct request_queue *q_;
	int slot_ = 0;
	static inline handler slots_[3];
	static constexpr make_request_fn *trampolines_[3] = {call<0>, call<1>, call<2>};
};

// What one completion call saw.
struct endio_call {
	struct task_struct *task;
	pid_t pid;			// as `current` showed it
	std::string comm;
	bool in_irq;
	bool irqs_off;
	unsigned int bytes_done;	// before 2.6.24; from 2.6.24 what is left (0 from the disk)
	unsigned int size_left;
	sector_t sector;
	int error;
	bool uptodate;
};

// A bio of one page submitted without waiting; its completions are kept.
struct tracked_io {
	int index = 0;
	struct bio *bio = nullptr;
	struct page *page = nullptr;
	struct completion done;
	std::mutex m;
	std::vector<endio_call> calls;
	// Filled by every tracked_io's last completion, in completion order.
	std::vector<int> *order = nullptr;
	std::mutex *order_lock = nullptr;
	std::function<void()> in_endio;

	tracked_io(struct block_device *bdev, unsigned long rw, sector_t sector, unsigned int bytes = 4096)
	{
		init_completion(&done);
		page = alloc_page(GFP_KERNEL);
		bio = bio_alloc(GFP_NOIO, 1);
		bio->bi_bdev = bdev;
		bio->bi_sector = sector;
		bio->bi_rw = rw;
		bio_add_page(bio, page, bytes, 0);
		bio->bi_private = this;
		bio->bi_end_io = end_io;
	}
	// The completion leaves the bio's one reference to us.
	~tracked_io()
	{
		bio_put(bio);
		__free_page(page);
	}
	void fill(uint8_t byte) { std::memset(page->mem, byte, PAGE_SIZE); }
	const uint8_t *data() const { return static_cast<const uint8_t *>(page->mem); }
	void submit() { generic_make_request(bio); }
	void wait() { wait_for_completion(&done); }
	bool uptodate() const { return bio_flagged(bio, BIO_UPTODATE); }

private:
	void record(unsigned int bytes_done, int error)
	{
		std::lock_guard<std::mutex> l(m);
		calls.push_back({current, current->pid, current->comm, in_irq() != 0, irqs_disabled() != 0, bytes_done,
				 bio->bi_size, bio->bi_sector, error, uptodate()});
	}
	void finish()
	{
		if (in_endio)
			in_endio();
		if (order) {
			std::lock_guard<std::mutex> l(*order_lock);
			order->push_back(index);
		}
		complete(&done);
	}
#if EMU_BIO_PARTIAL_COMPLETION
	static int end_io(struct bio *bio, unsigned int bytes_done, int error)
	{
		auto *io = static_cast<tracked_io *>(bio->bi_private);
		io->record(bytes_done, error);
		if (bio->bi_size)
			return 1;
		io->finish();
		return 0;
	}
#else
	static void end_io(struct bio *bio, int error)
	{
		auto *io = static_cast<tracked_io *>(bio->bi_private);
		io->record(bio->bi_size, error);
		io->finish();
	}
#endif
};

// Once every one of ios waits in the disk, lets the disk's held bios go
// and waits for ios to complete; false when they did not all arrive.
inline bool release_held(testbed::disk &d, std::vector<std::unique_ptr<tracked_io>> &ios)
{
	bool all = d.wait_queued(ios.size());
	d.release_completions();
	for (auto &io : ios)
		io->wait();
	return all;
}

// Whether the task sleeps now, in a wait of the kernel's; an ended task
// does not.
inline bool asleep(struct task_struct *t)
{
	return !emu::task_exited(t) && __atomic_load_n(&t->state, __ATOMIC_SEQ_CST) != TASK_RUNNING;
}

// Waits (bounded) until the task sleeps in the kernel; false when it does
// not within the time, or ends instead.
inline bool wait_sleeping(struct task_struct *t, int timeout_ms = testbed::kWaitMs)
{
	return testbed::wait_until([t] { return asleep(t) || emu::task_exited(t); }, timeout_ms) && asleep(t);
}

// A task that stays asleep for a short while has really blocked.
inline bool stays_asleep(struct task_struct *t, int ms = 30)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (std::chrono::steady_clock::now() < end) {
		if (emu::task_exited(t))
			return false;
		std::this_thread::sleep_for(std::chrono::microseconds(500));
	}
	return !emu::task_exited(t);
}

}  // namespace blocktest
#endif
