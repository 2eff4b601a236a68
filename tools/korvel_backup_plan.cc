#include "tools/korvel_backup_plan.h"

#include "emu/ledger.h"
#include "emu/machine.h"
#include "tools/korvel_backup_driver.h"

#include <sys/resource.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

namespace korvel_backup {
namespace {

constexpr uint64_t MiB = 1 << 20;

// Of the 4 GiB of a 32-bit process on a 64-bit host, what the agent plans
// for: the rest is its code, the libraries, the main stack and the
// allocator's slack.
constexpr uint64_t kBudget = 3584 * MiB;
// Under an address-space limit, what the process holds beside the plan:
// its code and libraries (7 MiB as the agent starts), the driver's module,
// the main thread's stack and slack. A figure, not the process's own size,
// so the option checker, a smaller program, plans the agent's budget.
constexpr uint64_t kProcessBase = 72 * MiB;
// Each kernel task runs on the host stack the kernel gives it, with a
// guard page; the host allocator keeps a cache of freed blocks for each
// thread, and each of its arenas reserves a heap ahead of what it holds.
constexpr uint64_t kTaskStack = emu::kTaskStackBytes + emu::kPageBytes;
constexpr uint64_t kThreadCache = 256 << 10;
constexpr uint64_t kArenaHeap = 2 * MiB;
// A write in flight takes a bio and the driver's record of it from low
// memory (charged as asked), besides its page.
constexpr uint64_t kWriteLow = 256;
// High memory the plan gives at least when it chooses some.
constexpr uint64_t kLeastHigh = 64 * MiB;
// Where the search for what the machine needs gives up: far past what a
// 32-bit process could ever leave it.
constexpr uint64_t kMostNeedMiB = 16384;

// What an address-space limit (ulimit -v) leaves, or kBudget.
uint64_t read_address_budget()
{
	struct rlimit r;
	if (getrlimit(RLIMIT_AS, &r) || r.rlim_cur == RLIM_INFINITY)
		return kBudget;
	return r.rlim_cur > kProcessBase ? std::min<uint64_t>(kBudget, r.rlim_cur - kProcessBase) : 0;
}

// Read once, before the world takes any of the process.
uint64_t address_budget()
{
	static const uint64_t budget = read_address_budget();
	return budget;
}

// Low memory a saved block takes: its data and its entry, both from
// caches aligned to a cache line; and what they cost the host.
uint64_t saved_block_low(const options &o) { return o.block_size + korvel_cache_entry_bytes(o.block_size); }
uint64_t saved_block_host(const options &o) { return saved_block_host_bytes(o.block_size); }

// High memory is mapped in whole arenas.
uint64_t high_cost(uint64_t high)
{
	return (high + emu::kHighmemArenaBytes - 1) / emu::kHighmemArenaBytes * emu::kHighmemArenaBytes;
}

// Low memory is costed as saved blocks, the costliest objects per byte
// charged that it holds in bulk.
uint64_t low_cost(const options &o, uint64_t low)
{
	return (low + saved_block_low(o) - 1) / saved_block_low(o) * saved_block_host(o);
}

// What the quarantine's freed memory holds of the pool while the cache is
// at its cap: its freed lengths, and what a small block takes beside its
// own. By then each save has freed the page it read the old content into,
// so the saved blocks a closed backup freed, whose front pages would take
// more, have left it.
uint64_t quarantine_pool()
{
	const uint64_t entries = emu::kQuarantineEntries + emu::kQuarantineSlots * emu::kQuarantineBatchEntries;
	return emu::kQuarantineBytes + emu::kQuarantineCpuBytes + entries * 128;
}

// The kernel's record of a live page outside the pool: its block, its
// struct page and two map entries, with the host allocator's headers.
constexpr uint64_t kPageRecord = 256;

// Pages live at once at most: the file system's dirty pages and its
// write-back, the driver's block maps, read windows and saves.
uint64_t live_pages(const options &o)
{
	const uint64_t fs_blocks = (o.disk_mb - 1) * MiB / o.block_size;
	return 2 * dirty_limit_blocks(o) + 3 * (fs_blocks / 8 / emu::kPageBytes + 1) + 1024 + o.raw_writers;
}

// Spans the pool's classes hold partly used, beside the writes' own room.
constexpr uint64_t kPoolSlack = 2 * MiB;

// Low memory the writes in flight take at most, when high memory holds
// high bytes: each writer's write, the file system's write-back burst and
// the driver's save of an old content each hold a bio and a record; raw
// writes and the save hold a low page; the file-system writes hold pages
// of high memory, and what high memory cannot hold of those and of the
// driver's block maps comes from low memory.
uint64_t writes_low(const options &o, uint64_t high)
{
	const uint64_t fs_blocks = (o.disk_mb - 1) * MiB / o.block_size;
	const uint64_t burst = o.writers ? std::min(dirty_limit_blocks(o), fs_blocks) : 0;
	const uint64_t writes = o.writers + o.raw_writers + burst + 1;
	const uint64_t maps = 3 * ((fs_blocks / 8 + emu::kPageBytes - 1) / emu::kPageBytes * emu::kPageBytes);
	const uint64_t high_need = (o.writers + burst) * emu::kPageBytes + maps;
	return writes * kWriteLow + (o.raw_writers + 1) * emu::kPageBytes + (high_need > high ? high_need - high : 0);
}

// The driver's tables, read windows and the kernel's own objects: low
// memory keeps a sixteenth of itself for them beside a base, while the
// host backs the base and a sixteenth of the cache it can hold, what they
// can really grow to.
constexpr uint64_t kOthersBase = 4 * MiB;
uint64_t others_low(uint64_t low) { return kOthersBase + (low == SIZE_MAX ? 0 : low / 16); }

// What one block of the cache costs the host, its share of the tables
// included.
uint64_t cache_block_cost(const options &o) { return saved_block_host(o) + saved_block_host(o) / 16; }

// The cache the world must hold at least, in blocks: one, so that a
// larger --cache-blocks is always a change that helps.
constexpr uint64_t kLeastCache = 1;

// Blocks of the cache a low memory of low bytes holds beside the rest.
uint64_t cache_in(const memory_plan &p, uint64_t low)
{
	const uint64_t kept = p.writes_low + others_low(low);
	return low == SIZE_MAX ? UINT64_MAX : low > kept ? (low - kept) / p.entry_bytes : 0;
}

// Sizes the machine beside high bytes of high memory: what the process
// backs of the cache, and the least low memory that holds all of it, in
// whole MiB (the machine's most at most), which is low memory unless the
// variable sets it; then the cache's caps and whether the world fits.
void size_machine(const options &o, memory_plan &p, uint64_t high)
{
	if (!p.high_set)
		p.high = high;
	p.writes_low = writes_low(o, p.high);
	const uint64_t least = kLeastCache;
	p.cache_backed = UINT64_MAX;
	p.fits = true;
	if (p.applies) {
		// The writes in flight are the kernel's bios and pages, which may
		// take the reserve, and the driver's records and save pages, which
		// may not: their room is counted once in each part.
		p.pool_reserve = low_cost(o, p.writes_low) + kPoolSlack;
		p.kept_cost = high_cost(p.high) + p.pool_reserve + low_cost(o, p.writes_low + kOthersBase) +
			      quarantine_pool();
		const uint64_t per_block = cache_block_cost(o);
		p.cache_backed = p.usable > p.kept_cost ? (p.usable - p.kept_cost) / per_block : 0;
		p.fits = p.usable >= p.kept_cost + least * per_block;
		const uint64_t most = emu::kLowmemVariable.max_mb * MiB;
		uint64_t mb = 1;
		while (mb * MiB < most && cache_in(p, mb * MiB) < p.cache_backed)
			mb++;
		p.low_most = mb * MiB;
		if (!p.low_set)
			p.low = p.low_most;
	}
	p.others_low = others_low(p.low);
	p.cache_in_low = cache_in(p, p.low);
	p.fits = p.fits && (p.low == SIZE_MAX || p.low >= p.writes_low + p.others_low + least * p.entry_bytes);
	p.cache_fits = std::min(p.cache_in_low, p.cache_backed);
	p.cache_blocks = std::min(o.cache_blocks, p.cache_fits);
	// The pool holds what the machine keeps and the cache as the machine
	// caps it; a smaller --cache-blocks still leaves the rest to the
	// driver's tables and windows.
	if (p.applies)
		p.pool = p.kept_cost - high_cost(p.high) + std::min(p.cache_fits, p.cache_backed) * cache_block_cost(o);
	// Low memory the plan chose is what the process backs, unless it is
	// at the machine's most.
	p.process_bound = p.applies && (p.low_set ? p.cache_backed < p.cache_in_low : p.low < emu::kLowmemDefault);
}

// A change that fits: what to set, and what the plan says of it.
struct change {
	std::string set;	// "KORVEL_LOWMEM_MB=5", "--disk-mb 40 or less"
	std::string note;	// ", the least that does", or ""
};

// "--disk-mb 40 or less fits"; a further change reads "; so does ...".
std::string fix_text(const std::vector<change> &fixes)
{
	std::string text;
	for (size_t i = 0; i < fixes.size(); i++)
		text += (i == 0 ? fixes[i].set + " fits" : "; so does " + fixes[i].set) + fixes[i].note;
	return text;
}

// The value of a zone's variable nearest to from, stepping by step (1 or
// -1) up to last, with which the plan fits; UINT64_MAX for none.
uint64_t zone_that_fits(const options &o, zone_setting z, bool low, int64_t from, int64_t last, int step)
{
	for (int64_t mb = from; step > 0 ? mb <= last : mb >= last; mb += step) {
		(low ? z.low : z.high) = uint64_t(mb) * MiB;
		if (plan_memory(o, z).fits)
			return uint64_t(mb);
	}
	return UINT64_MAX;
}

// The changes that fit when the process cannot hold the machine: high
// memory set to a value that fits, or a smaller disk. (What the process
// holds of low memory follows the cache, not the zone's size.)
std::vector<change> process_fixes(const options &o, const zone_setting &z)
{
	std::vector<change> fixes;
	if (z.high_set) {
		uint64_t mb = zone_that_fits(o, z, false, int64_t(z.high / MiB) - 1, 0, -1);
		if (mb != UINT64_MAX)
			fixes.push_back({"KORVEL_HIGHMEM_MB=" + std::to_string(mb), ", the most that does"});
	}
	options smaller = o;
	do
		smaller.disk_mb--;
	while (smaller.disk_mb >= least_disk_mb && !plan_memory(smaller, z).fits);
	if (smaller.disk_mb >= least_disk_mb)
		fixes.push_back({"--disk-mb " + std::to_string(smaller.disk_mb) + " or less", ""});
	return fixes;
}

// The variables that set the machine, as the user wrote them.
std::string zone_variables(const zone_setting &z)
{
	std::string text;
	if (z.low_set)
		text = "KORVEL_LOWMEM_MB=" + std::to_string(z.low / MiB);
	if (z.high_set)
		text += (text.empty() ? "" : " and ") + std::string("KORVEL_HIGHMEM_MB=") + std::to_string(z.high / MiB);
	return text;
}

}  // namespace

uint64_t saved_block_host_bytes(uint64_t block_size)
{
	const uint64_t record = emu::pool_bytes_of_block(emu::kLedgerRecordBytes, sizeof(void *));
	return emu::pool_bytes_of_object(block_size, emu::kCacheLineBytes) +
	       emu::pool_bytes_of_object(korvel_cache_entry_bytes(block_size), emu::kCacheLineBytes) + 2 * record;
}

// 16 MiB of page-cache pages: the write-back sends a page for each block,
// whatever the block size.
uint64_t dirty_limit_blocks(const options &) { return 16 * MiB / emu::kPageBytes; }

zone_setting zones_from_environment()
{
	zone_setting z;
	const emu::memory_setting low = emu::read_memory_variable(emu::kLowmemVariable);
	const emu::memory_setting high = emu::read_memory_variable(emu::kHighmemVariable);
	z.low_set = low.state == emu::memory_setting::valid;
	z.high_set = high.state == emu::memory_setting::valid;
	z.low = low.bytes;
	z.high = high.bytes;
	return z;
}

namespace {

// The plan within a budget of the process's bytes.
memory_plan plan_within(const options &o, const zone_setting &z, uint64_t budget)
{
	memory_plan p = {};
	p.applies = sizeof(void *) == 4;
	p.low_set = z.low_set;
	p.high_set = z.high_set;
	p.low = z.low_set ? z.low : emu::kLowmemDefault;
	p.high = z.high_set ? z.high : emu::kHighmemDefault;
	p.low_most = emu::kLowmemVariable.max_mb * MiB;
	p.entry_bytes = saved_block_low(o);
	if (!p.applies) {
		size_machine(o, p, p.high);
		return p;
	}
	const uint64_t disk = o.disk_mb * MiB;
	p.budget = budget;
	// The disk keeps 4 KiB chunks with a stamp per sector beside each; a
	// dirty block is a map node with its copy; the images are files,
	// written and compared through buffers of a few MiB.
	p.world = disk + disk / 32 + dirty_limit_blocks(o) * (o.block_size + 64) + 8 * MiB;
	// Each writer, the flusher, the disk's two completion contexts, the
	// worker, the agent; the job's reporter, on a stack of its own size; and
	// the host allocator's arenas.
	const uint64_t threads = o.writers + o.raw_writers + 5;
	p.tasks = threads * (kTaskStack + kThreadCache) + reporter_stack_bytes + emu::kPageBytes + kThreadCache +
		  host_arenas * kArenaHeap;
	// The kernel's records the pool does not hold: a live page's frame and
	// map entries, the quarantine's list, the caches.
	p.fixed = 8 * MiB + live_pages(o) * kPageRecord;
	const uint64_t used = p.world + p.tasks + p.fixed;
	p.machine = p.budget > used ? p.budget - used : 0;
	// An eighth stays with the host's allocator, for what the world
	// frees in one thread's arena that another cannot take.
	p.usable = p.machine / 8 * 7;
	size_machine(o, p, std::clamp<uint64_t>(p.usable / 8, kLeastHigh, emu::kHighmemDefault));
	// An arena of high memory the process cannot spare: its pages come
	// from low memory instead, as they do once high memory is full.
	if (!p.fits && !p.high_set)
		size_machine(o, p, 0);
	return p;
}

}  // namespace

memory_plan plan_memory(const options &o, const zone_setting &z) { return plan_within(o, z, address_budget()); }

memory_plan plan_memory(const options &o) { return plan_memory(o, zones_from_environment()); }

std::string memory_refusal(const options &o)
{
	const zone_setting z = zones_from_environment();
	const memory_plan p = plan_memory(o, z);
	if (p.fits)
		return "";
	const uint64_t kept = p.writes_low + p.others_low;
	const uint64_t least = kLeastCache;
	char text[1024];
	// Low memory set too small for what it must hold beside the cache; when
	// no larger value fits, the process is what lacks room.
	if (p.low_set && p.low < kept + least * p.entry_bytes) {
		uint64_t mb = zone_that_fits(o, z, true, int64_t(p.low / MiB) + 1, int64_t(emu::kLowmemVariable.max_mb), 1);
		if (mb != UINT64_MAX) {
			// The figures are those of the plan that fits, rounded down, so
			// what they add up to as printed fits in the value named.
			zone_setting at = z;
			at.low = mb * MiB;
			const memory_plan q = plan_memory(o, at);
			auto tenths = [](uint64_t bytes) { return double(bytes * 10 / MiB) / 10; };
			std::snprintf(text, sizeof(text),
				      "KORVEL_LOWMEM_MB=%" PRIu64 " is too small for %" PRIu64 " writers: their writes in "
				      "flight need %.1f MiB of low memory, the driver's tables %.1f MiB beside them, and the "
				      "cache a block at least; KORVEL_LOWMEM_MB=%" PRIu64 " fits, the least that does",
				      p.low / MiB, o.writers + o.raw_writers, tenths(q.writes_low), tenths(q.others_low), mb);
			return text;
		}
	}
	// The process cannot hold the machine's least.
	std::vector<change> fixes = process_fixes(o, z);
	std::string fix = fix_text(fixes);
	const bool limited = p.budget < kBudget;
	if (fixes.empty())
		fix = std::string(z.low_set || z.high_set ? "no value of the variables and no disk fits"
							  : "no disk fits") +
		      (limited && o.writers + o.raw_writers ? ": raise the limit or use fewer writers"
		       : limited			    ? ": raise the limit"
							    : ": use fewer writers");
	const std::string set = zone_variables(z);
	// Rounded so the figures add up as printed: what the rest takes up,
	// what is left for the machine down.
	auto up = [](uint64_t bytes) { return (bytes + MiB - 1) / MiB; };
	const uint64_t taken = up(p.world) + up(p.tasks) + up(p.fixed);
	const uint64_t left = p.budget / MiB > taken ? p.budget / MiB - taken : 0;
	// What the machine needs: the least left for it under a budget the
	// plan accepts, with high memory's arena or without, as the plan
	// itself tries them. A low memory set too small fits no budget: then
	// it is what the machine needs with low memory the plan's to choose.
	zone_setting need_zones = z;
	if (p.low_set && p.low < kept + least * p.entry_bytes)
		need_zones.low_set = false;
	uint64_t needs = left + 1;
	while (needs < kMostNeedMiB && !plan_within(o, need_zones, (taken + needs) * MiB).fits)
		needs++;
	std::snprintf(text, sizeof(text),
		      "the emulated machine%s%s needs %" PRIu64 " MiB at least, %" PRIu64 " MiB are left for it: a disk "
		      "of %" PRIu64 " MiB with %" PRIu64 " writers takes %" PRIu64 " MiB of the agent's %" PRIu64
		      " MiB (a 32-bit process%s): the disk and its dirty blocks %" PRIu64 " MiB, the tasks' stacks and "
		      "allocator caches %" PRIu64 " MiB, the kernel's fixed memory %" PRIu64 " MiB; %s",
		      set.empty() ? "" : " as ", set.empty() ? "" : (set + " sets it").c_str(), needs, left, o.disk_mb,
		      o.writers + o.raw_writers, taken, p.budget / MiB, limited ? ", under its address-space limit" : "",
		      up(p.world), up(p.tasks), up(p.fixed), fix.c_str());
	return text;
}

}  // namespace korvel_backup
