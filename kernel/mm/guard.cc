// Making freed memory untouchable, so a use after free shows where it
// happens instead of only as changed poison (highmem.cc says the same of
// kmap addresses, whose faults the handler here passes on).
//
// What each build catches:
// - AddressSanitizer build: every freed block held back (kmalloc, cache
//   objects, vmalloc areas, pages) is poisoned; any read or write of it
//   stops the test with ASan's "use-after-poison" report.
// - Builds without a sanitizer (the i386 builds): freed vmalloc areas and
//   pages are whole pages, so they are mprotect'ed while held back; so are
//   kmalloc blocks and cache objects of a page or more, which get whole
//   pages of their own in these builds. A read or write faults; the fault
//   is reported as a kernel bug naming the memory, and the page is opened
//   again so the test runs on. Smaller kmalloc blocks and cache objects
//   share pages with live ones: a write to them shows only as changed
//   poison when they leave the quarantine (never for objects of a cache
//   with a constructor, which are not poisoned), and a read of them is not
//   caught at all.
// - ThreadSanitizer build: only the poison check (writes to any freed
//   memory, when it leaves the quarantine); reads are not checked.
// Memory that has left the quarantine is the host's again: touching it is
// caught only by AddressSanitizer's own checks.
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mm/internal.h"

#include "emu/emu.h"
#include "host/book_lock.h"
#include "host/host.h"
#include "linux/mm.h"

#if GUARD_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// A protected range and what it was, for the fault report.
struct guarded {
	size_t len;
	std::string what;	// "vmalloc(8192)"
	bool opened;		// a fault opened it again
};

struct guard_state {
	emu::book_lock lock;
	std::map<uintptr_t, guarded> ranges;
};

[[maybe_unused]] guard_state &guards()
{
	emu::quiet_scope quiet;  // the first call's guard orders nothing
	static auto *s = new guard_state;
	return *s;
}

[[maybe_unused]] struct sigaction previous_segv;

// Called with the guard lock held.
[[maybe_unused]] std::map<uintptr_t, guarded>::iterator range_holding(guard_state &g, uintptr_t addr)
{
	auto it = g.ranges.upper_bound(addr);
	if (it == g.ranges.begin())
		return g.ranges.end();
	--it;
	return addr < it->first + it->second.len ? it : g.ranges.end();
}

#if GUARD_PROTECT
// A fault on a protected range is a use after free: reported, and the
// range opened so the faulting access completes; the kmap pool does the
// same for its flushed slots. The fault is synchronous, in code touching
// the range, never in the code below, so taking the guard, kmap and log
// locks here cannot deadlock.
void on_segv(int sig, siginfo_t *info, void *ctx)
{
	auto addr = (uintptr_t)info->si_addr;
	auto *uc = static_cast<ucontext_t *>(ctx);
	bool write = uc->uc_mcontext.gregs[REG_ERR] & 2;
	if (mm::kmap_pool_fault(addr, write))
		return;
	auto &g = guards();
	std::string what;
	size_t offset = 0;
	bool ours = false;
	{
		std::lock_guard<emu::book_lock> l(g.lock);
		auto it = range_holding(g, addr);
		if (it != g.ranges.end()) {
			ours = true;
			if (!it->second.opened) {
				it->second.opened = true;
				mprotect((void *)it->first, it->second.len, PROT_READ | PROT_WRITE);
				what = it->second.what;
				offset = addr - it->first;
			}
		}
	}
	if (ours) {
		if (what.empty())
			return;	 // another task's fault opened it already
		emu::report_bug("use after free: %s of %s at %p, offset %zu, after its free",
				write ? "write" : "read", what.c_str(), (void *)addr, offset);
		return;
	}
	// Not ours: whoever handled it before, or the default crash.
	if (previous_segv.sa_flags & SA_SIGINFO && previous_segv.sa_sigaction) {
		previous_segv.sa_sigaction(sig, info, ctx);
		return;
	}
	if (previous_segv.sa_handler != SIG_DFL && previous_segv.sa_handler != SIG_IGN) {
		previous_segv.sa_handler(sig);
		return;
	}
	signal(SIGSEGV, SIG_DFL);
}

void install_handler()
{
	static std::once_flag once;
	std::call_once(once, [] {
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_sigaction = on_segv;
		sa.sa_flags = SA_SIGINFO;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGSEGV, &sa, &previous_segv);
	});
}

// The range is known before its pages close, so any fault on them finds
// it. The mprotect runs outside the lock: nothing else changes the range's
// protection until it is in the quarantine, where only the fault handler
// and guarded_bytes_are look at it.
void protect(void *mem, size_t len, const std::string &what)
{
	install_handler();
	auto &g = guards();
	{
		std::lock_guard<emu::book_lock> l(g.lock);
		g.ranges[(uintptr_t)mem] = {len, what, false};
	}
	mprotect(mem, len, PROT_NONE);
}

// Opened before it is forgotten, so a fault meanwhile still finds the
// range; the range has left the quarantine, so no guarded_bytes_are can
// close it again behind us.
void unprotect(void *mem, size_t len)
{
	mprotect(mem, len, PROT_READ | PROT_WRITE);
	auto &g = guards();
	std::lock_guard<emu::book_lock> l(g.lock);
	g.ranges.erase((uintptr_t)mem);
}
#endif

constexpr size_t kArenaBytes = emu::kHighmemArenaBytes;

struct highmem_state {
	emu::book_lock lock;
	unsigned char *arena_next = nullptr;
	size_t arena_left = 0;
	std::map<size_t, std::vector<void *>> free_blocks;	// by length
};

[[maybe_unused]] highmem_state &highmem()
{
	emu::quiet_scope quiet;  // the first call's guard orders nothing
	static auto *s = new highmem_state;
	return *s;
}

}  // namespace

namespace mm {

#if GUARD_PROTECT
void guard_install_handler() { install_handler(); }
#endif

void guard_freed(void *mem, size_t len, bool whole_pages, const std::string &what)
{
#if GUARD_ASAN
	(void)whole_pages;
	(void)what;
	ASAN_POISON_MEMORY_REGION(mem, len);
#elif GUARD_PROTECT
	if (whole_pages)
		protect(mem, len, what);
#else
	(void)mem, (void)len, (void)whole_pages, (void)what;
#endif
}

void unguard_freed(void *mem, size_t len, bool whole_pages)
{
#if GUARD_ASAN
	(void)whole_pages;
	ASAN_UNPOISON_MEMORY_REGION(mem, len);
#elif GUARD_PROTECT
	if (whole_pages)
		unprotect(mem, len);
#else
	(void)mem, (void)len, (void)whole_pages;
#endif
}

// The red zones are the builds' own where AddressSanitizer's are not: in
// its build the host block is the object alone, so the sanitizer's red
// zones around it catch an overrun at the access itself.

// Reads past the guard: the sanitizer is told to look away and protected
// pages are opened for reading meanwhile.
__attribute__((no_sanitize("address"))) bool guarded_bytes_are(const void *addr, size_t len, unsigned char value)
{
	auto *p = static_cast<const volatile unsigned char *>(addr);
#if GUARD_PROTECT
	auto &g = guards();
	std::lock_guard<emu::book_lock> l(g.lock);
	auto it = range_holding(g, (uintptr_t)addr);
	bool closed = it != g.ranges.end() && !it->second.opened;
	if (closed)
		mprotect((void *)it->first, it->second.len, PROT_READ);
#endif
	bool all = true;
	for (size_t i = 0; i < len && all; i++)
		all = p[i] == value;
#if GUARD_PROTECT
	if (closed)
		mprotect((void *)it->first, it->second.len, PROT_NONE);
#endif
	return all;
}

size_t first_not(const void *addr, size_t len, unsigned char value)
{
	auto *p = static_cast<const unsigned char *>(addr);
	// Compared whole first: freed pages come by the hundred thousand, nearly
	// all untouched, and a sanitizer build checks every byte a loop reads.
	if (!len || (p[0] == value && !memcmp(p, p + 1, len - 1)))
		return len;
	size_t i = 0;
	while (p[i] == value)
		i++;
	return i;
}

// High memory is shared anonymous memory where kmap addresses are made,
// so a kmap address is a mapping of its own, as on i386. It is carved from
// large arenas, since the host allows a process only so many mappings;
// freed blocks are kept for blocks of the same size.
void *highmem_alloc(size_t len)
{
#if GUARD_ASAN || GUARD_PROTECT
	auto &h = highmem();
	std::lock_guard<emu::book_lock> l(h.lock);
	auto &free_list = h.free_blocks[len];
	if (!free_list.empty()) {
		void *p = free_list.back();
		free_list.pop_back();
		return p;
	}
	if (h.arena_left < len) {
		size_t arena = len > kArenaBytes ? len : kArenaBytes;
		void *p = mmap(nullptr, arena, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			host_out_of_memory("high memory", arena);
		h.arena_next = static_cast<unsigned char *>(p);
		h.arena_left = arena;
	}
	void *p = h.arena_next;
	h.arena_next += len;
	h.arena_left -= len;
	return p;
#else
	return host_alloc(len, PAGE_SIZE);
#endif
}

void highmem_free(void *mem, size_t len)
{
#if GUARD_ASAN || GUARD_PROTECT
	auto &h = highmem();
	std::lock_guard<emu::book_lock> l(h.lock);
	h.free_blocks[len].push_back(mem);
#else
	(void)len;
	host_free(mem, nullptr);
#endif
}

}  // namespace mm

