// Bios: allocation, references, segments and completion in the release's
// form. Freed bios are forgotten, so a late bio_put or bio_endio on one is
// reported instead of corrupting memory.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "kernel/owners.h"
#include "emu/block.h"
#include "emu/emu.h"
#include "emu/loader.h"
#include "linux/bio.h"
#include "linux/errno.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "linux/semaphore.h"
#include "linux/slab.h"

#include "block/internal.h"
#include "host/book_lock.h"

extern "C" int emu_fault_bio_alloc(unsigned long caller);
extern "C" void *emu_bio_kmalloc(size_t size, gfp_t flags, int from_reserve);

namespace {

emu::book_lock live_lock;
std::unordered_set<const struct bio *> live;
emu::owners allocated;

enum { BIO_STATE_ENDED = 1 };

// The bio reserve: a few bios' worth of memory set aside, so a sleeping
// bio_alloc never fails. One that the allocator refuses takes from the
// reserve, and waits while the reserve is lent out; every freed bio refills
// it until it is whole again. The semaphore counts what is left.
constexpr int kBioReserve = 2;
struct semaphore reserve;
std::atomic<int> reserve_lent{0};

// May sleep.
void *reserve_take(size_t size, gfp_t gfp)
{
	down(&reserve);
	reserve_lent.fetch_add(1, std::memory_order_relaxed);
	return emu_bio_kmalloc(size, gfp, 1);
}

void reserve_refill()
{
	// A relaxed count: the reserve's semaphore is what orders its users.
	int lent = reserve_lent.load(std::memory_order_relaxed);
	while (lent > 0 && !reserve_lent.compare_exchange_weak(lent, lent - 1, std::memory_order_relaxed))
		;
	if (lent > 0)
		up(&reserve);
}

bool is_live(const struct bio *bio)
{
	std::lock_guard<emu::book_lock> l(live_lock);
	return live.count(bio) != 0;
}

void bio_free(struct bio *bio)
{
	{
		std::lock_guard<emu::book_lock> l(live_lock);
		live.erase(bio);
	}
	allocated.forget(bio);
	// Poisoned, so a stale pointer reads nonsense instead of the old bio.
	std::memset(static_cast<void *>(bio), 0x6b, sizeof(*bio) + bio->bi_max_vecs * sizeof(struct bio_vec));
	kfree(bio);
	reserve_refill();
}

// A live bio whose completion would call into the module's code or data
// (in flight or only kept) would run unmapped code once the module goes.
void check_unload(struct module *, unsigned long start, unsigned long end, std::vector<std::string> &leftovers)
{
	std::lock_guard<emu::book_lock> l(live_lock);
	for (const struct bio *bio : live) {
		unsigned long fn = reinterpret_cast<unsigned long>(bio->bi_end_io);
		if (fn >= start && fn < end) {
			char line[128];
			std::snprintf(line, sizeof(line), "bio %p still completes through bi_end_io %p in the module",
				      (const void *)bio, (void *)fn);
			leftovers.push_back(line);
		}
	}
}

struct register_check {
	register_check()
	{
		sema_init(&reserve, kBioReserve);
		emu::register_unload_check(check_unload);
	}
} register_check_once;

}  // namespace

// The caller's address says which module owns the bio.
__attribute__((__noinline__)) struct bio *bio_alloc(gfp_t gfp, int nr_iovecs)
{
	const unsigned long caller = (unsigned long)__builtin_return_address(0);
	if (nr_iovecs < 0 || nr_iovecs > BIO_MAX_PAGES)
		return nullptr;
	size_t size = sizeof(struct bio) + nr_iovecs * sizeof(struct bio_vec);
	void *mem = emu_fault_bio_alloc(caller) ? nullptr : emu_bio_kmalloc(size, gfp, 0);
	if (!mem && (gfp & __GFP_WAIT))
		mem = reserve_take(size, gfp);
	if (!mem)
		return nullptr;
	auto *bio = static_cast<struct bio *>(mem);
	std::memset(static_cast<void *>(bio), 0, size);
	bio->bi_flags = 1UL << BIO_UPTODATE;
	bio->bi_max_vecs = nr_iovecs;
	bio->bi_io_vec = nr_iovecs ? reinterpret_cast<struct bio_vec *>(bio + 1) : nullptr;
	atomic_set(&bio->bi_cnt, 1);
	char what[96];
	std::snprintf(what, sizeof(what), "a bio (%p) it allocated was not freed", (void *)bio);
	allocated.take(bio, caller, what);
	std::lock_guard<emu::book_lock> l(live_lock);
	live.insert(bio);
	return bio;
}

void bio_get(struct bio *bio)
{
	if (!is_live(bio)) {
		emu::report_bug("bio_get of a freed bio %p", (void *)bio);
		return;
	}
	atomic_inc(&bio->bi_cnt);
}

void bio_put(struct bio *bio)
{
	if (!is_live(bio)) {
		emu::report_bug("bio_put of a freed bio %p", (void *)bio);
		return;
	}
	int left = atomic_dec_return(&bio->bi_cnt);
	if (left < 0)
		emu::report_bug("bio_put of a bio %p without a reference", (void *)bio);
	else if (left == 0)
		bio_free(bio);
}

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	if (bio->bi_vcnt >= bio->bi_max_vecs || offset + len > PAGE_SIZE)
		return 0;
	struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt++];
	bv->bv_page = page;
	bv->bv_len = len;
	bv->bv_offset = offset;
	bio->bi_size += len;
	return len;
}

// A bio ends once, and only while it lives.
static bool may_end(struct bio *bio)
{
	if (!is_live(bio)) {
		emu::report_bug("bio_endio of a freed bio %p", (void *)bio);
		return false;
	}
	if (bio->__bi_state & BIO_STATE_ENDED) {
		emu::report_bug("bio_endio of a bio %p that has already completed", (void *)bio);
		return false;
	}
	return true;
}

#if EMU_BIO_PARTIAL_COMPLETION
void bio_endio(struct bio *bio, unsigned int bytes_done, int error)
{
	if (!may_end(bio))
		return;
	if (bytes_done > bio->bi_size) {
		emu::report_bug("bio_endio of %u bytes on a bio %p with %u outstanding", bytes_done, (void *)bio,
				bio->bi_size);
		bytes_done = bio->bi_size;
	}
	if (error)
		clear_bit(BIO_UPTODATE, &bio->bi_flags);
	bio->bi_size -= bytes_done;
	bio->bi_sector += bytes_done >> 9;
	if (bio->bi_size == 0)
		bio->__bi_state |= BIO_STATE_ENDED;
	if (bio->bi_end_io)
		bio->bi_end_io(bio, bytes_done, error);
}

void emu_bio_io_error(struct bio *bio) { bio_endio(bio, bio->bi_size, -EIO); }
#else
void bio_endio(struct bio *bio, int error)
{
	if (!may_end(bio))
		return;
	bio->__bi_state |= BIO_STATE_ENDED;
	if (error)
		clear_bit(BIO_UPTODATE, &bio->bi_flags);
	else if (!bio_flagged(bio, BIO_UPTODATE))
		error = -EIO;
	if (bio->bi_end_io)
		bio->bi_end_io(bio, error);
}

void emu_bio_io_error(struct bio *bio) { bio_endio(bio, -EIO); }
#endif

namespace emu {

size_t live_bios()
{
	std::lock_guard<emu::book_lock> l(live_lock);
	return live.size();
}

}  // namespace emu
