// What the emulated kernel's memory holds and for whom. Every allocation
// (kmalloc, vmalloc, pages, cache objects and the caches themselves) is
// recorded with its owner: the module whose code called the allocator, or
// "kernel". Host-side code only; the driver never includes this.
#ifndef EMU_LEDGER_H
#define EMU_LEDGER_H
#include <cstddef>
#include <string>
#include <vector>

struct kmem_cache;

namespace emu {

enum class alloc_kind { kmalloc, vmalloc, pages, cache_object, cache };
const char *alloc_kind_name(alloc_kind kind);

struct allocation {
	alloc_kind kind;
	const void *addr;	// the pointer handed out (a page's struct page)
	size_t size;		// as asked for, not rounded; a cache counts 0
	unsigned int order;	// pages only
	std::string owner;	// module name or "kernel"
	std::string cache;	// the cache's name, for cache objects and caches
};

// Live allocations of an owner ("kernel" or a module's name), oldest
// first. Allocations a module leaked keep its name after it is unloaded.
std::vector<allocation> ledger_list(const std::string &owner);
size_t ledger_bytes(const std::string &owner);
size_t ledger_count(const std::string &owner);

// Object caches. The name is the very pointer the creator passed.
struct kmem_cache *find_cache(const char *name);
const char *cache_name(struct kmem_cache *cache);
size_t cache_object_size(struct kmem_cache *cache);
unsigned long cache_flags(struct kmem_cache *cache);
size_t cache_live_objects(struct kmem_cache *cache);

// Freed memory is filled with kPoisonFree and held back from the host for
// a while, guarded where the build can (kernel/mm/guard.cc says what each
// build catches); fresh memory that is not asked zeroed holds kPoisonNew.
constexpr unsigned char kPoisonFree = 0x6b;
constexpr unsigned char kPoisonNew = 0x5a;
// True when [addr, addr + len) is freed memory still held back and every
// byte of it holds kPoisonFree. Reads only memory the host still owns.
bool freed_memory_poisoned(const void *addr, size_t len);
// Gives everything held back to the host, reporting as a bug any freed
// memory written after its free. Every test's teardown and every module
// unload run it.
void quarantine_flush();
// Flushes the kmap pool's unused slots now, as the pool's wrap does: their
// pages lose their kmap addresses.
void kmap_flush();

}  // namespace emu
#endif
