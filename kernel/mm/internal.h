// What the memory subsystem's sources share: the ledger of live
// allocations, the quarantine of freed memory, fault injection and the
// object cache record. Include it after the C++ headers and before the
// kernel's own; it names kernel types by declaration only.
#ifndef EMU_MM_INTERNAL_H
#define EMU_MM_INTERNAL_H
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "emu/fault.h"
#include "emu/ledger.h"
#include "emu/machine.h"

struct module;
struct page;

/* The exported allocators record who called them; they must not be
 * inlined into each other, or the caller would be the kernel itself. A
 * call from the kernel's own code inside an owner_scope counts as the
 * scope's caller. */
#define MM_CALLER mm::caller_of((unsigned long)__builtin_return_address(0))
#define MM_EXPORT __attribute__((__noinline__))

struct kmem_cache {
	const char *name;		/* the creator's pointer, kept as given */
	size_t size;			/* object size as asked for */
	size_t align;			/* alignment of each object */
	unsigned long flags;
	void *ctor;			/* the release's constructor type */
	std::atomic<long> live;		/* objects allocated and not freed */
	std::atomic<bool> dead;		/* destroyed: kept only to catch late use */
	std::string name_copy;		/* the name once the creator's string may be gone */
};

namespace mm {

/* The kernel's own code allocating on behalf of a module's call (a memory
 * pool filling itself for its creator): while the scope lasts, what the
 * calling task's kernel code allocates is recorded, refused and injected
 * as that call's. Scopes nest; code of a module called inside one is
 * still its own caller. */
class owner_scope {
public:
	explicit owner_scope(unsigned long caller);
	~owner_scope();
	owner_scope(const owner_scope &) = delete;
	owner_scope &operator=(const owner_scope &) = delete;

private:
	unsigned long saved_;
};
/* The caller an allocation counts as, for the return address ret. */
unsigned long caller_of(unsigned long ret);

// Laid out without padding: the ledger keeps one per live allocation.
struct record {
	emu::alloc_kind kind;
	unsigned int order;
	size_t size;
	struct kmem_cache *cache;	/* cache objects and caches */
	struct module *mod;		/* the owning module while it is loaded */
	std::string owner;		/* its name, kept after the unload */
	unsigned long long seq;		/* allocation order */
};

/* Records an allocation made on behalf of the code at caller. */
void ledger_add(emu::alloc_kind kind, const void *addr, size_t size, unsigned int order,
		struct kmem_cache *cache, unsigned long caller);

enum class take_result { taken, missing, other_kind };
/* Removes the record of addr when it is of this kind (and, for cache
 * objects, of this cache); found gets the record seen, if any. */
take_result ledger_take(const void *addr, emu::alloc_kind kind, struct kmem_cache *cache, record *found);

/* Freed memory waits here, poisoned, before the host gets it back. release
 * runs when it leaves; with check set, its poison is checked first.
 * whole_pages: mem and len are page aligned, so the pages can be guarded. */
void quarantine_put(void *mem, size_t len, bool check, const std::string &what,
		    void (*release)(void *mem, void *arg), void *arg, bool whole_pages = false);
/* Whether freed memory starting at addr is still held back. */
bool quarantine_holds(const void *addr);

/* Counts the call and says whether it is to fail; cache is the name of
 * the cache concerned, for the cache classes. */
// caller: the return address of the kernel call the module made.
bool fault_hit(emu::fault_class cls, const char *cache, unsigned long caller);
/* Logs an injected failure of the call described by fmt. */
void fault_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Reports an allocation of class gfp that may start I/O where that can
 * deadlock: inside a request function or in a task marked PF_MEMALLOC. */
void check_io_recursion(unsigned int gfp, const char *call);
/* Counts live low memory (kmalloc, cache objects, low pages) and vmalloc
 * space (page-aligned sizes); a charge past the machine's limit fails and
 * logs, and charges nothing. */
bool lowmem_charge(size_t bytes, unsigned int gfp, unsigned int order);
void lowmem_uncharge(size_t bytes);
/* The host memory pool refused a block the zone had charged: the charge
 * goes, and the failure is logged as the zone's own. */
void lowmem_refused(size_t bytes, unsigned int gfp, unsigned int order);
/* Counts memory that was set aside beforehand, whatever the limit. */
void lowmem_charge_reserved(size_t bytes);
/* High memory's count: false, charging nothing, when the pages would pass
 * its size; the caller then takes them from low memory. */
bool highmem_charge(size_t bytes);
void highmem_uncharge(size_t bytes);
bool vmalloc_charge(size_t bytes);
void vmalloc_uncharge(size_t bytes);

/* The cache's creator is gone: it keeps its own copy of the name. */
void slab_orphan(struct kmem_cache *cache);
/* For a live kmalloc block or cache object at obj: where its red zones
 * were written, named as the report names it, or nothing. The zones are
 * filled again, so one damage is reported once. */
std::string live_red_zone_damage(const record &r, const void *obj);

/* Makes freed memory held back untouchable where the build can (see
 * guard.cc for what each build catches), and gives it back. */
void guard_freed(void *mem, size_t len, bool whole_pages, const std::string &what);
void unguard_freed(void *mem, size_t len, bool whole_pages);
/* A kmalloc block or cache object lies between two red zones filled with
 * kRedZone (emu/machine.h lays them out, so the main job plans with the
 * same figures). */
constexpr unsigned char kRedZone = 0xbb;
using emu::guard_whole_pages;
using emu::kRedZoneBytes;
using emu::kRedZoneMinAlign;
using emu::layout_of;
using emu::object_layout;
/* Whether every byte of the range holds value, read past any guard. */
bool guarded_bytes_are(const void *addr, size_t len, unsigned char value);
/* The offset of the range's first byte other than value; len when none. */
size_t first_not(const void *addr, size_t len, unsigned char value);

/* The bytes of high memory pages: kmap addresses are made from them. */
void *highmem_alloc(size_t len);
void highmem_free(void *mem, size_t len);
/* A high memory page's kmap address, none while it has no slot. */
void *kmap_address_of(struct page *page);
/* The page's block is freed: its slot lets go of it. True when the slot
 * was still in use (a kmap without its kunmap). */
bool kmap_forget(struct page *page);
/* A fault at addr in the kmap pool: a use of a flushed slot is reported
 * and the slot opened so the access completes. False when addr is not in
 * the pool. Called from the fault handler. */
bool kmap_pool_fault(uintptr_t addr, bool write);
/* Catches faults on guarded memory from now on. */
void guard_install_handler();

/* Memory from the host, aligned: from the host memory pool when the
 * machine has one. Null only when the pool cannot give it and refusable
 * is set; a block that may not be refused, when even the pool's reserve
 * is gone, ends the process as the host's own refusal does. */
void *host_alloc(size_t size, size_t align, bool refusable = false);
void host_free(void *mem, void * = nullptr);
/* The pool (host_pool.cc): whether mem lies in it; a block of it, null
 * when none is left (refusable: none above its reserve); its return. */
bool pool_active();
bool pool_holds(const void *mem);
void *pool_alloc(size_t size, size_t align, bool reserved);
void pool_free(void *mem);
/* Freed memory at mem leaves its owner: what it did there comes before
 * what the pool's next owner of those spans does (ThreadSanitizer). */
void pool_freed(const void *mem, size_t len);
/* Whether an allocation for the code at caller may be refused for the
 * pool's reserve: a module's, not the kernel's own. */
bool refusable_for(unsigned long caller);

}  // namespace mm
#endif
