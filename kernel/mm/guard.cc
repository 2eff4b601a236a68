// Making freed memory and torn-down kmap addresses untouchable, so a use
// after free shows where it happens instead of only as changed poison.
//
// What each build catches:
// - AddressSanitizer build: every freed block held back (kmalloc, cache
//   objects, vmalloc areas, pages) and every torn-down kmap address is
//   poisoned; any read or write of it stops the test with ASan's
//   "use-after-poison" report.
// - Builds without a sanitizer (the i386 builds): freed vmalloc areas and
//   pages are whole pages, so they are mprotect'ed while held back, as is a
//   high memory page's kmap address once kunmap tore it down; so are
//   kmalloc blocks and cache objects of a page or more, which get whole
//   pages of their own in these builds. A read or write faults; the fault
//   is reported as a kernel bug naming the memory, and the page is opened
//   again so the test runs on. Smaller kmalloc blocks and cache objects
//   share pages with live ones: a write to them shows only as changed
//   poison when they leave the quarantine (never for objects of a cache
//   with a constructor, which are not poisoned), and a read of them is not
//   caught at all.
// - ThreadSanitizer build: only the poison check (writes to any freed
//   memory, when it leaves the quarantine); reads and kmap addresses are
//   not checked.
// Memory that has left the quarantine is the host's again: touching it is
// caught only by AddressSanitizer's own checks.
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mm/internal.h"

#include "emu/emu.h"
#include "linux/mm.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define GUARD_ASAN 1
#define GUARD_PROTECT 0
#elif defined(__SANITIZE_THREAD__)
#define GUARD_ASAN 0
#define GUARD_PROTECT 0
#else
#define GUARD_ASAN 0
#define GUARD_PROTECT 1
#endif

namespace {

// A protected range and what it was, for the fault report.
struct guarded {
	size_t len;
	std::string what;	// "vmalloc(8192)", "the kmap address of page 0x..."
	bool freed;		// freed memory, not a kmap address
	bool opened;		// a fault opened it again
};

struct guard_state {
	std::mutex lock;
	std::map<uintptr_t, guarded> ranges;
};

[[maybe_unused]] guard_state &guards()
{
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
// A fault on a protected range is a use after free (or after kunmap):
// reported, and the range opened so the faulting access completes. The
// fault is synchronous, in code touching the range, never in the code
// below, so taking the guard and log locks here cannot deadlock.
void on_segv(int sig, siginfo_t *info, void *ctx)
{
	auto addr = (uintptr_t)info->si_addr;
	auto &g = guards();
	std::string what;
	bool freed = false;
	size_t offset = 0;
	bool ours = false;
	{
		std::lock_guard<std::mutex> l(g.lock);
		auto it = range_holding(g, addr);
		if (it != g.ranges.end()) {
			ours = true;
			if (!it->second.opened) {
				it->second.opened = true;
				mprotect((void *)it->first, it->second.len, PROT_READ | PROT_WRITE);
				what = it->second.what;
				freed = it->second.freed;
				offset = addr - it->first;
			}
		}
	}
	if (ours) {
		if (what.empty())
			return;	 // another task's fault opened it already
		auto *uc = static_cast<ucontext_t *>(ctx);
		const char *access = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? "write" : "read";
		if (freed)
			emu::report_bug("use after free: %s of %s at %p, offset %zu, after its free", access,
					what.c_str(), (void *)addr, offset);
		else
			emu::report_bug("kmap address used after kunmap: %s of %s at %p", access, what.c_str(),
					(void *)addr);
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

void protect(void *mem, size_t len, const std::string &what, bool freed)
{
	install_handler();
	auto &g = guards();
	std::lock_guard<std::mutex> l(g.lock);
	g.ranges[(uintptr_t)mem] = {len, what, freed, false};
	mprotect(mem, len, PROT_NONE);
}

void unprotect(void *mem)
{
	auto &g = guards();
	std::lock_guard<std::mutex> l(g.lock);
	auto it = g.ranges.find((uintptr_t)mem);
	if (it == g.ranges.end())
		return;
	mprotect(mem, it->second.len, PROT_READ | PROT_WRITE);
	g.ranges.erase(it);
}
#endif

// Torn-down kmap addresses kept reserved, so a stale one faults instead of
// reaching another page's new mapping; the oldest are unmapped beyond this.
constexpr size_t kStaleWindows = 1024;

struct window_state {
	std::mutex lock;
	std::map<const struct page *, void *> live;	// a kmap'ed high memory page's address
	std::deque<void *> stale;
};

window_state &windows()
{
	static auto *s = new window_state;
	return *s;
}

constexpr size_t kArenaBytes = 64u << 20;

struct highmem_state {
	std::mutex lock;
	unsigned char *arena_next = nullptr;
	size_t arena_left = 0;
	std::map<size_t, std::vector<void *>> free_blocks;	// by length
};

[[maybe_unused]] highmem_state &highmem()
{
	static auto *s = new highmem_state;
	return *s;
}

}  // namespace

namespace mm {

void guard_freed(void *mem, size_t len, bool whole_pages, const std::string &what)
{
#if GUARD_ASAN
	(void)whole_pages;
	(void)what;
	ASAN_POISON_MEMORY_REGION(mem, len);
#elif GUARD_PROTECT
	if (whole_pages)
		protect(mem, len, what, true);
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
	(void)len;
	if (whole_pages)
		unprotect(mem);
#else
	(void)mem, (void)len, (void)whole_pages;
#endif
}

bool guard_whole_pages(size_t size)
{
#if GUARD_PROTECT
	return size >= PAGE_SIZE;
#else
	(void)size;
	return false;
#endif
}

size_t guard_length(size_t size) { return guard_whole_pages(size) ? PAGE_ALIGN(size) : size; }

size_t guard_align(size_t size, size_t align) { return guard_whole_pages(size) ? PAGE_SIZE : align; }

// Reads past the guard: the sanitizer is told to look away and protected
// pages are opened for reading meanwhile.
__attribute__((no_sanitize("address"))) bool guarded_bytes_are(const void *addr, size_t len, unsigned char value)
{
	auto *p = static_cast<const volatile unsigned char *>(addr);
#if GUARD_PROTECT
	auto &g = guards();
	std::lock_guard<std::mutex> l(g.lock);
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

// High memory is shared anonymous memory where kmap addresses are made,
// so a kmap address is a mapping of its own, as on i386. It is carved from
// large arenas, since the host allows a process only so many mappings;
// freed blocks are kept for blocks of the same size.
void *highmem_alloc(size_t len)
{
#if GUARD_ASAN || GUARD_PROTECT
	auto &h = highmem();
	std::lock_guard<std::mutex> l(h.lock);
	auto &free_list = h.free_blocks[len];
	if (!free_list.empty()) {
		void *p = free_list.back();
		free_list.pop_back();
		return p;
	}
	if (h.arena_left < len) {
		size_t arena = len > kArenaBytes ? len : kArenaBytes;
		void *p = mmap(nullptr, arena, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED) {
			static const char msg[] = "korvel kernel: the host is out of memory\n";
			fwrite(msg, 1, sizeof(msg) - 1, stderr);
			abort();
		}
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
	std::lock_guard<std::mutex> l(h.lock);
	h.free_blocks[len].push_back(mem);
#else
	(void)len;
	host_free(mem, nullptr);
#endif
}

void *kmap_window(struct page *page)
{
	auto &w = windows();
	std::lock_guard<std::mutex> l(w.lock);
	__atomic_fetch_add(&page->kmapped, 1, __ATOMIC_SEQ_CST);
#if GUARD_ASAN || GUARD_PROTECT
	auto it = w.live.find(page);
	if (it != w.live.end())
		return it->second;
	void *addr = mremap(page->mem, 0, PAGE_SIZE, MREMAP_MAYMOVE);
	if (addr == MAP_FAILED) {
		static const char msg[] = "korvel kernel: no address left for kmap\n";
		fwrite(msg, 1, sizeof(msg) - 1, stderr);
		abort();
	}
	w.live[page] = addr;
	return addr;
#else
	return page->mem;
#endif
}

void *kmap_window_of(const struct page *page)
{
	auto &w = windows();
	std::lock_guard<std::mutex> l(w.lock);
#if GUARD_ASAN || GUARD_PROTECT
	auto it = w.live.find(page);
	return it == w.live.end() ? nullptr : it->second;
#else
	return __atomic_load_n(&page->kmapped, __ATOMIC_SEQ_CST) ? page->mem : nullptr;
#endif
}

bool kmap_window_put(struct page *page)
{
	auto &w = windows();
	std::lock_guard<std::mutex> l(w.lock);
	if (__atomic_load_n(&page->kmapped, __ATOMIC_SEQ_CST) <= 0)
		return false;
	if (__atomic_sub_fetch(&page->kmapped, 1, __ATOMIC_SEQ_CST) > 0)
		return true;
#if GUARD_ASAN || GUARD_PROTECT
	auto it = w.live.find(page);
	if (it == w.live.end())
		return true;
	void *addr = it->second;
	w.live.erase(it);
#if GUARD_ASAN
	ASAN_POISON_MEMORY_REGION(addr, PAGE_SIZE);
#else
	char what[64];
	snprintf(what, sizeof(what), "the kmap address of page %p", (void *)page);
	protect(addr, PAGE_SIZE, what, false);
#endif
	w.stale.push_back(addr);
	if (w.stale.size() > kStaleWindows) {
		void *old = w.stale.front();
		w.stale.pop_front();
#if GUARD_ASAN
		ASAN_UNPOISON_MEMORY_REGION(old, PAGE_SIZE);
#else
		unprotect(old);
#endif
		munmap(old, PAGE_SIZE);
	}
#endif
	return true;
}

}  // namespace mm
