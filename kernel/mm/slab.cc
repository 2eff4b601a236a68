// kmalloc and the named object caches. Objects are host memory; what
// makes them kernel memory is the bookkeeping: each lives in the ledger
// under its owner, fresh objects hold a pattern instead of zeroes, a freed
// one is poisoned and held back so late writes show, and each lies
// between red zones that are checked when it is freed and, while it lives,
// whenever the quarantine is flushed, so a write past either end shows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mm/internal.h"

#include "emu/emu.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "host/book_lock.h"

namespace {

// The largest kmalloc every 2.6 release serves: its biggest general cache.
constexpr size_t kKmallocMax = 128u << 10;
// Objects of a SLAB_HWCACHE_ALIGN cache start on a cache line.
constexpr size_t kCacheLine = emu::kCacheLineBytes;
constexpr size_t kMinAlign = 8;

struct slab_state {
	emu::book_lock lock;
	std::vector<struct kmem_cache *> caches;	// live caches
	std::vector<struct kmem_cache *> destroyed;	// kept to catch late use
};

slab_state &slabs()
{
	emu::quiet_scope quiet;  // the first call's guard orders nothing
	static auto *s = new slab_state;
	return *s;
}

void fill_fresh(void *p, size_t size, gfp_t flags)
{
	memset(p, (flags & __GFP_ZERO) ? 0 : emu::kPoisonNew, size);
}

// A host block for an object, its red zones filled; the object. Null when
// the host memory pool refuses a refusable one.
void *carve_object(size_t size, size_t align, bool refusable)
{
	auto l = mm::layout_of(size, align);
	auto *base = static_cast<unsigned char *>(mm::host_alloc(l.total, l.align, refusable));
	if (!base)
		return nullptr;
	memset(base, mm::kRedZone, l.front);
	memset(base + l.front + size, mm::kRedZone, l.total - l.front - size);
	return base + l.front;
}

// Where a red zone around obj was written, the byte nearest the object on
// each side, or nothing; with mend set, the zones are filled again.
std::string red_zone_damage(void *obj, size_t size, size_t align, bool mend)
{
	auto l = mm::layout_of(size, align);
	auto *o = static_cast<unsigned char *>(obj);
	size_t rear = l.total - l.front - size;
	std::string found;
	char buf[96];
	if (mm::first_not(o - l.front, l.front, mm::kRedZone) < l.front) {
		size_t i = 1;
		while (o[-(ptrdiff_t)i] == mm::kRedZone)
			i++;
		snprintf(buf, sizeof(buf), "written at offset -%zu, before its start", i);
		found = buf;
	}
	size_t at = mm::first_not(o + size, rear, mm::kRedZone);
	if (at < rear) {
		snprintf(buf, sizeof(buf), "written at offset %zu, past its end", size + at);
		found += (found.empty() ? "" : "; ") + std::string(buf);
	}
	if (mend && !found.empty()) {
		memset(o - l.front, mm::kRedZone, l.front);
		memset(o + size, mm::kRedZone, rear);
	}
	return found;
}

// How a broken red zone is named: the object, where it lies, the damage.
std::string zone_report(const std::string &what, const void *obj, const std::string &damage)
{
	char at[32];
	snprintf(at, sizeof(at), " at %p ", obj);
	return what + at + damage;
}

void release_object(void *, void *base) { mm::host_free(base, nullptr); }

// The ledger no longer holds obj: checks its red zones and puts it in the
// quarantine, poisoned when asked.
void free_object(void *obj, size_t size, size_t align, bool poison, const std::string &what)
{
	auto l = mm::layout_of(size, align);
	std::string damage = red_zone_damage(obj, size, align, false);
	if (!damage.empty())
		emu::report_bug("red zone overwritten: %s", zone_report(what, obj, damage).c_str());
	if (poison)
		memset(obj, emu::kPoisonFree, l.guarded);
	mm::quarantine_put(obj, l.guarded, poison, what, release_object, static_cast<unsigned char *>(obj) - l.front,
			   l.whole_pages);
}

// How a kmalloc is served: the general kmalloc is subject to the kmalloc
// fault rules and the low memory limit; the block layer's bios name
// themselves and pass on what does not apply to them.
struct kmalloc_kind {
	const char *call = "kmalloc";
	bool inject = true;	// the kmalloc fault rules apply
	bool limited = true;	// the low memory limit applies
};

void *do_kmalloc(size_t size, gfp_t flags, unsigned long caller, kmalloc_kind kind = {})
{
	if (flags & __GFP_WAIT)
		might_sleep();
	mm::check_io_recursion(flags, kind.call);
	if (flags & __GFP_HIGHMEM) {
		emu::report_bug("kmalloc(%zu) with __GFP_HIGHMEM: slab memory is low memory", size);
		return nullptr;
	}
	if (kind.inject && mm::fault_hit(emu::fault_class::kmalloc, nullptr, caller)) {
		mm::fault_log("kmalloc(%zu)", size);
		return nullptr;
	}
	if (size > kKmallocMax) {
		printk("<4>kmalloc: %zu bytes is more than the largest general cache holds\n", size);
		return nullptr;
	}
	if (!kind.limited)
		mm::lowmem_charge_reserved(size);
	else if (!mm::lowmem_charge(size, flags, 0))
		return nullptr;
	void *p = carve_object(size, kMinAlign, kind.limited && mm::refusable_for(caller));
	if (!p) {
		mm::lowmem_refused(size, flags, 0);
		return nullptr;
	}
	fill_fresh(p, size, flags);
	mm::ledger_add(emu::alloc_kind::kmalloc, p, size, 0, nullptr, caller);
	return p;
}

const char *name_of(struct kmem_cache *cache) { return __atomic_load_n(&cache->name, __ATOMIC_ACQUIRE); }

// What reports call an object: a kmalloc block by its size, a cache's
// object (cache set) by its cache.
std::string object_name(size_t size, struct kmem_cache *cache)
{
	if (!cache)
		return "kmalloc(" + std::to_string(size) + ")";
	return std::string("object of cache ") + name_of(cache);
}

// The cache's count of live objects is the kernel's record, not an
// ordering between the tasks that allocate and free.
void count_live(struct kmem_cache *cache, long delta)
{
	emu::quiet_scope quiet;
	cache->live += delta;
}

// Called with the slab lock held.
struct kmem_cache *find_live(const char *name)
{
	for (auto *c : slabs().caches)
		if (strcmp(name_of(c), name) == 0)
			return c;
	return nullptr;
}

// Gives the cache a name of its own; called with the slab lock held.
void keep_own_name(struct kmem_cache *cache)
{
	if (name_of(cache) == cache->name_copy.c_str())
		return;
	cache->name_copy = name_of(cache);
	__atomic_store_n(&cache->name, cache->name_copy.c_str(), __ATOMIC_RELEASE);
}

#if EMU_SLAB_CTOR_ARGS == 3
// The flag the releases with a flags argument pass when constructing.
constexpr unsigned long kCtorConstructor = 1;
#endif

// Runs the cache's constructor on a new object, in the release's form.
void construct(struct kmem_cache *cache, void *obj)
{
	auto *ctor = reinterpret_cast<__emu_slab_ctor *>(cache->ctor);
#if EMU_SLAB_CTOR_ARGS == 3
	ctor(obj, cache, kCtorConstructor);
#elif EMU_SLAB_CTOR_ARGS == 2
	ctor(cache, obj);
#else
	ctor(obj);
#endif
}

struct kmem_cache *do_cache_create(const char *name, size_t size, size_t align, unsigned long flags, void *ctor,
				   unsigned long caller)
{
	might_sleep();
	if (!name || size < 4 || size > kKmallocMax * 32) {
		emu::report_bug("kmem_cache_create: bad cache %s of %zu bytes", name ? name : "(null)", size);
		return nullptr;
	}
	if (mm::fault_hit(emu::fault_class::cache_create, name, caller)) {
		mm::fault_log("kmem_cache_create(%s)", name);
		return nullptr;
	}
	auto *cache = new kmem_cache;
	cache->name = name;
	cache->size = size;
	cache->align = align ? align : (flags & SLAB_HWCACHE_ALIGN) ? kCacheLine : kMinAlign;
	cache->flags = flags;
	cache->ctor = ctor;
	cache->live = 0;
	cache->dead = false;
	{
		auto &s = slabs();
		std::lock_guard<emu::book_lock> g(s.lock);
		if (find_live(name)) {
			delete cache;
			cache = nullptr;
		} else {
			s.caches.push_back(cache);
		}
	}
	if (!cache) {
		emu::report_bug("kmem_cache_create: duplicate cache %s", name);
		return nullptr;
	}
	mm::ledger_add(emu::alloc_kind::cache, cache, 0, 0, cache, caller);
	return cache;
}

void report_bad_free(const char *call, const void *p, mm::take_result why, const mm::record &seen)
{
	if (why == mm::take_result::missing) {
		if (mm::quarantine_holds(p))
			emu::report_bug("%s: double free of %p", call, p);
		else
			emu::report_bug("%s of %p, which was never allocated", call, p);
	} else {
		emu::report_bug("%s of %p, which is %s memory%s%s", call, p, emu::alloc_kind_name(seen.kind),
				seen.cache ? " of cache " : "", seen.cache ? name_of(seen.cache) : "");
	}
}

}  // namespace

namespace mm {

void slab_orphan(struct kmem_cache *cache)
{
	std::lock_guard<emu::book_lock> g(slabs().lock);
	keep_own_name(cache);
}

std::string live_red_zone_damage(const record &r, const void *obj)
{
	bool kmalloced = r.kind == emu::alloc_kind::kmalloc;
	if (!kmalloced && r.kind != emu::alloc_kind::cache_object)
		return {};
	std::string damage =
		red_zone_damage(const_cast<void *>(obj), r.size, kmalloced ? kMinAlign : r.cache->align, true);
	return damage.empty() ? damage : zone_report(object_name(r.size, kmalloced ? nullptr : r.cache), obj, damage);
}

}  // namespace mm

MM_EXPORT void *kmalloc(size_t size, gfp_t flags) { return do_kmalloc(size, flags, MM_CALLER); }

MM_EXPORT void *kzalloc(size_t size, gfp_t flags) { return do_kmalloc(size, flags | __GFP_ZERO, MM_CALLER); }

// The block layer's bio memory, the block layer's whoever asked for the
// bio. A sleeping caller is served by the bio cache, which the general
// kmalloc rules do not fail; memory of the bio reserve was set aside
// beforehand, so nothing fails it.
extern "C" MM_EXPORT void *emu_bio_kmalloc(size_t size, gfp_t flags, int from_reserve)
{
	kmalloc_kind kind{.call = "bio_alloc", .inject = !(flags & __GFP_WAIT), .limited = !from_reserve};
	// Called by the block layer itself: bio memory stays its own inside a
	// pool's owner scope too.
	return do_kmalloc(size, flags, (unsigned long)__builtin_return_address(0), kind);
}

void kfree(const void *p)
{
	if (!p)
		return;
	mm::record seen;
	auto r = mm::ledger_take(p, emu::alloc_kind::kmalloc, nullptr, &seen);
	if (r == mm::take_result::other_kind && seen.kind == emu::alloc_kind::cache_object) {
		// The kernel finds a cache object's cache from its slab.
		kmem_cache_free(seen.cache, const_cast<void *>(p));
		return;
	}
	if (r != mm::take_result::taken) {
		report_bad_free("kfree", p, r, seen);
		return;
	}
	mm::lowmem_uncharge(seen.size);
	free_object(const_cast<void *>(p), seen.size, kMinAlign, true, object_name(seen.size, nullptr));
}

#if EMU_SLAB_DTOR
MM_EXPORT struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
					       __emu_slab_ctor *ctor, __emu_slab_ctor *dtor)
{
	if (dtor && !ctor) {
		emu::report_bug("kmem_cache_create: cache %s has a destructor without a constructor", name);
		return nullptr;
	}
	return do_cache_create(name, size, align, flags, (void *)ctor, MM_CALLER);
}
#else
MM_EXPORT struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
					       __emu_slab_ctor *ctor)
{
	return do_cache_create(name, size, align, flags, (void *)ctor, MM_CALLER);
}
#endif

void kmem_cache_destroy(struct kmem_cache *cache)
{
	if (!cache) {
		emu::report_bug("kmem_cache_destroy of no cache");
		return;
	}
	might_sleep();
	auto &s = slabs();
	{
		std::lock_guard<emu::book_lock> g(s.lock);
		if (cache->dead) {
			emu::report_bug("kmem_cache_destroy of cache %s, already destroyed", name_of(cache));
			return;
		}
		// As the kernel does, a cache that still has objects stays, so
		// they can still be freed into it.
		if (cache->live.load() > 0) {
			emu::report_bug("kmem_cache_destroy %s: Slab cache still has objects", name_of(cache));
			return;
		}
		std::erase(s.caches, cache);
		keep_own_name(cache);
		cache->dead = true;
		s.destroyed.push_back(cache);
	}
	mm::ledger_take(cache, emu::alloc_kind::cache, nullptr, nullptr);
}

MM_EXPORT void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags)
{
	const unsigned long caller = MM_CALLER;
	if (!cache) {
		emu::report_bug("kmem_cache_alloc from no cache");
		return nullptr;
	}
	if (flags & __GFP_WAIT)
		might_sleep();
	mm::check_io_recursion(flags, "kmem_cache_alloc");
	if (cache->dead) {
		emu::report_bug("kmem_cache_alloc from cache %s, which was destroyed", name_of(cache));
		return nullptr;
	}
	if (flags & __GFP_HIGHMEM) {
		emu::report_bug("kmem_cache_alloc(%s) with __GFP_HIGHMEM: slab memory is low memory", name_of(cache));
		return nullptr;
	}
	if (mm::fault_hit(emu::fault_class::cache_alloc, name_of(cache), caller)) {
		mm::fault_log("kmem_cache_alloc(%s)", name_of(cache));
		return nullptr;
	}
	if (!mm::lowmem_charge(cache->size, flags, 0))
		return nullptr;
	void *obj = carve_object(cache->size, cache->align, mm::refusable_for(caller));
	if (!obj) {
		mm::lowmem_refused(cache->size, flags, 0);
		return nullptr;
	}
	// Every object here is new, so each is constructed once, as a slab's
	// objects are when the slab is made.
	if (cache->ctor) {
		construct(cache, obj);
	} else {
		fill_fresh(obj, cache->size, flags);
	}
	count_live(cache, 1);
	mm::ledger_add(emu::alloc_kind::cache_object, obj, cache->size, 0, cache, caller);
	return obj;
}

void kmem_cache_free(struct kmem_cache *cache, void *obj)
{
	if (!cache || !obj) {
		emu::report_bug("kmem_cache_free of object %p to cache %s", obj, cache ? name_of(cache) : "(none)");
		return;
	}
	mm::record seen;
	auto r = mm::ledger_take(obj, emu::alloc_kind::cache_object, cache, &seen);
	if (r != mm::take_result::taken) {
		std::string call = std::string("kmem_cache_free(") + name_of(cache) + ")";
		report_bad_free(call.c_str(), obj, r, seen);
		return;
	}
	count_live(cache, -1);
	mm::lowmem_uncharge(cache->size);
	// A constructed object must stay as its constructor left it, so only
	// caches without one poison their freed objects.
	free_object(obj, cache->size, cache->align, !cache->ctor, object_name(cache->size, cache));
}

namespace emu {

struct kmem_cache *find_cache(const char *name)
{
	std::lock_guard<emu::book_lock> g(slabs().lock);
	return find_live(name);
}

const char *cache_name(struct kmem_cache *cache) { return name_of(cache); }
size_t cache_object_size(struct kmem_cache *cache) { return cache->size; }
unsigned long cache_flags(struct kmem_cache *cache) { return cache->flags; }
size_t cache_live_objects(struct kmem_cache *cache) { return cache->live.load(); }

}  // namespace emu
