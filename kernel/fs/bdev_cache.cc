// Writes in bursts, and the block device's own cache: writes through a
// device node are buffered there until sync_blockdev sends them back, as
// writeback does, all bios submitted before the first is waited for.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "emu/block.h"
#include "host/book_lock.h"
#include "linux/bio.h"
#include "linux/blkdev.h"
#include "linux/completion.h"
#include "linux/errno.h"
#include "linux/fs.h"
#include "linux/mm.h"
#include "linux/sched.h"

#include "fs/internal.h"

namespace {

// One transfer of a burst: its bio, its pages and its outcome.
struct sync_io {
	struct completion done;
	struct bio *bio = nullptr;
	std::vector<struct page *> pages;
	bool submitted = false;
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

// Sets up the transfer's bio and pages: 0 or the error.
int sync_io_prepare(sync_io &io, int rw, struct block_device *bdev, const emu::io_piece &piece, gfp_t gfp)
{
	init_completion(&io.done);
	if (piece.len % 512)
		return -EINVAL;
	size_t npages = (piece.len + PAGE_SIZE - 1) / PAGE_SIZE;
	if (npages > BIO_MAX_PAGES)
		return -EINVAL;
	io.bio = bio_alloc(GFP_NOIO, npages);
	if (!io.bio)
		return -ENOMEM;
	for (size_t i = 0; i < npages; i++) {
		struct page *page = alloc_page(gfp);
		if (!page)
			return -ENOMEM;
		io.pages.push_back(page);
		size_t n = std::min<size_t>(PAGE_SIZE, piece.len - i * PAGE_SIZE);
		if (rw == WRITE)
			std::memcpy(page->mem, static_cast<uint8_t *>(piece.data) + i * PAGE_SIZE, n);
		bio_add_page(io.bio, page, n, 0);
	}
	io.bio->bi_bdev = bdev;
	io.bio->bi_sector = piece.sector;
	io.bio->bi_private = &io;
	io.bio->bi_end_io = sync_io_end;
	return 0;
}

}  // namespace

namespace emu {

int bdev_io_burst(int rw, struct block_device *bdev, const std::vector<io_piece> &pieces, gfp_t gfp)
{
	std::vector<sync_io> ios(pieces.size());
	int ret = 0;
	for (size_t k = 0; k < pieces.size() && !ret; k++)
		ret = sync_io_prepare(ios[k], rw, bdev, pieces[k], gfp);
	// All submitted before the first wait, as writeback sends its pages.
	for (size_t k = 0; k < pieces.size() && !ret; k++) {
		// The completion leaves the bio to us: our reference keeps it.
		bio_get(ios[k].bio);
		ios[k].submitted = true;
		submit_bio(rw, ios[k].bio);
	}
	for (size_t k = 0; k < pieces.size(); k++) {
		sync_io &io = ios[k];
		if (io.submitted) {
			wait_for_completion(&io.done);
			if (rw == READ && !io.error)
				for (size_t i = 0; i < io.pages.size(); i++)
					std::memcpy(static_cast<uint8_t *>(pieces[k].data) + i * PAGE_SIZE,
						    io.pages[i]->mem,
						    std::min<size_t>(PAGE_SIZE, pieces[k].len - i * PAGE_SIZE));
			if (io.error && !ret)
				ret = io.error;
		}
		if (io.submitted)
			bio_put(io.bio);
		if (io.bio)
			bio_put(io.bio);
		for (struct page *page : io.pages)
			__free_page(page);
	}
	return ret;
}

}  // namespace emu

namespace {

struct dirty_sector {
	std::array<uint8_t, 512> data;
	uint64_t gen;
};
emu::book_lock cache_lock;  // every device's dirty sectors and the generation
std::map<struct block_device *, std::map<uint64_t, dirty_sector>> &cache =
	*new std::map<struct block_device *, std::map<uint64_t, dirty_sector>>;
uint64_t generation;

}  // namespace

namespace emu {

int bdev_write_buffered(struct block_device *bdev, uint64_t sector, const void *data, size_t len)
{
	if (len % 512)
		return -EINVAL;
	std::lock_guard<emu::book_lock> l(cache_lock);
	auto &dirty = cache[bdev];
	for (size_t k = 0; k < len / 512; k++) {
		auto &d = dirty[sector + k];
		std::memcpy(d.data.data(), static_cast<const uint8_t *>(data) + k * 512, 512);
		d.gen = ++generation;
	}
	return 0;
}

size_t bdev_dirty_sectors(struct block_device *bdev)
{
	std::lock_guard<emu::book_lock> l(cache_lock);
	auto it = cache.find(bdev);
	return it == cache.end() ? 0 : it->second.size();
}

}  // namespace emu

// A sector written again meanwhile stays dirty.
int sync_blockdev(struct block_device *bdev)
{
	might_sleep();
	std::map<uint64_t, dirty_sector> batch;
	{
		std::lock_guard<emu::book_lock> l(cache_lock);
		auto it = cache.find(bdev);
		if (it != cache.end())
			batch = it->second;
	}
	if (batch.empty())
		return 0;
	std::vector<emu::io_piece> pieces;
	for (auto &[sector, d] : batch)
		pieces.push_back({sector, d.data.data(), 512});
	int ret = emu::bdev_io_burst(WRITE, bdev, pieces, GFP_NOIO);
	if (ret)
		return ret;
	std::lock_guard<emu::book_lock> l(cache_lock);
	auto &dirty = cache[bdev];
	for (auto &[sector, d] : batch) {
		auto it = dirty.find(sector);
		if (it != dirty.end() && it->second.gen == d.gen)
			dirty.erase(it);
	}
	if (dirty.empty())
		cache.erase(bdev);
	return 0;
}

void emu_bdev_cache_release(struct block_device *bdev)
{
	if (!emu::bdev_dirty_sectors(bdev))
		return;
	sync_blockdev(bdev);
	std::lock_guard<emu::book_lock> l(cache_lock);
	cache.erase(bdev);
}
