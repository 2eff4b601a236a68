// The host memory pool: low memory as the host process holds it, where
// the main job sizes it. A real machine's low memory is RAM that is there
// from boot; here it is one mapping made when the machine is sized, so
// the process's address space never grows with what the kernel holds, and
// the kernel's blocks, its ledger's records among them, can take no more
// than the pool. Without a pool, blocks come from the host allocator.
//
// The pool is cut into spans. A span serves blocks of one size class
// (emu::pool_class_bytes), or a few spans in a row serve one larger block.
// A span whose blocks are all free goes back to the pool, so a class that
// held much once (a full copy-on-write cache) leaves its room to the
// others. Blocks the kernel may not be refused (those of the writes in
// flight, the records) may take the last reserve_bytes; the rest stop short
// of them, as allocations stop at a zone's watermark.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "mm/internal.h"

#include "emu/emu.h"
#include "host/book_lock.h"
#include "host/host.h"

namespace {

constexpr size_t kSpan = emu::kPoolSpanBytes;
// Classes (emu::pool_class_bytes): 16-byte steps, then 64-byte steps up
// to a page, then whole pages up to kPoolSmallMax.
constexpr size_t kFineClasses = emu::kPoolFineMax / 16;
constexpr size_t kPageClasses = kFineClasses + (emu::kPageBytes - emu::kPoolFineMax) / 64;
constexpr size_t kClasses = kPageClasses + emu::kPoolSmallMax / emu::kPageBytes - 1;

constexpr size_t class_index(size_t bytes)
{
	return bytes <= emu::kPoolFineMax ? bytes / 16 - 1
	       : bytes <= emu::kPageBytes ? kFineClasses + (bytes - emu::kPoolFineMax) / 64 - 1
					  : kPageClasses + bytes / emu::kPageBytes - 2;
}

constexpr size_t class_bytes_of(size_t ci)
{
	return ci < kFineClasses   ? (ci + 1) * 16
	       : ci < kPageClasses ? emu::kPoolFineMax + (ci - kFineClasses + 1) * 64
				   : (ci - kPageClasses + 2) * emu::kPageBytes;
}

// Every class maps to its own index and back.
constexpr bool classes_round_trip()
{
	for (size_t ci = 0; ci < kClasses; ci++)
		if (class_index(class_bytes_of(ci)) != ci || emu::pool_class_bytes(class_bytes_of(ci), 1) != class_bytes_of(ci))
			return false;
	return class_bytes_of(kClasses - 1) == emu::kPoolSmallMax;
}
static_assert(classes_round_trip());

struct span {
	uint32_t cls = 0;	// class index + 1 of a small span; 0 otherwise
	uint32_t run = 0;	// spans of the large block that starts here
	uint32_t live = 0;	// blocks given out of a small span
	uint32_t carved = 0;	// blocks ever cut from it
	void *free = nullptr;	// its freed blocks, each holding the next
	span *prev = nullptr, *next = nullptr;	// the class's spans with room
};

struct size_class {
	emu::book_lock lock;
	span *partial = nullptr;	// guarded by lock
};

// The pool is mapped in chunks: a 32-bit process seldom has one gap of
// addresses for all of it. A run of spans never crosses a chunk's end.
constexpr size_t kChunkSpans = 1024;	// 64 MiB

struct pool_state {
	std::vector<unsigned char *> chunks;	// each on a span's boundary
	std::vector<std::pair<unsigned char *, size_t>> by_address;	// chunk and its index
	std::vector<std::pair<void *, size_t>> mappings;		// as mapped, for the unmap
	size_t spans = 0;
	std::vector<span> info;			// one per span
	emu::book_lock lock;			// the free runs
	std::map<size_t, size_t> free_runs;	// first span -> spans
	size_t free_spans = 0;
	size_t reserve_spans = 0;
	size_class classes[kClasses];
};

std::atomic<pool_state *> the_pool{nullptr};

unsigned char *span_address(const pool_state &p, size_t at)
{
	return p.chunks[at / kChunkSpans] + at % kChunkSpans * kSpan;
}

// The span that holds mem, or SIZE_MAX when the pool does not.
size_t span_at(const pool_state &p, const void *mem)
{
	auto *m = const_cast<unsigned char *>(static_cast<const unsigned char *>(mem));
	auto it = std::upper_bound(p.by_address.begin(), p.by_address.end(), std::make_pair(m, SIZE_MAX));
	if (it == p.by_address.begin())
		return SIZE_MAX;
	const auto [base, c] = *std::prev(it);
	const size_t at = c * kChunkSpans + size_t(m - base) / kSpan;
	return size_t(m - base) < kChunkSpans * kSpan && at < std::min(p.spans, (c + 1) * kChunkSpans) ? at : SIZE_MAX;
}

// A run of n spans, the lowest that fits; SIZE_MAX when the pool has no
// such run, or only by taking the reserve a refusable block may not.
size_t take_run(pool_state &p, size_t n, bool reserved)
{
	std::lock_guard<emu::book_lock> g(p.lock);
	if (p.free_spans < n || (!reserved && p.free_spans - n < p.reserve_spans))
		return SIZE_MAX;
	for (auto it = p.free_runs.begin(); it != p.free_runs.end(); ++it) {
		if (it->second < n)
			continue;
		size_t first = it->first, len = it->second;
		p.free_runs.erase(it);
		if (len > n)
			p.free_runs[first + n] = len - n;
		p.free_spans -= n;
		return first;
	}
	return SIZE_MAX;
}

void give_run(pool_state &p, size_t first, size_t n)
{
	std::lock_guard<emu::book_lock> g(p.lock);
	p.free_spans += n;
	auto next = p.free_runs.lower_bound(first);
	if (next != p.free_runs.end() && next->first == first + n && next->first % kChunkSpans) {
		n += next->second;
		next = p.free_runs.erase(next);
	}
	if (next != p.free_runs.begin() && first % kChunkSpans) {
		auto prev = std::prev(next);
		if (prev->first + prev->second == first) {
			prev->second += n;
			return;
		}
	}
	p.free_runs[first] = n;
}

void unlink(size_class &c, span *s)
{
	(s->prev ? s->prev->next : c.partial) = s->next;
	if (s->next)
		s->next->prev = s->prev;
	s->prev = s->next = nullptr;
}

void push(size_class &c, span *s)
{
	s->prev = nullptr;
	s->next = c.partial;
	if (c.partial)
		c.partial->prev = s;
	c.partial = s;
}

size_t capacity(size_t class_bytes) { return kSpan / class_bytes; }

void *alloc_small(pool_state &p, size_t class_bytes, bool reserved)
{
	const size_t ci = class_index(class_bytes);
	size_class &c = p.classes[ci];
	std::lock_guard<emu::book_lock> g(c.lock);
	span *s = c.partial;
	if (!s) {
		size_t first = take_run(p, 1, reserved);
		if (first == SIZE_MAX)
			return nullptr;
		s = &p.info[first];
		*s = span{};
		s->cls = uint32_t(ci + 1);
		push(c, s);
	}
	void *block;
	if (s->free) {
		block = s->free;
		s->free = *static_cast<void **>(block);
	} else {
		block = span_address(p, size_t(s - p.info.data())) + s->carved++ * class_bytes;
	}
	if (++s->live == capacity(class_bytes))
		unlink(c, s);
	return block;
}

void free_small(pool_state &p, span *s, void *block)
{
	const size_t ci = s->cls - 1;
	const size_t bytes = class_bytes_of(ci);
	size_class &c = p.classes[ci];
	std::lock_guard<emu::book_lock> g(c.lock);
	const bool was_full = s->live == capacity(bytes);
	*static_cast<void **>(block) = s->free;
	s->free = block;
	if (--s->live == 0) {
		if (!was_full)
			unlink(c, s);
		s->cls = 0;
		give_run(p, size_t(s - p.info.data()), 1);
	} else if (was_full) {
		push(c, s);
	}
}

}  // namespace

namespace mm {

bool pool_active() { return the_pool.load(std::memory_order_acquire) != nullptr; }

bool pool_holds(const void *mem)
{
	pool_state *p = the_pool.load(std::memory_order_acquire);
	auto *m = static_cast<const unsigned char *>(mem);
	return p && span_at(*p, m) != SIZE_MAX;
}

namespace {

// A block's last owner's accesses come before its next owner's: the
// pool's locks are the kernel's bookkeeping, which ThreadSanitizer does
// not see, so the hand-over is said to it, span by span, as a span's
// next block may start anywhere in it. The last owner says it as it frees
// (pool_freed): the free itself comes later, in a quiet task.
void hand_over(const pool_state &p, const void *mem, size_t len, void (*say)(const void *))
{
	auto *m = static_cast<const unsigned char *>(mem);
	const size_t first = span_at(p, m);
	const size_t last = span_at(p, m + (len ? len - 1 : 0));
	for (size_t at = first; at <= last && last != SIZE_MAX; at++)
		say(span_address(p, at));
}

// The pool's records are the kernel's bookkeeping, which orders nothing
// ThreadSanitizer should see: quiet, as its locks are.
void *take_block(pool_state &p, size_t bytes, bool reserved)
{
	emu::quiet_scope quiet;
	void *block = nullptr;
	if (bytes <= emu::kPoolSmallMax) {
		block = alloc_small(p, bytes, reserved);
	} else {
		const size_t n = bytes / kSpan;
		size_t first = take_run(p, n, reserved);
		if (first != SIZE_MAX) {
			p.info[first].run = uint32_t(n);
			block = span_address(p, first);
		}
	}
	return block;
}

}  // namespace

void *pool_alloc(size_t size, size_t align, bool reserved)
{
	pool_state &p = *the_pool.load(std::memory_order_acquire);
	const size_t bytes = emu::pool_class_bytes(size, align);
	void *block = take_block(p, bytes, reserved);
	if (block)
		hand_over(p, block, bytes, host_handoff_take);
	return block;
}

void pool_free(void *mem)
{
	pool_state &p = *the_pool.load(std::memory_order_acquire);
	const size_t at = span_at(p, mem);
	span *s = &p.info[at];
	bool bad;
	{
		emu::quiet_scope quiet;
		const size_t offset = size_t(static_cast<unsigned char *>(mem) - span_address(p, at));
		// Only what the pool gave can come back: a block's start in a span
		// of its class, or a run's first span.
		bad = s->cls ? offset % class_bytes_of(s->cls - 1) != 0 : !s->run || offset;
	}
	if (bad) {
		emu::report_bug("host memory pool: %p is no block it gave", mem);
		return;
	}
	emu::quiet_scope quiet;
	if (s->cls) {
		free_small(p, s, mem);
		return;
	}
	size_t n = s->run;
	s->run = 0;
	give_run(p, at, n);
}

void pool_freed(const void *mem, size_t len)
{
	pool_state *p = the_pool.load(std::memory_order_acquire);
	if (p && span_at(*p, mem) != SIZE_MAX)
		hand_over(*p, mem, len, host_handoff_give);
}

}  // namespace mm

namespace emu {

void set_host_pool(size_t bytes, size_t reserve_bytes)
{
	if (the_pool.load(std::memory_order_acquire)) {
		emu::report_bug("the host memory pool is made once, as the machine is sized");
		return;
	}
	auto *p = new pool_state;
	p->spans = (bytes + kSpan - 1) / kSpan;
	for (size_t first = 0; first < p->spans; first += kChunkSpans) {
		const size_t n = std::min(kChunkSpans, p->spans - first);
		// One span more, so the spans can start on a span's boundary.
		const size_t len = (n + 1) * kSpan;
		void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (m == MAP_FAILED)
			host_out_of_memory("the machine's low memory", len);
		p->mappings.push_back({m, len});
		p->chunks.push_back(reinterpret_cast<unsigned char *>((uintptr_t(m) + kSpan - 1) / kSpan * kSpan));
		p->by_address.push_back({p->chunks.back(), p->chunks.size() - 1});
		p->free_runs[first] = n;
	}
	std::sort(p->by_address.begin(), p->by_address.end());
	p->info.resize(p->spans);
	p->free_spans = p->spans;
	p->reserve_spans = (reserve_bytes + kSpan - 1) / kSpan;
	the_pool.store(p, std::memory_order_release);
}

bool host_pool_release()
{
	pool_state *p = the_pool.load(std::memory_order_acquire);
	if (!p)
		return true;
	{
		std::lock_guard<emu::book_lock> g(p->lock);
		if (p->free_spans != p->spans)
			return false;
	}
	the_pool.store(nullptr, std::memory_order_release);
	for (auto [m, len] : p->mappings)
		munmap(m, len);
	delete p;
	return true;
}

host_pool_use host_pool_used()
{
	host_pool_use u{};
	pool_state *p = the_pool.load(std::memory_order_acquire);
	if (!p)
		return u;
	std::lock_guard<emu::book_lock> g(p->lock);
	u.bytes = p->spans * kSpan;
	u.free = p->free_spans * kSpan;
	return u;
}

}  // namespace emu
