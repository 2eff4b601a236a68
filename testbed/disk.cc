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

// What a read's pages hold where the disk has not put the data yet: a
// completion that lets a waiter look early shows this instead of the data.
constexpr uint8_t not_landed = 0xd5;

}  // namespace

struct disk::chunk {
	uint8_t data[chunk_bytes] = {};
	sector_stamp stamps[chunk_sectors];
};

disk::disk(const disk_options &opts) : opts_(opts), rng_(emu::random_u64())
{
	if (opts_.serial) {
		opts_.completion_threads = 1;
		opts_.inline_percent = 0;
		opts_.reorder_percent = 0;
	}
	if (!opts_.completion_threads)
		opts_.completion_threads = 1;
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
	for (unsigned i = 0; !opts_.synchronous && i < opts_.completion_threads; i++)
		irq_tasks_.push_back(emu::task_start((opts_.name + "-irq").c_str(), [this] { complete_loop(); }));
	add_disk(gd_);
}

disk::~disk()
{
	// Held writes still end, as the queued ones do.
	release_writes();
	del_gendisk(gd_);
	{
		std::lock_guard<emu::book_lock> l(m_);
		stopping_ = true;
		held_ = false;
	}
	cv_.notify_all();
	for (struct task_struct *t : irq_tasks_)
		emu::task_join(t);
	put_disk(gd_);
	blk_cleanup_queue(q_);
}

dev_t disk::dev(int partno) const { return emu::partition_dev(gd_, partno); }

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
		d->serve(p, false);
		if (!d->opts_.synchronous) {
			{
				std::lock_guard<emu::book_lock> l(d->m_);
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
	std::lock_guard<emu::book_lock> l(m_);
	return queue_.size() + held_writes_.size() + in_service_ + inline_serving_ < opts_.max_queued;
}

bool disk::submit(struct bio *bio)
{
	if (!bio->bi_bdev || bio->bi_bdev->bd_disk != gd_)
		emu::report_bug("a bio for another device reached disk %s", opts_.name.c_str());
	// The disk reads what the submitter put in the bio; the submitter
	// touches it no more.
	host_handoff_give(bio);
	std::lock_guard<emu::book_lock> l(m_);
	seen_++;
	if (bio_data_dir(bio) == WRITE)
		writes_++;
	else
		reads_++;
	if (holding_writes_ && bio_data_dir(bio) == WRITE) {
		const uint64_t first = bio->bi_sector, sectors = (uint64_t(bio->bi_size) + 511) / 512;
		if (first < hold_first_ + hold_sectors_ && hold_first_ < first + sectors) {
			held_writes_.push_back({bio, now_ns() + uint64_t(opts_.delay_us) * 1000, current->pid});
			cv_.notify_all();
			return false;
		}
	}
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

disk::chunk *disk::chunk_at(uint64_t at)
{
	auto &c = chunks_[at / chunk_bytes];
	if (!c)
		c = std::make_unique<chunk>();
	return c.get();
}

const disk::chunk *disk::find_chunk(uint64_t at) const
{
	auto it = chunks_.find(at / chunk_bytes);
	return it == chunks_.end() ? nullptr : it->second.get();
}

void disk::transfer(struct bio *bio, uint32_t len, pid_t writer)
{
	const bool write = bio_data_dir(bio) == WRITE;
	const uint64_t seq = write ? ++write_seq_ : 0;
	uint64_t pos = uint64_t(bio->bi_sector) * 512;
	for (int i = bio->bi_idx; len && i < bio->bi_vcnt; i++) {
		const struct bio_vec *bv = &bio->bi_io_vec[i];
		uint8_t *mem = page_bytes(bv->bv_page) + bv->bv_offset;
		const uint32_t seg = std::min(len, bv->bv_len);
		for (uint32_t done = 0; done < seg;) {
			uint64_t at = pos + done;
			uint64_t off = at % chunk_bytes;
			uint32_t n = std::min<uint64_t>(seg - done, 512 - at % 512);
			if (!bad_.count(at / 512)) {
				if (write) {
					chunk *c = chunk_at(at);
					std::memcpy(c->data + off, mem + done, n);
					c->stamps[off / 512] = {seq, writer};
				} else if (const chunk *c = find_chunk(at)) {
					std::memcpy(mem + done, c->data + off, n);
				} else {
					std::memset(mem + done, 0, n);
				}
			}
			done += n;
		}
		pos += seg;
		len -= seg;
	}
}

// Serves the bio piece by piece: a piece's data lands, then the block
// layer ends that piece in the completion context, with interrupts off
// whatever the queue's lock. The bio's fields move with every piece, so
// each piece starts where the bio now points.
void disk::serve(const pending &p, bool in_interrupt)
{
	struct bio *bio = p.bio;
	const uint64_t sector = bio->bi_sector;
	const uint32_t size = bio->bi_size;
	const bool write = bio_data_dir(bio) == WRITE;
	const pid_t writer = bio->__bi_origin ? bio->__bi_origin : p.submitter;
	const bool beyond = sector > opts_.sectors || (size + 511) / 512 > opts_.sectors - sector;
	std::vector<uint32_t> pieces;
	{
		std::lock_guard<emu::book_lock> l(m_);
		// Piece ends: distinct sector multiples inside the bio, sorted.
		std::vector<uint32_t> cuts;
		const uint32_t sectors = size / 512;
		if (!beyond && sectors > 1 && opts_.max_pieces > 1 && rng_() % 100 < opts_.split_percent) {
			unsigned want = 1 + rng_() % std::min<uint32_t>(opts_.max_pieces - 1, sectors - 1);
			while (cuts.size() < want) {
				uint32_t cut = 512 * (1 + rng_() % (sectors - 1));
				if (std::find(cuts.begin(), cuts.end(), cut) == cuts.end())
					cuts.push_back(cut);
			}
			std::sort(cuts.begin(), cuts.end());
		}
		uint32_t from = 0;
		for (uint32_t cut : cuts) {
			pieces.push_back(cut - from);
			from = cut;
		}
		pieces.push_back(size - from);
		// Until its piece lands, a read's buffer holds nothing of the disk.
		for (int i = bio->bi_idx; !write && !beyond && i < bio->bi_vcnt; i++)
			std::memset(page_bytes(bio->bi_io_vec[i].bv_page) + bio->bi_io_vec[i].bv_offset, not_landed,
				    bio->bi_io_vec[i].bv_len);
	}
	int error = 0;
	uint64_t at = sector;
	// The bio may be gone once its last piece has ended.
	struct request_queue *q = q_;
	for (size_t k = 0; k < pieces.size(); k++) {
		const uint32_t n = pieces[k];
		int piece_error;
		{
			std::lock_guard<emu::book_lock> l(m_);
			piece_error = beyond ? -EIO : error_in(at, n);
			if (!beyond)
				transfer(bio, n, writer);
			if (!error)
				error = piece_error;
			if (k + 1 == pieces.size() && opts_.record_served)
				served_.push_back(
					{sector, size, bio->bi_rw, error, int(pieces.size()), p.submitter, writer});
		}
		at += n / 512;
		auto end = [&] {
			unsigned long flags = 0;
			if (q->queue_lock)
				spin_lock_irqsave(q->queue_lock, flags);
			else
				local_irq_save(flags);
			// A completion must hand back the interrupt state it was given.
			emu::end_bio_bytes(bio, n, piece_error);
			if (!irqs_disabled())
				emu::report_bug("bi_end_io returned with interrupts enabled (called with them disabled)");
			if (q->queue_lock)
				spin_unlock_irqrestore(q->queue_lock, flags);
			else
				local_irq_restore(flags);
		};
		if (in_interrupt)
			emu::run_in_interrupt(end);
		else
			emu::run_in_hardirq(end);
		// The next piece comes with a later interrupt: others run between.
		if (k + 1 < pieces.size())
			std::this_thread::yield();
	}
}

// The disk's completion context: serves the waiting bios, the oldest first
// or, by the seeded chance, another one.
void disk::complete_loop()
{
	std::unique_lock<emu::book_lock> l(m_);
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
		peak_in_service_ = std::max<unsigned>(peak_in_service_, in_service_);
		l.unlock();
		host_handoff_take(p.bio);
		uint64_t now = now_ns();
		if (p.due_ns > now)
			std::this_thread::sleep_for(std::chrono::nanoseconds(p.due_ns - now));
		if (opts_.service_us)
			std::this_thread::sleep_for(std::chrono::microseconds(opts_.service_us));
		serve(p, true);
		host_handoff_give(this);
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
	std::lock_guard<emu::book_lock> l(m_);
	const uint8_t *src = static_cast<const uint8_t *>(data);
	const uint64_t seq = ++write_seq_;
	for (uint64_t at = sector * 512, done = 0; done < len;) {
		uint64_t off = (at + done) % chunk_bytes;
		uint64_t n = std::min<uint64_t>(len - done, chunk_bytes - off);
		chunk *c = chunk_at(at + done);
		std::memcpy(c->data + off, src + done, n);
		for (uint64_t s = off / 512; s <= (off + n - 1) / 512; s++)
			c->stamps[s] = {seq, 0};
		done += n;
	}
}

void disk::read_raw(uint64_t sector, void *data, size_t len) const
{
	std::lock_guard<emu::book_lock> l(m_);
	uint8_t *dst = static_cast<uint8_t *>(data);
	for (uint64_t at = sector * 512, done = 0; done < len;) {
		uint64_t off = (at + done) % chunk_bytes;
		uint64_t n = std::min<uint64_t>(len - done, chunk_bytes - off);
		const chunk *c = find_chunk(at + done);
		if (!c)
			std::memset(dst + done, 0, n);
		else
			std::memcpy(dst + done, c->data + off, n);
		done += n;
	}
}

std::vector<uint8_t> disk::read_raw(uint64_t sector, size_t len) const
{
	std::vector<uint8_t> out(len);
	read_raw(sector, out.data(), len);
	return out;
}

uint64_t disk::read_raw_since(uint64_t since, uint64_t sector, uint8_t *image, size_t len) const
{
	return read_raw_since(since, sector, len, [image](uint64_t offset, const uint8_t *data, size_t n) {
		std::memcpy(image + offset, data, n);
	});
}

// Every written sector carries its write's sequence number, so walking
// the stored chunks finds the changed ones without touching the rest; one
// hold of the lock makes the copy a single instant of the disk. The store
// keeps no order, so the changed chunks are sorted: a sink that writes a
// file then meets adjacent runs it can gather.
uint64_t disk::read_raw_since(uint64_t since, uint64_t sector, uint64_t len, const raw_sink &sink) const
{
	std::lock_guard<emu::book_lock> l(m_);
	const uint64_t begin = sector * 512, end = begin + len;
	auto wanted = [&](const chunk &c, uint64_t index, uint64_t s) {
		const uint64_t at = index * chunk_bytes + s * 512;
		return c.stamps[s].seq > since && at >= begin && at + 512 <= end;
	};
	std::vector<std::pair<uint64_t, const chunk *>> changed;
	for (const auto &[index, c] : chunks_) {
		for (uint64_t s = 0; s < chunk_sectors; s++) {
			if (wanted(*c, index, s)) {
				changed.emplace_back(index, c.get());
				break;
			}
		}
	}
	std::sort(changed.begin(), changed.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
	for (const auto &[index, c] : changed) {
		for (uint64_t s = 0; s < chunk_sectors;) {
			uint64_t n = 0;
			while (s + n < chunk_sectors && wanted(*c, index, s + n))
				n++;
			if (n)
				sink(index * chunk_bytes + s * 512 - begin, c->data + s * 512, n * 512);
			s += n ? n : 1;
		}
	}
	return write_seq_;
}

sector_stamp disk::stamp(uint64_t sector) const
{
	std::lock_guard<emu::book_lock> l(m_);
	const chunk *c = find_chunk(sector * 512);
	return c ? c->stamps[sector % chunk_sectors] : sector_stamp{};
}

uint64_t disk::last_write_seq() const { return locked(write_seq_); }

unsigned disk::peak_in_service() const { return locked(peak_in_service_); }

size_t disk::stored_bytes() const
{
	std::lock_guard<emu::book_lock> l(m_);
	return chunks_.size() * chunk_bytes;
}

void disk::fail_sector(uint64_t sector, int error)
{
	std::lock_guard<emu::book_lock> l(m_);
	bad_[sector] = error;
}

void disk::heal_sector(uint64_t sector)
{
	std::lock_guard<emu::book_lock> l(m_);
	bad_.erase(sector);
}

void disk::hold_completions()
{
	std::lock_guard<emu::book_lock> l(m_);
	held_ = true;
}

void disk::release_completions()
{
	{
		std::lock_guard<emu::book_lock> l(m_);
		held_ = false;
	}
	cv_.notify_all();
}

void disk::hold_writes(uint64_t first, uint64_t sectors)
{
	std::lock_guard<emu::book_lock> l(m_);
	holding_writes_ = true;
	hold_first_ = first;
	hold_sectors_ = sectors;
}

void disk::release_writes()
{
	std::deque<pending> go;
	{
		std::lock_guard<emu::book_lock> l(m_);
		holding_writes_ = false;
		go.swap(held_writes_);
		// Behind what waits already, as if they came now.
		if (!opts_.synchronous) {
			queue_.insert(queue_.end(), go.begin(), go.end());
			go.clear();
		}
	}
	cv_.notify_all();
	// A synchronous disk has no completion context of its own.
	for (const pending &p : go) {
		host_handoff_take(p.bio);
		serve(p, false);
	}
}

size_t disk::held_writes() const
{
	std::lock_guard<emu::book_lock> l(m_);
	return held_writes_.size();
}

bool disk::wait_held_writes(size_t n, int timeout_ms) const
{
	std::unique_lock<emu::book_lock> l(m_);
	return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return held_writes_.size() >= n; });
}

size_t disk::queued() const
{
	std::lock_guard<emu::book_lock> l(m_);
	return queue_.size();
}

bool disk::wait_queued(size_t n, int timeout_ms) const
{
	std::unique_lock<emu::book_lock> l(m_);
	return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return queue_.size() >= n; });
}

// Whoever saw the disk idle sees what its completions did.
bool disk::wait_idle(int timeout_ms) const
{
	bool idle;
	{
		std::unique_lock<emu::book_lock> l(m_);
		idle = cv_.wait_for(l, std::chrono::milliseconds(timeout_ms),
				    [&] { return queue_.empty() && held_writes_.empty() && in_service_ == 0; });
	}
	host_handoff_take(this);
	return idle;
}

uint64_t disk::bios_seen() const { return locked(seen_); }

uint64_t disk::reads_seen() const { return locked(reads_); }

uint64_t disk::writes_seen() const { return locked(writes_); }

std::vector<bio_record> disk::served() const { return locked(served_); }

int bdev_write(struct block_device *bdev, uint64_t sector, const void *data, size_t len, gfp_t gfp)
{
	return emu::bdev_io_burst(WRITE, bdev, {{sector, const_cast<void *>(data), len}}, gfp);
}

int bdev_read(struct block_device *bdev, uint64_t sector, void *data, size_t len, gfp_t gfp)
{
	return emu::bdev_io_burst(READ, bdev, {{sector, data, len}}, gfp);
}

}  // namespace testbed
