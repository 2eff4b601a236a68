// The emulated machine's memory as its host process sees it: the zones'
// sizes and the variables that set them, and what the kernel's memory
// costs the host. Header-only and host-side, so the main job plans its
// process from the kernel's own figures before (or without) linking it.
#ifndef EMU_MACHINE_H
#define EMU_MACHINE_H
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

// What the build can guard memory with: AddressSanitizer's poison, host
// page protection (the builds without a sanitizer), or neither (the
// ThreadSanitizer build, which sees only changed poison).
#if defined(__SANITIZE_ADDRESS__)
#define GUARD_ASAN 1
#define GUARD_PROTECT 0
#elif defined(__SANITIZE_THREAD__)
#define GUARD_ASAN 0
#define GUARD_PROTECT 0
#else
#define GUARD_ASAN 0
#define GUARD_PROTECT 1
#endif

namespace emu {

inline constexpr size_t kMiB = size_t(1) << 20;
inline constexpr size_t kPageBytes = 4096;

// The zones' sizes. The i386 kernel maps 896 MiB of low memory, of which
// its image, page array and the system's own caches leave the module 768;
// high memory is 512 MiB, so a 32-bit process holds it beside the test
// world. Native builds (the sanitizer builds) have no limit of their own.
#ifdef __i386__
inline constexpr size_t kLowmemDefault = 768 * kMiB;
inline constexpr size_t kHighmemDefault = 512 * kMiB;
#else
inline constexpr size_t kLowmemDefault = ~size_t(0);
inline constexpr size_t kHighmemDefault = ~size_t(0);
#endif

// A 32-bit process has 4 GiB of addresses for everything: a task's host
// stack takes 1 MiB of them there (a kernel stack is 8 KiB) rather than
// the host's default of 8 MiB. The 64-bit builds keep the host's default
// (0 here), which their sanitizers' larger frames need.
#ifdef __i386__
inline constexpr size_t kTaskStackBytes = kMiB;
#else
inline constexpr size_t kTaskStackBytes = 0;
#endif

// A zone size the environment sets, in MiB, read once as the kernel boots.
struct memory_variable {
	const char *name;
	const char *zone;	// "low memory"
	size_t min_mb, max_mb;
	size_t fallback;	// bytes, when unset or invalid
};
inline constexpr memory_variable kLowmemVariable = {"KORVEL_LOWMEM_MB", "low memory", 1, 768, kLowmemDefault};
inline constexpr memory_variable kHighmemVariable = {"KORVEL_HIGHMEM_MB", "high memory", 0, 512, kHighmemDefault};

struct memory_setting {
	enum { unset, valid, invalid } state;
	size_t bytes;		// what the zone gets: the value, or the fallback
	std::string problem;	// for an invalid value: one line saying why
};

// The setting of text, the variable's value or null. Digits only: an
// empty value, a sign, a unit or a number out of range is invalid.
inline memory_setting read_memory_variable(const memory_variable &v, const char *text)
{
	if (!text)
		return {memory_setting::unset, v.fallback, ""};
	bool digits = *text != 0;
	unsigned long long mb = 0;
	for (const char *c = text; *c && digits; c++) {
		digits = *c >= '0' && *c <= '9';
		if (digits && mb <= v.max_mb)
			mb = mb * 10 + unsigned(*c - '0');
	}
	if (digits && mb >= v.min_mb && mb <= v.max_mb)
		return {memory_setting::valid, size_t(mb) * kMiB, ""};
	return {memory_setting::invalid, v.fallback,
		std::string(v.name) + "='" + text + "' is not a whole number of MiB in " + std::to_string(v.min_mb) +
			".." + std::to_string(v.max_mb)};
}

inline memory_setting read_memory_variable(const memory_variable &v) { return read_memory_variable(v, std::getenv(v.name)); }

// High memory comes from the host in arenas of this size, mapped whole.
inline constexpr size_t kHighmemArenaBytes = 64 * kMiB;

// A kmalloc block or cache object lies in a host block of its own between
// two red zones: the front zone up to the object, the rear zone from its
// end (to the end of its pages, for whole pages). Objects are aligned to
// kRedZoneMinAlign at least; those of a SLAB_HWCACHE_ALIGN cache start on
// a cache line.
inline constexpr size_t kRedZoneBytes = 8;
inline constexpr size_t kRedZoneMinAlign = 8;
inline constexpr size_t kCacheLineBytes = 64;

// Where the build guards whole pages, an object of a page or more gets
// pages of its own, guarded as whole pages once freed.
constexpr bool guard_whole_pages(size_t size) { return GUARD_PROTECT && size >= kPageBytes; }

struct object_layout {
	size_t front;		// from the host block's start to the object
	size_t total;		// the host block's length
	size_t align;		// the host block's alignment
	size_t guarded;		// from the object on: what is poisoned and guarded once freed
	bool whole_pages;
};

constexpr object_layout layout_of(size_t size, size_t align)
{
	object_layout l{};
	l.whole_pages = guard_whole_pages(size);
	l.align = align > kRedZoneMinAlign ? align : kRedZoneMinAlign;
	if (l.whole_pages && l.align < kPageBytes)
		l.align = kPageBytes;
	// AddressSanitizer's own red zones stand in for the kernel's there.
	size_t zone = GUARD_ASAN ? 0 : kRedZoneBytes;
	// The front zone fills the alignment unit before the object, so the
	// object keeps the alignment asked for.
	l.front = zone ? (zone + l.align - 1) / l.align * l.align : 0;
	size_t body = l.whole_pages ? (size + zone + kPageBytes - 1) / kPageBytes * kPageBytes : size + zone;
	l.total = l.front + body;
	l.guarded = l.whole_pages ? body : size;
	return l;
}

// The kernel's record of one live allocation in its ledger, at most: a
// tree node holding its address and owner (kernel/mm/ledger.cc checks
// it). Where the machine has a host memory pool, the pool holds it.
inline constexpr size_t kLedgerRecordBytes = 10 * sizeof(void *) + 32;

// Where the main job sizes it, low memory lives in one host mapping made
// when the machine is sized, as a real machine's lives in its RAM: the
// host memory pool. Its spans are either cut into blocks of one size
// class or joined into runs for a larger block, so what a block takes of
// it is a figure of its size alone, and a block the pool cannot give
// fails as a zone that ran out.
inline constexpr size_t kPoolSpanBytes = 64 << 10;
// Blocks up to this size come from spans cut into blocks of one class.
inline constexpr size_t kPoolSmallMax = 16 << 10;

// The class of a block of this size and alignment (a power of two):
// 16-byte steps up to 512 bytes, 64-byte steps up to a page, whole pages
// up to kPoolSmallMax; a larger block takes whole spans. A class is a
// multiple of the alignment asked, so blocks cut from a span keep it.
inline constexpr size_t kPoolFineMax = 512;
constexpr size_t pool_class_bytes(size_t size, size_t align)
{
	size_t s = (size + align - 1) / align * align;
	if (s <= kPoolFineMax)
		return (s + 15) / 16 * 16;
	if (s <= kPageBytes)
		return (s + 63) / 64 * 64;
	if (s <= kPoolSmallMax)
		return (s + kPageBytes - 1) / kPageBytes * kPageBytes;
	return (s + kPoolSpanBytes - 1) / kPoolSpanBytes * kPoolSpanBytes;
}

// What one block takes of the pool, its span's unusable tail shared
// among the span's blocks.
constexpr size_t pool_bytes_of_block(size_t size, size_t align)
{
	size_t c = pool_class_bytes(size, align);
	return c > kPoolSmallMax ? c : (kPoolSpanBytes + kPoolSpanBytes / c - 1) / (kPoolSpanBytes / c);
}

// What a kmalloc block or cache object takes of the pool: its host block,
// red zones and guard pages included.
constexpr size_t pool_bytes_of_object(size_t size, size_t align)
{
	object_layout l = layout_of(size, align);
	return pool_bytes_of_block(l.total, l.align);
}

}  // namespace emu
#endif
