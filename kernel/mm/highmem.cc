// High memory: a page allocated with __GFP_HIGHMEM has a kernel address
// only while it holds a slot of the kmap pool, as on i386 where it lies
// outside the kernel's direct map. Low memory pages are always mapped.
//
// The pool works as the kernel's does. A slot counts 0 when free, 1 when
// it still maps a page nobody uses, n > 1 for n - 1 kmaps. kmap of a page
// that still has a slot takes that slot again; otherwise it takes the next
// free slot round the pool, and when the search wraps every slot counting
// 1 is flushed: its page loses its address and the slot is free again.
// With no slot to be had, kmap sleeps until a kunmap lets one go.
//
// What a use of the address after its last kunmap meets:
// - before the next flush: the same page, as in the kernel; not caught;
// - builds without a sanitizer (the i386 builds): a flushed slot is
//   closed to any access until it maps a page again, so a read or write
//   faults and is reported as a kernel bug; not caught once the slot maps
//   another page (the pool goes round before it reuses a slot);
// - AddressSanitizer build: the slot is poisoned at the kunmap itself, so
//   any access stops the test at once;
// - ThreadSanitizer build: a kmap address is the page's own bytes, so the
//   sanitizer sees one address for the page's data; nothing is caught.
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "mm/internal.h"

#include "emu/emu.h"
#include "emu/ledger.h"
#include "host/book_lock.h"
#include "host/host.h"
#include "linux/highmem.h"
#include "linux/sched.h"
#include "linux/wait.h"

#if GUARD_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr bool kAliases = GUARD_ASAN || GUARD_PROTECT;

struct pkmap_slot {
	struct page *page;	// mapped here, or none once freed
	int count;		// 0 free, 1 unused until the flush, n > 1: n - 1 kmaps
	const void *last;	// the page mapped here last, for the fault report
	bool open;		// the host mapping here can be accessed
};

struct pkmap_pool {
	emu::book_lock lock;	// the kmap lock
	unsigned char *base = nullptr;
	pkmap_slot slots[LAST_PKMAP] = {};
	int last = 0;		// where the search for a free slot goes on
	int waiters = 0;	// tasks asleep for a slot
	std::atomic<unsigned long> released{0};	// slots come down to count 1
};

DECLARE_WAIT_QUEUE_HEAD(pkmap_map_wait);

// The pool once made, for the fault handler, which must not make it.
std::atomic<pkmap_pool *> pool_made{nullptr};

// The host refused an address change the pool cannot do without.
void check_host(bool ok, const char *what)
{
	if (ok)
		return;
	fprintf(stderr, "korvel kernel: %s\n", what);
	abort();
}

unsigned char *slot_address(pkmap_pool &p, int i) { return p.base + (size_t)i * PAGE_SIZE; }

// Called with the kmap lock held.
void close_slots(pkmap_pool &p, int from, int to)
{
#if GUARD_PROTECT
	// Fresh inaccessible memory, not unmapped, so the address stays ours.
	void *r = mmap(slot_address(p, from), (size_t)(to - from) * PAGE_SIZE, PROT_NONE,
		       MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	check_host(r != MAP_FAILED, "cannot close kmap slots");
#endif
	for (int i = from; i < to; i++)
		p.slots[i].open = false;
}

pkmap_pool &pool()
{
	emu::quiet_scope quiet;  // the first call's guard orders nothing
	static auto *p = [] {
		auto *np = new pkmap_pool;
		if (kAliases) {
			void *r = mmap(nullptr, (size_t)LAST_PKMAP * PAGE_SIZE, PROT_NONE,
				       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
			if (r == MAP_FAILED)
				host_out_of_memory("the kmap pool's addresses", (size_t)LAST_PKMAP * PAGE_SIZE);
			np->base = static_cast<unsigned char *>(r);
#if GUARD_ASAN
			ASAN_POISON_MEMORY_REGION(np->base, (size_t)LAST_PKMAP * PAGE_SIZE);
#endif
#if GUARD_PROTECT
			mm::guard_install_handler();
#endif
		}
		pool_made.store(np, std::memory_order_release);
		return np;
	}();
	return *p;
}

// Every slot nobody uses lets go of its page; called with the kmap lock held.
void flush_all_zero_pkmaps(pkmap_pool &p)
{
	int run = -1;	// start of a run of free slots still open
	for (int i = 0; i <= LAST_PKMAP; i++) {
		pkmap_slot *s = i < LAST_PKMAP ? &p.slots[i] : nullptr;
		if (s && s->count == 1) {
			s->count = 0;
			if (s->page)
				s->page->kmap_slot = 0;
			s->page = nullptr;
		}
		bool closable = s && s->count == 0 && s->open;
		if (closable && run < 0)
			run = i;
		if (!closable && run >= 0) {
			close_slots(p, run, i);
			run = -1;
		}
	}
}

void *slot_kmap_address(pkmap_pool &p, struct page *page, int i)
{
	return kAliases ? (void *)slot_address(p, i) : page->mem;
}

// Puts page in a free slot, unused as yet; called with the kmap lock held.
// False when every slot is in use.
bool map_new_virtual(pkmap_pool &p, struct page *page)
{
	int i = -1;
	for (int left = LAST_PKMAP; left > 0; left--) {
		p.last = (p.last + 1) % LAST_PKMAP;
		if (p.last == 0) {
			flush_all_zero_pkmaps(p);
			left = LAST_PKMAP;
		}
		if (p.slots[p.last].count == 0) {
			i = p.last;
			break;
		}
	}
	if (i < 0)
		return false;
	pkmap_slot &s = p.slots[i];
	if (kAliases) {
		// The page's bytes are shared memory: the slot becomes a second
		// mapping of them.
		void *r = mremap(page->mem, 0, PAGE_SIZE, MREMAP_MAYMOVE | MREMAP_FIXED, slot_address(p, i));
		check_host(r != MAP_FAILED, "cannot map a kmap slot");
	}
	s.page = page;
	s.last = page;
	s.count = 1;
	s.open = true;
	page->kmap_slot = i + 1;
	return true;
}

// One more kmap of a page that has a slot; called with the kmap lock held.
void *take_slot(pkmap_pool &p, struct page *page)
{
	int i = page->kmap_slot - 1;
	void *addr = slot_kmap_address(p, page, i);
#if GUARD_ASAN
	if (p.slots[i].count == 1)
		ASAN_UNPOISON_MEMORY_REGION(addr, PAGE_SIZE);
#endif
	p.slots[i].count++;
	return addr;
}

unsigned long released_slots(pkmap_pool &p)
{
	emu::quiet_scope quiet;
	return p.released.load(std::memory_order_relaxed);
}

// May sleep.
void *kmap_high(struct page *page)
{
	auto &p = pool();
	for (;;) {
		unsigned long seen;
		{
			std::lock_guard<emu::book_lock> l(p.lock);
			if (page->kmap_slot || map_new_virtual(p, page))
				return take_slot(p, page);
			p.waiters++;
			seen = p.released.load(std::memory_order_relaxed);
		}
		// Every slot is in use: wait for a kunmap to let one go. A
		// release after the look above is seen here or wakes us.
		DEFINE_WAIT(wait);
		prepare_to_wait(&pkmap_map_wait, &wait, TASK_UNINTERRUPTIBLE);
		if (released_slots(p) == seen)
			schedule();
		finish_wait(&pkmap_map_wait, &wait);
		std::lock_guard<emu::book_lock> l(p.lock);
		p.waiters--;
	}
}

// False when the page has no kmap to end.
bool kunmap_high(struct page *page)
{
	auto &p = pool();
	bool wake;
	{
		std::lock_guard<emu::book_lock> l(p.lock);
		int i = page->kmap_slot - 1;
		if (i < 0 || p.slots[i].count < 2)
			return false;
		if (--p.slots[i].count > 1)
			return true;
#if GUARD_ASAN
		ASAN_POISON_MEMORY_REGION(slot_address(p, i), PAGE_SIZE);
#endif
		p.released.fetch_add(1, std::memory_order_relaxed);
		wake = p.waiters > 0;
	}
	if (wake)
		wake_up(&pkmap_map_wait);
	return true;
}

}  // namespace

namespace mm {

void *kmap_address_of(struct page *page)
{
	auto &p = pool();
	std::lock_guard<emu::book_lock> l(p.lock);
	return page->kmap_slot ? slot_kmap_address(p, page, page->kmap_slot - 1) : nullptr;
}

bool kmap_forget(struct page *page)
{
	auto &p = pool();
	bool in_use = false;
	{
		std::lock_guard<emu::book_lock> l(p.lock);
		int i = page->kmap_slot - 1;
		if (i < 0)
			return false;
		pkmap_slot &s = p.slots[i];
		// The slot still maps the freed bytes until the flush, as in the
		// kernel; it no longer knows the page, whose record goes away.
		in_use = s.count > 1;
#if GUARD_ASAN
		if (in_use)
			ASAN_POISON_MEMORY_REGION(slot_address(p, i), PAGE_SIZE);
#endif
		if (in_use)
			p.released.fetch_add(1, std::memory_order_relaxed);
		s.count = 1;
		s.page = nullptr;
		page->kmap_slot = 0;
	}
	if (in_use)
		wake_up(&pkmap_map_wait);
	return in_use;
}

bool kmap_pool_fault(uintptr_t addr, bool write)
{
	pkmap_pool *made = pool_made.load(std::memory_order_acquire);
	if (!made)
		return false;
	auto &p = *made;
	auto base = (uintptr_t)p.base;
	if (!p.base || addr < base || addr >= base + (size_t)LAST_PKMAP * PAGE_SIZE)
		return false;
	int i = (int)((addr - base) / PAGE_SIZE);
	const void *page;
	{
		std::lock_guard<emu::book_lock> l(p.lock);
		pkmap_slot &s = p.slots[i];
		if (s.open) {
			// Mapped again meanwhile: the access retries. A slot that
			// took over a freed page's closed protection is opened, so
			// the access lands in the freed bytes, where the quarantine
			// reports it, rather than faulting for ever.
			return mprotect(slot_address(p, i), PAGE_SIZE, PROT_READ | PROT_WRITE) == 0;
		}
		void *r = mmap(slot_address(p, i), PAGE_SIZE, PROT_READ | PROT_WRITE,
			       MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (r == MAP_FAILED)
			return false;
		s.open = true;
		page = s.last;
	}
	emu::report_bug("kmap address used after kunmap: %s of the kmap address of page %p at %p",
			write ? "write" : "read", page, (void *)addr);
	return true;
}

}  // namespace mm

namespace emu {

void kmap_flush()
{
	auto &p = pool();
	std::lock_guard<emu::book_lock> l(p.lock);
	flush_all_zero_pkmaps(p);
}

}  // namespace emu

void *kmap(struct page *page)
{
	might_sleep();
	if (!PageHighMem(page))
		return page_address(page);
	return kmap_high(page);
}

void kunmap(struct page *page)
{
	if (in_interrupt())
		emu::report_bug("kunmap of page %p in interrupt context", (void *)page);
	if (!PageHighMem(page))
		return;
	if (!kunmap_high(page))
		emu::report_bug("kunmap of page %p, which is not kmapped", (void *)page);
}
