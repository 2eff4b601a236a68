#include "testbed/disk.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "emu/emu.h"
#include "linux/completion.h"
#include "linux/errno.h"
#include "linux/fs.h"
#include "linux/mm.h"
#include "linux/sched.h"

namespace testbed {

namespace {

constexpr uint64_t chunk_bytes = 4096;
constexpr uint64_t chunk_sectors = chunk_bytes / 512;

uint64_t now_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

// The disk reaches a page's bytes as a device does, mapped or not.
uint8_t *page_bytes(struct page *page) { return static_cast<uint8_t *>(page->mem); }

}  // namespace

disk::disk(const disk_options &opts) : opts_(opts), rng_(emu::random_u64())
{
	spin_lock_init(&lock_);
	init_waitqueue_head(&room_);
	if (!opts_.partitions.empty()) {
		auto table = emu::partition_table_sector(opts_.partitions);
		write_raw(0, table.data(), table.size());
	}
	q_ = blk_alloc_queue(GFP_KERNEL);
	blk_queue_make_request(q_, make_request);
	q_->queuedata = this;
	if (opts_.queue_lock)
		q_->queue_lock = &lock_;
	gd_ = alloc_disk(opts_.minors);
	gd_->major = opts_.major;
	gd_->first_minor = opts_.first_minor;
	snprintf(gd_->disk_name, sizeof(gd_->disk_name), "%s", opts_.name.c_str());
	gd_->queue = q_;
	gd_->private_data = this;
	set_capacity(gd_, opts_.sectors);
	if (!opts_.synchronous)
		irq_task_ = emu::task_start((opts_.name + "-irq").c_str(), [this] { complete_loop(); });
	add_disk(gd_);
}

disk::~disk()
{
	del_gendisk(gd_);
	if (irq_task_) {
		{
			std::lock_guard<std::mutex> l(m_);
			stopping_ = true;
			held_ = false;
		}
		cv_.notify_all();
		emu::task_join(irq_task_);
	}
	put_disk(gd_);
	blk_cleanup_queue(q_);
}

dev_t disk::dev(int partno) const { return MKDEV(opts_.major, opts_.first_minor + partno); }

struct block_device *disk::open(int partno)
{
	struct block_device *bdev = bdget(dev(partno));
	if (bdev && emu::blkdev_open(bdev) != 0) {
		bdput(bdev);
		bdev = nullptr;
	}
	return bdev;
}

void disk::close(struct block_device *bdev)
{
	emu::blkdev_close(bdev);
	bdput(bdev);
}

int disk::repartition(const std::vector<emu::partition_entry> &parts)
{
	auto table = emu::partition_table_sector(parts);
	write_raw(0, table.data(), table.size());
	struct block_device *whole = bdget(dev(0));
	int ret = emu::blkdev_reread_partitions(whole);
	bdput(whole);
	return ret;
}

// Runs in the submitter's task and may sleep, as a disk's request function
// does: while the disk is full, and for queue_lock when the queue has one,
// so a caller holding it is caught.
int disk::make_request(struct request_queue *q, struct bio *bio)
{
	might_sleep();
	auto *d = static_cast<disk *>(q->queuedata);
	if (d->opts_.max_queued && !d->opts_.synchronous)
		wait_event(d->room_, d->has_room());
	unsigned long flags = 0;
	if (q->queue_lock)
		spin_lock_irqsave(q->queue_lock, flags);
	bool serve_inline = d->submit(bio);
	if (q->queue_lock)
		spin_unlock_irqrestore(q->queue_lock, flags);
	if (serve_inline) {
		pending p = {bio, 0, current->pid};
		d->serve(p);
		if (!d->opts_.synchronous) {
			{
				std::lock_guard<std::mutex> l(d->m_);
				d->inline_serving_--;
			}
			d->cv_.notify_all();
			wake_up(&d->room_);
		}
	}
	return 0;
}

bool disk::has_room() const
{
	std::lock_guard<std::mutex> l(m_);
	return queue_.size() + in_service_ + inline_serving_ < opts_.max_queued;
}

bool disk::submit(struct bio *bio)
{
	if (!bio->bi_bdev || bio->bi_bdev->bd_disk != gd_)
		emu::report_bug("a bio for another device reached disk %s", opts_.name.c_str());
	std::lock_guard<std::mutex> l(m_);
	seen_++;
	if (bio_data_dir(bio) == WRITE)
		writes_++;
	else
		reads_++;
	if (opts_.synchronous)
		return true;
	if (opts_.inline_percent && rng_() % 100 < opts_.inline_percent) {
		inline_serving_++;
		return true;
	}
	queue_.push_back({bio, now_ns() + uint64_t(opts_.delay_us) * 1000, current->pid});
	cv_.notify_all();
	return false;
}

int disk::error_in(uint64_t sector, uint64_t bytes) const
{
	uint64_t last = sector + (bytes + 511) / 512;
	auto it = bad_.lower_bound(sector);
	return it != bad_.end() && it->first < last ? it->second : 0;
}

// Moves the data, then completes the bio in the completion context: in
// one call, or before 2.6.24 sometimes in two pieces.
void disk::serve(const pending &p)
{
	struct bio *bio = p.bio;
	const uint64_t sector = bio->bi_sector;
	const uint32_t size = bio->bi_size;
	const bool write = bio_data_dir(bio) == WRITE;
	bool beyond = sector > opts_.sectors || (size + 511) / 512 > opts_.sectors - sector;
	uint32_t first_piece = size;
	int error_first, error_second, error;
	{
		std::lock_guard<std::mutex> l(m_);
		uint64_t pos = sector * 512;
		for (int i = bio->bi_idx; !beyond && i < bio->bi_vcnt; i++) {
			const struct bio_vec *bv = &bio->bi_io_vec[i];
			uint8_t *mem = page_bytes(bv->bv_page) + bv->bv_offset;
			for (uint32_t done = 0; done < bv->bv_len;) {
				uint64_t at = pos + done;
				uint32_t n = std::min<uint64_t>(bv->bv_len - done, 512 - at % 512);
				if (!bad_.count(at / 512)) {
					uint64_t chunk = at / chunk_bytes;
					uint64_t off = at % chunk_bytes;
					n = std::min<uint64_t>(n, chunk_bytes - off);
					auto it = chunks_.find(chunk);
					if (write) {
						if (it == chunks_.end())
							it = chunks_.emplace(chunk, std::make_unique<uint8_t[]>(chunk_bytes)).first;
						std::memcpy(it->second.get() + off, mem + done, n);
					} else if (it == chunks_.end()) {
						std::memset(mem + done, 0, n);
					} else {
						std::memcpy(mem + done, it->second.get() + off, n);
					}
				}
				done += n;
			}
			pos += bv->bv_len;
		}
#if EMU_BIO_PARTIAL_COMPLETION
		if (size > 512 && rng_() % 100 < opts_.split_percent)
			first_piece = 512 * (1 + rng_() % ((size - 1) / 512));
#endif
		error_first = beyond ? -EIO : error_in(sector, first_piece);
		error_second = beyond ? -EIO : error_in(sector + first_piece / 512, size - first_piece);
		error = error_first ? error_first : error_second;
		served_.push_back({sector, size, bio->bi_rw, error, first_piece < size ? 2 : 1, p.submitter});
	}
	// The bio may be gone once its last piece completes.
	struct request_queue *q = q_;
	emu::run_in_hardirq([&] {
		unsigned long flags = 0;
		if (q->queue_lock)
			spin_lock_irqsave(q->queue_lock, flags);
		// A completion must hand back the interrupt state it was given.
		auto endio = [&](auto &&call) {
			int before = irqs_disabled();
			call();
			if (irqs_disabled() != before)
				emu::report_bug("bi_end_io returned with interrupts %s (called with them %s)",
						before ? "enabled" : "disabled", before ? "disabled" : "enabled");
		};
#if EMU_BIO_PARTIAL_COMPLETION
		const bool two = first_piece < size;
		endio([&] { bio_endio(bio, first_piece, error_first); });
		if (two)
			endio([&] { bio_endio(bio, size - first_piece, error_second); });
#else
		(void)error_first;
		(void)error_second;
		endio([&] { bio_endio(bio, error); });
#endif
		if (q->queue_lock)
			spin_unlock_irqrestore(q->queue_lock, flags);
	});
}

// The disk's completion context: serves the waiting bios, the oldest first
// or, by the seeded chance, another one.
void disk::complete_loop()
{
	std::unique_lock<std::mutex> l(m_);
	for (;;) {
		cv_.wait(l, [this] { return stopping_ || (!held_ && !queue_.empty()); });
		if (queue_.empty())
			break;
		size_t pick = 0;
		if (queue_.size() > 1 && rng_() % 100 < opts_.reorder_percent)
			pick = rng_() % queue_.size();
		pending p = queue_[pick];
		queue_.erase(queue_.begin() + pick);
		in_service_++;
		l.unlock();
		uint64_t now = now_ns();
		if (p.due_ns > now)
			std::this_thread::sleep_for(std::chrono::nanoseconds(p.due_ns - now));
		serve(p);
		l.lock();
		in_service_--;
		cv_.notify_all();
		l.unlock();
		wake_up(&room_);
		l.lock();
	}
}

void disk::write_raw(uint64_t sector, const void *data, size_t len)
{
	std::lock_guard<std::mutex> l(m_);
	const uint8_t *src = static_cast<const uint8_t *>(data);
	for (uint64_t at = sector * 512, done = 0; done < len;) {
		uint64_t chunk = (at + done) / chunk_bytes, off = (at + done) % chunk_bytes;
		uint64_t n = std::min<uint64_t>(len - done, chunk_bytes - off);
		auto &c = chunks_[chunk];
		if (!c)
			c = std::make_unique<uint8_t[]>(chunk_bytes);
		std::memcpy(c.get() + off, src + done, n);
		done += n;
	}
}

void disk::read_raw(uint64_t sector, void *data, size_t len) const
{
	std::lock_guard<std::mutex> l(m_);
	uint8_t *dst = static_cast<uint8_t *>(data);
	for (uint64_t at = sector * 512, done = 0; done < len;) {
		uint64_t chunk = (at + done) / chunk_bytes, off = (at + done) % chunk_bytes;
		uint64_t n = std::min<uint64_t>(len - done, chunk_bytes - off);
		auto it = chunks_.find(chunk);
		if (it == chunks_.end())
			std::memset(dst + done, 0, n);
		else
			std::memcpy(dst + done, it->second.get() + off, n);
		done += n;
	}
}

std::vector<uint8_t> disk::read_raw(uint64_t sector, size_t len) const
{
	std::vector<uint8_t> out(len);
	read_raw(sector, out.data(), len);
	return out;
}

size_t disk::stored_bytes() const
{
	std::lock_guard<std::mutex> l(m_);
	return chunks_.size() * chunk_bytes;
}

void disk::fail_sector(uint64_t sector, int error)
{
	std::lock_guard<std::mutex> l(m_);
	bad_[sector] = error;
}

void disk::heal_sector(uint64_t sector)
{
	std::lock_guard<std::mutex> l(m_);
	bad_.erase(sector);
}

void disk::hold_completions()
{
	std::lock_guard<std::mutex> l(m_);
	held_ = true;
}

void disk::release_completions()
{
	{
		std::lock_guard<std::mutex> l(m_);
		held_ = false;
	}
	cv_.notify_all();
}

size_t disk::queued() const
{
	std::lock_guard<std::mutex> l(m_);
	return queue_.size();
}

bool disk::wait_queued(size_t n, int timeout_ms) const
{
	std::unique_lock<std::mutex> l(m_);
	return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return queue_.size() >= n; });
}

bool disk::wait_idle(int timeout_ms) const
{
	std::unique_lock<std::mutex> l(m_);
	return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms),
			    [&] { return queue_.empty() && in_service_ == 0; });
}

uint64_t disk::bios_seen() const
{
	std::lock_guard<std::mutex> l(m_);
	return seen_;
}

uint64_t disk::reads_seen() const
{
	std::lock_guard<std::mutex> l(m_);
	return reads_;
}

uint64_t disk::writes_seen() const
{
	std::lock_guard<std::mutex> l(m_);
	return writes_;
}

std::vector<bio_record> disk::served() const
{
	std::lock_guard<std::mutex> l(m_);
	return served_;
}

namespace {

// One synchronous transfer: its bio, the pages and the outcome.
struct sync_io {
	struct completion done;
	int error = 0;
};

void sync_io_finish(struct bio *bio, int error)
{
	auto *io = static_cast<sync_io *>(bio->bi_private);
	if (!io->error)
		io->error = error ? error : (bio_flagged(bio, BIO_UPTODATE) ? 0 : -EIO);
	complete(&io->done);
}

#if EMU_BIO_PARTIAL_COMPLETION
int sync_io_end(struct bio *bio, unsigned int, int error)
{
	auto *io = static_cast<sync_io *>(bio->bi_private);
	if (error && !io->error)
		io->error = error;
	if (bio->bi_size)
		return 1;
	sync_io_finish(bio, error);
	return 0;
}
#else
void sync_io_end(struct bio *bio, int error) { sync_io_finish(bio, error); }
#endif

int bdev_io(int rw, struct block_device *bdev, uint64_t sector, void *data, size_t len, gfp_t gfp)
{
	if (len % 512)
		return -EINVAL;
	size_t npages = (len + PAGE_SIZE - 1) / PAGE_SIZE;
	if (npages > BIO_MAX_PAGES)
		return -EINVAL;
	struct bio *bio = bio_alloc(GFP_NOIO, npages);
	if (!bio)
		return -ENOMEM;
	std::vector<struct page *> pages;
	for (size_t i = 0; i < npages; i++) {
		struct page *page = alloc_page(gfp);
		if (!page)
			break;
		pages.push_back(page);
		size_t n = std::min<size_t>(PAGE_SIZE, len - i * PAGE_SIZE);
		if (rw == WRITE)
			std::memcpy(page->mem, static_cast<uint8_t *>(data) + i * PAGE_SIZE, n);
		bio_add_page(bio, page, n, 0);
	}
	sync_io io;
	init_completion(&io.done);
	if (pages.size() == npages) {
		bio->bi_bdev = bdev;
		bio->bi_sector = sector;
		bio->bi_private = &io;
		bio->bi_end_io = sync_io_end;
		bio_get(bio);
		submit_bio(rw, bio);
		wait_for_completion(&io.done);
		if (rw == READ && !io.error)
			for (size_t i = 0; i < npages; i++)
				std::memcpy(static_cast<uint8_t *>(data) + i * PAGE_SIZE, pages[i]->mem,
					    std::min<size_t>(PAGE_SIZE, len - i * PAGE_SIZE));
		bio_put(bio);
	} else {
		io.error = -ENOMEM;
	}
	bio_put(bio);
	for (struct page *page : pages)
		__free_page(page);
	return io.error;
}

}  // namespace

int bdev_write(struct block_device *bdev, uint64_t sector, const void *data, size_t len, gfp_t gfp)
{
	return bdev_io(WRITE, bdev, sector, const_cast<void *>(data), len, gfp);
}

int bdev_read(struct block_device *bdev, uint64_t sector, void *data, size_t len, gfp_t gfp)
{
	return bdev_io(READ, bdev, sector, data, len, gfp);
}

}  // namespace testbed
