// The ledger of live allocations and their owners, the unload check that
// reports what a module still holds, and the quarantine that keeps freed
// memory poisoned for a while before the host gets it back.
#include <algorithm>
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

struct ledger_state {
	emu::book_lock lock;
	std::map<uintptr_t, mm::record> live;
	unsigned long long next_seq = 0;
};

// Never destroyed: kernel threads may still free memory while the host
// runs its exit handlers.
ledger_state &ledger()
{
	emu::quiet_scope quiet;  // the first call's guard orders nothing
	static auto *s = new ledger_state;
	return *s;
}

const char *cache_name_of(struct kmem_cache *cache)
{
	return __atomic_load_n(&cache->name, __ATOMIC_ACQUIRE);
}

// A leftover line as the unload report shows it; called with the ledger
// lock held.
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
	std::lock_guard<emu::book_lock> g(l.lock);
	std::vector<mm::record *> held;
	for (auto &[addr, r] : l.live)
		if (r.mod == mod)
			held.push_back(&r);
	std::sort(held.begin(), held.end(), [](auto *a, auto *b) { return a->seq < b->seq; });
	for (auto *r : held) {
		leftovers.push_back(describe(*r));
		// The module's code and data go away: what it leaked stays in its
		// name, and a cache it leaked no longer reads the module's string.
		r->mod = nullptr;
		if (r->kind == emu::alloc_kind::cache)
			mm::slab_orphan(r->cache);
	}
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

// Freed memory held back from the host: at most so many blocks and bytes.
constexpr size_t kQuarantineEntries = 4096;
constexpr size_t kQuarantineBytes = 32u << 20;

struct held_back {
	unsigned char *mem;
	size_t len;
	bool check;
	std::string what;
	void (*release)(void *mem, void *arg);
	void *arg;
	bool whole_pages;
};

struct quarantine_state {
	emu::book_lock lock;
	std::deque<held_back> fifo;
	std::map<uintptr_t, size_t> starts;	// start address -> times present
	size_t bytes = 0;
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

// Takes the oldest entry off; called with the quarantine lock held.
held_back pop_oldest(quarantine_state &q)
{
	held_back h = std::move(q.fifo.front());
	q.fifo.pop_front();
	q.bytes -= h.len;
	auto it = q.starts.find((uintptr_t)h.mem);
	if (it != q.starts.end() && --it->second == 0)
		q.starts.erase(it);
	return h;
}

}  // namespace

namespace mm {

void *host_alloc(size_t size, size_t align)
{
	void *p = nullptr;
	if (align < sizeof(void *))
		align = sizeof(void *);
	if (posix_memalign(&p, align, size ? size : 1) != 0)
		host_out_of_memory("kernel memory", size);
	return p;
}

void host_free(void *mem, void *) { free(mem); }

void ledger_add(emu::alloc_kind kind, const void *addr, size_t size, unsigned int order, struct kmem_cache *cache,
		unsigned long caller)
{
	struct module *mod = emu::module_at(caller);
	record r{kind, size, order, cache, mod, mod ? mod->name : "kernel", 0};
	auto &l = ledger();
	std::lock_guard<emu::book_lock> g(l.lock);
	r.seq = l.next_seq++;
	l.live[(uintptr_t)addr] = std::move(r);
}

take_result ledger_take(const void *addr, emu::alloc_kind kind, struct kmem_cache *cache, record *found)
{
	auto &l = ledger();
	std::lock_guard<emu::book_lock> g(l.lock);
	auto it = l.live.find((uintptr_t)addr);
	if (it == l.live.end())
		return take_result::missing;
	if (found)
		*found = it->second;
	if (it->second.kind != kind || (kind == emu::alloc_kind::cache_object && it->second.cache != cache))
		return take_result::other_kind;
	l.live.erase(it);
	return take_result::taken;
}

void quarantine_put(void *mem, size_t len, bool check, const std::string &what,
		    void (*release)(void *mem, void *arg), void *arg, bool whole_pages)
{
	std::vector<held_back> out;
	auto &q = quarantine();
	{
		std::lock_guard<emu::book_lock> g(q.lock);
		// Guarded before it can be seen, so no flush opens it first.
		mm::guard_freed(mem, len, whole_pages, what);
		q.fifo.push_back({static_cast<unsigned char *>(mem), len, check, what, release, arg, whole_pages});
		q.starts[(uintptr_t)mem]++;
		q.bytes += len;
		while (q.fifo.size() > kQuarantineEntries || (q.bytes > kQuarantineBytes && q.fifo.size() > 1))
			out.push_back(pop_oldest(q));
	}
	for (auto &h : out)
		release_held(h);
}

bool quarantine_holds(const void *addr)
{
	auto &q = quarantine();
	std::lock_guard<emu::book_lock> g(q.lock);
	return q.starts.count((uintptr_t)addr) != 0;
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
	std::lock_guard<emu::book_lock> g(l.lock);
	std::vector<std::pair<unsigned long long, allocation>> found;
	for (auto &[addr, r] : l.live) {
		if (r.owner != owner)
			continue;
		allocation a{r.kind, (const void *)addr, r.size, r.order, r.owner, ""};
		if (r.cache)
			a.cache = cache_name_of(r.cache);
		found.emplace_back(r.seq, std::move(a));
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
	std::lock_guard<emu::book_lock> g(q.lock);
	auto *p = static_cast<const unsigned char *>(addr);
	for (auto &h : q.fifo) {
		if (p < h.mem || p + len > h.mem + h.len)
			continue;
		return mm::guarded_bytes_are(p, len, kPoisonFree);
	}
	return false;
}

void quarantine_flush()
{
	// Live objects' red zones too: an overrun of an object not yet freed
	// (or never) shows by the test's end or the module's unload.
	std::vector<std::string> damaged;
	{
		auto &l = ledger();
		std::lock_guard<emu::book_lock> g(l.lock);
		for (auto &[addr, r] : l.live) {
			std::string d = mm::live_red_zone_damage(r, (const void *)addr);
			if (!d.empty())
				damaged.push_back(std::move(d));
		}
	}
	for (auto &d : damaged)
		emu::report_bug("red zone overwritten: %s", d.c_str());
	std::vector<held_back> out;
	auto &q = quarantine();
	{
		std::lock_guard<emu::book_lock> g(q.lock);
		while (!q.fifo.empty())
			out.push_back(pop_oldest(q));
	}
	for (auto &h : out)
		release_held(h);
}

}  // namespace emu
