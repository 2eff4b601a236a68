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
// Test hooks. A thread of the kernel's own holds the lock of the ledger
// part that records addr from ledger_hold_shard until ledger_release_shard:
// allocations and frees recorded in other parts go on meanwhile, those in
// this one wait, and so does anything that walks the whole ledger (a list,
// a flush, an unload).
void ledger_hold_shard(const void *addr);
void ledger_release_shard();

// The machine's memory, by zone. Low memory serves kmalloc, the object
// caches and pages asked without __GFP_HIGHMEM; high memory serves pages
// asked with it, and once it is full they come from low memory, as the
// kernel's zone fallback gives them. A zone past its size fails the
// allocation and logs "page allocation failure", as 2.6 does. The i386
// builds start with 768 MiB of low memory (what is left of the 896 MiB
// the kernel maps once its own image and tables are in) and 512 MiB of
// high memory; the native builds (the sanitizer builds) with no limit.
// KORVEL_LOWMEM_MB and KORVEL_HIGHMEM_MB, read at the first allocation,
// set either size in MiB.
struct memory_zones {
	size_t low;
	size_t high;
};
memory_zones memory_size();
// Sets both sizes; memory in use stays so, and a zone holding more than
// its new size gives nothing more until enough of it is freed.
void set_memory_size(memory_zones sizes);
// What each zone gives out now; high counts only pages that high memory
// served, not those that came from low memory when it was full.
memory_zones memory_used();

// The host memory pool (kernel/mm/host_pool.cc): made once, before the
// world starts, it holds every block of low memory from then on, the
// ledger's records among them, so the kernel takes no more of the host
// process than bytes. A module's allocation leaves reserve_bytes of it to
// the kernel's own (the writes in flight), and one the pool cannot give
// fails as a full zone does. Without one, blocks come from the host's
// allocator.
void set_host_pool(size_t bytes, size_t reserve_bytes);
struct host_pool_use {
	size_t bytes;	// the pool's size; 0 when there is none
	size_t free;	// in spans no block holds
};
host_pool_use host_pool_used();
// Test hook: unmaps the pool once it holds nothing, so a later test in
// the same process can make its own; false, keeping it, while any block
// of it is live.
bool host_pool_release();

// When the host refuses memory or a thread (the process's own address
// space is full), the kernel says so in one line on standard error and
// calls handler, which is to end the process; without one it aborts.
void on_host_out_of_memory(void (*handler)());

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
// What the quarantine holds back, in freed lengths (an object's own bytes,
// a vmalloc area's or a page block's pages; red zones and the host's
// padding come on top). Each of kQuarantineSlots CPU queues, dealt to
// threads in turn, takes its threads' frees under a lock of its own and
// holds less than a batch (kQuarantineBatchEntries entries and
// kQuarantineBatchBytes bytes); the free that fills one hands the batch
// whole to the shared queue, whose oldest batches go back to the host
// once it holds more than kQuarantineEntries entries or kQuarantineBytes
// bytes (but for its newest batch). So it holds at most kQuarantineBytes
// + kQuarantineCpuBytes, but for a single free larger than that and the
// batches on their way back to the host. The main job's memory plan counts
// both, so the CPU queues' part stays a few MiB.
inline constexpr size_t kQuarantineEntries = 4096;
inline constexpr size_t kQuarantineBytes = size_t(32) << 20;
inline constexpr size_t kQuarantineSlots = 16;
inline constexpr size_t kQuarantineBatchEntries = 256;
inline constexpr size_t kQuarantineBatchBytes = size_t(256) << 10;
inline constexpr size_t kQuarantineCpuBytes = kQuarantineSlots * kQuarantineBatchBytes;	 // 4 MiB
// True when [addr, addr + len) is freed memory still held back and every
// byte of it holds kPoisonFree. Reads only memory the host still owns.
bool freed_memory_poisoned(const void *addr, size_t len);
// Gives everything held back to the host, reporting as a bug any freed
// memory written after its free. Every test's teardown and every module
// unload run it.
void quarantine_flush();
// Test hooks. A thread of the kernel's own holds the shared queue's lock
// from quarantine_hold_shared until quarantine_release_shared, as a slow
// hand-over would: frees go on into their CPU queues meanwhile, and the
// free that fills one waits. Nothing else may look at the shared queue in
// between (a flush would wait too).
void quarantine_hold_shared();
void quarantine_release_shared();
// Whether freed memory starting at addr waits in a CPU queue, not yet
// handed to the shared one.
bool quarantine_on_cpu(const void *addr);
// Flushes the kmap pool's unused slots now, as the pool's wrap does: their
// pages lose their kmap addresses.
void kmap_flush();

}  // namespace emu
#endif
