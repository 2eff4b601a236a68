// The ledger of live allocations and their owners, the unload check that
// reports what a module still holds, and the quarantine that keeps freed
// memory poisoned for a while before the host gets it back.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mm/internal.h"

#include "emu/emu.h"
#include "emu/loader.h"
#include "linux/module.h"
#include "host/book_lock.h"
#include "host/host.h"

namespace {

// Split by address, so allocations and frees of many tasks seldom meet on
// a lock; whatever walks the whole ledger takes the shards one at a time.
constexpr size_t kLedgerShards = 64;

// The ledger's records live where the blocks they record do: in the host
// memory pool when the machine has one, so they count in what it holds.
template <class T>
struct record_allocator {
	using value_type = T;
	record_allocator() = default;
	template <class U>
	record_allocator(const record_allocator<U> &)
	{
	}
	T *allocate(size_t n) { return static_cast<T *>(mm::host_alloc(n * sizeof(T), alignof(T))); }
	void deallocate(T *p, size_t) { mm::host_free(p); }
	friend bool operator==(const record_allocator &, const record_allocator &) { return true; }
};

struct ledger_shard {
	emu::book_lock lock;
	// guarded by lock
	std::map<uintptr_t, mm::record, std::less<uintptr_t>,
		 record_allocator<std::pair<const uintptr_t, mm::record>>>
		live;
};

// A test hook's task that holds one lock until let go, as a slow holder
// would (quarantine_hold_shared, ledger_hold_shard).
struct lock_holder {
	struct host_thread *thread = nullptr;
	emu::book_lock *lock = nullptr;
	std::atomic<bool> holding{false};
	std::atomic<bool> let_go{false};
};

struct ledger_state {
	ledger_shard shards[kLedgerShards];
	// Only the order of the lists needs it: they sort by it.
	std::atomic<unsigned long long> next_seq{0};

	lock_holder holder;	// of a shard's lock (ledger_hold_shard)
};

// The main job plans its memory with this figure per live allocation: the
// map's node (a red-black tree node's 4 words, then the key and record).
static_assert(4 * sizeof(void *) + sizeof(std::pair<const uintptr_t, mm::record>) <= emu::kLedgerRecordBytes,
	      "a ledger record outgrows emu::kLedgerRecordBytes");

// Never destroyed: kernel threads may still free memory while the host
// runs its exit handlers.
ledger_state &ledger()
{
	emu::quiet_scope quiet;  // the first call's guard orders nothing
	static auto *s = new ledger_state;
	return *s;
}

// Fibonacci hashing of the whole address: blocks, objects and pages of
// any alignment spread over every shard.
ledger_shard &shard_of(ledger_state &l, uintptr_t addr)
{
	uint64_t h = (uint64_t)addr * 0x9e3779b97f4a7c15ull;
	return l.shards[h >> (64 - 6)];
}
static_assert(kLedgerShards == 64, "shard_of takes the hash's top 6 bits");

const char *cache_name_of(struct kmem_cache *cache)
{
	return __atomic_load_n(&cache->name, __ATOMIC_ACQUIRE);
}

// A leftover line as the unload report shows it; called with its ledger
// shard's lock held.
std::string describe(const mm::record &r)
{
	char buf[256];
	switch (r.kind) {
	case emu::alloc_kind::kmalloc:
		snprintf(buf, sizeof(buf), "kmalloc(%zu) not freed", r.size);
		break;
	case emu::alloc_kind::vmalloc:
		snprintf(buf, sizeof(buf), "vmalloc(%zu) not freed", r.size);
		break;
	case emu::alloc_kind::pages:
		snprintf(buf, sizeof(buf), "alloc_pages(order %u) not freed", r.order);
		break;
	case emu::alloc_kind::cache_object:
		snprintf(buf, sizeof(buf), "kmem_cache_alloc(%s) object of %zu bytes not freed", cache_name_of(r.cache),
			 r.size);
		break;
	case emu::alloc_kind::cache:
		snprintf(buf, sizeof(buf), "kmem_cache %s with %ld objects not destroyed", cache_name_of(r.cache),
			 r.cache->live.load());
		break;
	}
	return buf;
}

void ledger_unload_check(struct module *mod, unsigned long, unsigned long, std::vector<std::string> &leftovers)
{
	auto &l = ledger();
	std::vector<std::pair<unsigned long long, std::string>> held;
	for (auto &shard : l.shards) {
		std::lock_guard<emu::book_lock> g(shard.lock);
		for (auto &[addr, r] : shard.live) {
			if (r.mod != mod)
				continue;
			held.emplace_back(r.seq, describe(r));
			// The module's code and data go away: what it leaked stays
			// in its name, and a cache it leaked no longer reads the
			// module's string.
			r.mod = nullptr;
			if (r.kind == emu::alloc_kind::cache)
				mm::slab_orphan(r.cache);
		}
	}
	std::sort(held.begin(), held.end(), [](auto &a, auto &b) { return a.first < b.first; });
	for (auto &h : held)
		leftovers.push_back(std::move(h.second));
}

// What the module wrote to memory after freeing it shows at its unload at
// the latest.
void quarantine_unload_check(struct module *, unsigned long, unsigned long, std::vector<std::string> &)
{
	emu::quarantine_flush();
}

struct register_check {
	register_check()
	{
		emu::register_unload_check(ledger_unload_check);
		emu::register_unload_check(quarantine_unload_check);
	}
} registered;

// Freed memory held back from the host, queued as the kernel's KASAN
// quarantine queues it (emu/ledger.h gives the limits): a free takes only
// its CPU queue's lock, and the shared queue's once a batch.
using emu::kQuarantineBatchBytes;
using emu::kQuarantineBatchEntries;
using emu::kQuarantineBytes;
using emu::kQuarantineEntries;
using emu::kQuarantineSlots;

struct held_back {
	unsigned char *mem;
	size_t len;
	bool check;
	std::string what;
	void (*release)(void *mem, void *arg);
	void *arg;
	bool whole_pages;
};

// Frees in the order they came.
struct batch {
	std::vector<held_back> entries;
	size_t bytes = 0;	// their lengths
};

struct cpu_queue {
	emu::book_lock lock;
	batch queued;		// guarded by lock; less than a batch between frees
};

struct quarantine_state {
	cpu_queue cpus[kQuarantineSlots];
	// Taken after a CPU queue's lock, never before one.
	emu::book_lock lock;
	std::deque<batch> batches;	// oldest first; guarded by lock
	size_t entries = 0;		// in batches; guarded by lock
	size_t bytes = 0;		// guarded by lock

	lock_holder holder;	// of lock (quarantine_hold_shared)
};

quarantine_state &quarantine()
{
	emu::quiet_scope quiet;  // the first call's guard orders nothing
	static auto *s = new quarantine_state;
	return *s;
}

// Checks the poison of memory leaving the quarantine and hands it back:
// in whichever task frees last, so its look is the kernel's own.
void release_held(held_back &h)
{
	emu::quiet_scope quiet;
	mm::unguard_freed(h.mem, h.len, h.whole_pages);
	if (h.check) {
		size_t at = mm::first_not(h.mem, h.len, emu::kPoisonFree);
		if (at < h.len)
			emu::report_bug("use after free: %s at %p written at offset %zu after its free", h.what.c_str(),
					(void *)h.mem, at);
	}
	h.release(h.mem, h.arg);
}

// In the order given: oldest first keeps the reports in the order of the
// frees.
void release_all(std::vector<batch> &out)
{
	for (auto &b : out)
		for (auto &h : b.entries)
			release_held(h);
}

// The calling thread's CPU queue. Threads are dealt the slots in turn at
// their first free, so tasks spread evenly whatever their ids.
cpu_queue &this_cpu(quarantine_state &q)
{
	static std::atomic<unsigned> dealt{0};
	static thread_local cpu_queue *mine = nullptr;
	if (!mine) {
		emu::quiet_scope quiet;
		mine = &q.cpus[dealt.fetch_add(1, std::memory_order_relaxed) % kQuarantineSlots];
	}
	return *mine;
}

// Takes the whole batch off, leaving the queue empty; called with its
// queue's lock held.
batch take(batch &b)
{
	batch out = std::move(b);
	b = batch{};
	return out;
}

// Called with the shared queue's lock held.
batch pop_oldest(quarantine_state &q)
{
	batch b = std::move(q.batches.front());
	q.batches.pop_front();
	q.entries -= b.entries.size();
	q.bytes -= b.bytes;
	return b;
}

// Whether the batch holds an entry starting at addr; called with its
// queue's lock held.
bool starts_in(const batch &b, uintptr_t addr)
{
	for (auto &h : b.entries)
		if ((uintptr_t)h.mem == addr)
			return true;
	return false;
}

// The entry holding [p, p + len), or none; called with its queue's lock
// held.
const held_back *holding(const batch &b, const unsigned char *p, size_t len)
{
	for (auto &h : b.entries)
		if (p >= h.mem && p + len <= h.mem + h.len)
			return &h;
	return nullptr;
}

// The test hook's flags order nothing between tasks.
bool quietly_load(const std::atomic<bool> &flag)
{
	emu::quiet_scope quiet;
	return flag.load();
}

void quietly_store(std::atomic<bool> &flag, bool value)
{
	emu::quiet_scope quiet;
	flag.store(value);
}

void hold_lock(void *arg)
{
	auto *h = static_cast<lock_holder *>(arg);
	std::lock_guard<emu::book_lock> g(*h->lock);
	h->holding = true;
	while (!h->let_go)
		host_sleep_us(200);
}

// Returns once the holder's task holds lock.
void start_holding(lock_holder &h, emu::book_lock &lock)
{
	h.lock = &lock;
	quietly_store(h.let_go, false);
	quietly_store(h.holding, false);
	h.thread = host_thread_start(hold_lock, &h);
	while (!quietly_load(h.holding))
		host_sleep_us(100);
}

void stop_holding(lock_holder &h)
{
	quietly_store(h.let_go, true);
	host_thread_join(h.thread);
	h.thread = nullptr;
	h.lock = nullptr;
}

}  // namespace

namespace mm {

void *host_alloc(size_t size, size_t align, bool refusable)
{
	void *p = nullptr;
	if (align < sizeof(void *))
		align = sizeof(void *);
	if (pool_active()) {
		p = pool_alloc(size ? size : 1, align, !refusable);
		if (!p && !refusable)
			host_out_of_memory("the machine's low memory", size);
		return p;
	}
	if (posix_memalign(&p, align, size ? size : 1) != 0)
		host_out_of_memory("kernel memory", size);
	return p;
}

void host_free(void *mem, void *)
{
	if (pool_holds(mem))
		pool_free(mem);
	else
		free(mem);
}

void ledger_add(emu::alloc_kind kind, const void *addr, size_t size, unsigned int order, struct kmem_cache *cache,
		unsigned long caller)
{
	struct module *mod = emu::module_at(caller);
	record r{kind, order, size, cache, mod, mod ? mod->name : "kernel", 0};
	auto &shard = shard_of(ledger(), (uintptr_t)addr);
	std::lock_guard<emu::book_lock> g(shard.lock);
	r.seq = ledger().next_seq.fetch_add(1, std::memory_order_relaxed);
	shard.live[(uintptr_t)addr] = std::move(r);
}

take_result ledger_take(const void *addr, emu::alloc_kind kind, struct kmem_cache *cache, record *found)
{
	auto &shard = shard_of(ledger(), (uintptr_t)addr);
	std::lock_guard<emu::book_lock> g(shard.lock);
	auto it = shard.live.find((uintptr_t)addr);
	if (it == shard.live.end())
		return take_result::missing;
	if (found)
		*found = it->second;
	if (it->second.kind != kind || (kind == emu::alloc_kind::cache_object && it->second.cache != cache))
		return take_result::other_kind;
	shard.live.erase(it);
	return take_result::taken;
}

void quarantine_put(void *mem, size_t len, bool check, const std::string &what,
		    void (*release)(void *mem, void *arg), void *arg, bool whole_pages)
{
	mm::pool_freed(mem, len);
	// Guarded before it can be seen, so no flush opens it first.
	mm::guard_freed(mem, len, whole_pages, what);
	auto &q = quarantine();
	auto &cpu = this_cpu(q);
	std::vector<batch> out;
	{
		std::lock_guard<emu::book_lock> g(cpu.lock);
		if (cpu.queued.entries.empty())
			cpu.queued.entries.reserve(kQuarantineBatchEntries);
		cpu.queued.entries.push_back(
			{static_cast<unsigned char *>(mem), len, check, what, release, arg, whole_pages});
		cpu.queued.bytes += len;
		if (cpu.queued.entries.size() < kQuarantineBatchEntries && cpu.queued.bytes < kQuarantineBatchBytes)
			return;
		// Handed over under both locks, so a lookup that takes the CPU
		// queues first and the shared one last finds every entry.
		std::lock_guard<emu::book_lock> s(q.lock);
		q.entries += cpu.queued.entries.size();
		q.bytes += cpu.queued.bytes;
		q.batches.push_back(take(cpu.queued));
		while (q.batches.size() > 1 && (q.entries > kQuarantineEntries || q.bytes > kQuarantineBytes))
			out.push_back(pop_oldest(q));
	}
	release_all(out);
}

// A double free's check: rare, so the queues are searched.
bool quarantine_holds(const void *addr)
{
	// The CPU queues first: entries move from them to the shared queue
	// and never back.
	if (emu::quarantine_on_cpu(addr))
		return true;
	auto &q = quarantine();
	std::lock_guard<emu::book_lock> g(q.lock);
	for (auto &b : q.batches)
		if (starts_in(b, (uintptr_t)addr))
			return true;
	return false;
}

}  // namespace mm

namespace emu {

const char *alloc_kind_name(alloc_kind kind)
{
	switch (kind) {
	case alloc_kind::kmalloc:
		return "kmalloc";
	case alloc_kind::vmalloc:
		return "vmalloc";
	case alloc_kind::pages:
		return "pages";
	case alloc_kind::cache_object:
		return "cache object";
	case alloc_kind::cache:
		return "cache";
	}
	return "?";
}

std::vector<allocation> ledger_list(const std::string &owner)
{
	auto &l = ledger();
	std::vector<std::pair<unsigned long long, allocation>> found;
	for (auto &shard : l.shards) {
		std::lock_guard<emu::book_lock> g(shard.lock);
		for (auto &[addr, r] : shard.live) {
			if (r.owner != owner)
				continue;
			allocation a{r.kind, (const void *)addr, r.size, r.order, r.owner, ""};
			if (r.cache)
				a.cache = cache_name_of(r.cache);
			found.emplace_back(r.seq, std::move(a));
		}
	}
	std::sort(found.begin(), found.end(), [](auto &a, auto &b) { return a.first < b.first; });
	std::vector<allocation> out;
	for (auto &f : found)
		out.push_back(std::move(f.second));
	return out;
}

size_t ledger_bytes(const std::string &owner)
{
	size_t n = 0;
	for (auto &a : ledger_list(owner))
		n += a.size;
	return n;
}

size_t ledger_count(const std::string &owner) { return ledger_list(owner).size(); }

bool freed_memory_poisoned(const void *addr, size_t len)
{
	auto &q = quarantine();
	auto *p = static_cast<const unsigned char *>(addr);
	// Read under the lock of the queue that holds it, so it is not given
	// back meanwhile; the CPU queues first, as quarantine_holds looks.
	for (auto &cpu : q.cpus) {
		std::lock_guard<emu::book_lock> g(cpu.lock);
		if (holding(cpu.queued, p, len))
			return mm::guarded_bytes_are(p, len, kPoisonFree);
	}
	std::lock_guard<emu::book_lock> g(q.lock);
	for (auto &b : q.batches)
		if (holding(b, p, len))
			return mm::guarded_bytes_are(p, len, kPoisonFree);
	return false;
}

void quarantine_flush()
{
	// Live objects' red zones too: an overrun of an object not yet freed
	// (or never) shows by the test's end or the module's unload.
	std::vector<std::string> damaged;
	for (auto &shard : ledger().shards) {
		std::lock_guard<emu::book_lock> g(shard.lock);
		for (auto &[addr, r] : shard.live) {
			std::string d = mm::live_red_zone_damage(r, (const void *)addr);
			if (!d.empty())
				damaged.push_back(std::move(d));
		}
	}
	for (auto &d : damaged)
		emu::report_bug("red zone overwritten: %s", d.c_str());
	// The CPU queues first: a batch they hand over meanwhile is then
	// still found in the shared queue.
	auto &q = quarantine();
	std::vector<batch> from_cpus;
	for (auto &cpu : q.cpus) {
		std::lock_guard<emu::book_lock> g(cpu.lock);
		if (!cpu.queued.entries.empty())
			from_cpus.push_back(take(cpu.queued));
	}
	std::vector<batch> out;
	{
		std::lock_guard<emu::book_lock> g(q.lock);
		while (!q.batches.empty())
			out.push_back(pop_oldest(q));
	}
	release_all(out);
	release_all(from_cpus);
}

void quarantine_hold_shared()
{
	auto &q = quarantine();
	start_holding(q.holder, q.lock);
}

void quarantine_release_shared() { stop_holding(quarantine().holder); }

void ledger_hold_shard(const void *addr)
{
	auto &l = ledger();
	start_holding(l.holder, shard_of(l, (uintptr_t)addr).lock);
}

void ledger_release_shard() { stop_holding(ledger().holder); }

bool quarantine_on_cpu(const void *addr)
{
	auto &q = quarantine();
	for (auto &cpu : q.cpus) {
		std::lock_guard<emu::book_lock> g(cpu.lock);
		if (starts_in(cpu.queued, (uintptr_t)addr))
			return true;
	}
	return false;
}

}  // namespace emu
