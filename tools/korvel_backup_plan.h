// The main job's memory plan: how the agent's 32-bit process is shared
// between the test world and the emulated machine, and how large the
// copy-on-write cache may grow within them. The agent and the option
// checker of scripts/backup.sh plan with it from one budget, so what one
// accepts or names, the other runs.
#ifndef TOOLS_KORVEL_BACKUP_PLAN_H
#define TOOLS_KORVEL_BACKUP_PLAN_H
#include <cstdint>
#include <string>

#include "tools/korvel_backup_options.h"

namespace korvel_backup {

// The machine's zones as KORVEL_LOWMEM_MB and KORVEL_HIGHMEM_MB set them;
// a zone not set is the plan's to choose.
struct zone_setting {
	bool low_set = false, high_set = false;
	uint64_t low = 0, high = 0;	// bytes, when set
};
// The zones the environment sets (an invalid value counts as unset: the
// option checks refuse it first).
zone_setting zones_from_environment();

// One plan, whether the variables set the zones or the plan chooses them.
// The process must hold the test world, the tasks, the kernel's fixed
// memory and what the machine can really use: all of high memory, the low
// memory kept for the writes in flight and the driver's tables, and the
// cache as it is capped, by --cache-blocks, by what low memory holds beside
// the rest and by what the process can back. Low memory the plan chooses
// is the least that holds all the cache the process backs; high memory an
// eighth of what is left, or none when the process cannot spare an arena.
struct memory_plan {
	bool applies;		// a 32-bit agent; a 64-bit one has its host's room
	// Host bytes of the process:
	uint64_t budget;	// what the process may hold, its code and slack aside
	uint64_t world;		// the disk's store and stamps, the dirty data, image buffers
	uint64_t tasks;		// each thread's stack and what the host allocator keeps for it
	uint64_t fixed;		// the kernel's vmalloc'ed tables and its quarantine of freed memory
	uint64_t machine;	// left for the machine's low and high memory
	uint64_t usable;	// of that, what the host allocator's slack leaves
	uint64_t kept_cost;	// what high memory and what low memory holds beside the cache cost the host
	uint64_t pool;		// the host memory pool that holds low memory
	uint64_t pool_reserve;	// of that, what the kernel's own writes in flight may take and a module not
	// The machine, in its own bytes:
	bool low_set, high_set;
	uint64_t low, high;	// the zones' sizes (SIZE_MAX: no limit)
	uint64_t low_most;	// the least low memory that holds all the cache the process backs
	uint64_t writes_low;	// low memory kept for the writes in flight
	uint64_t others_low;	// low memory kept for the driver's tables and windows
	uint64_t entry_bytes;	// what one saved block takes of low memory
	// Blocks of the cache (UINT64_MAX: no limit):
	uint64_t cache_in_low;	// what low memory holds beside the rest
	uint64_t cache_backed;	// what the process backs beside the rest
	uint64_t cache_fits;	// the smaller of the two
	uint64_t cache_blocks;	// the limit the backups pass to the driver
	bool process_bound;	// the process, not the zone as set, caps the cache
	// Whether the world has room for the writes in flight, the driver's
	// tables and a cache of one block.
	bool fits;
};
memory_plan plan_memory(const options &o, const zone_setting &zones);
// The plan of these options and the variables in the environment.
memory_plan plan_memory(const options &o);
// Why these options and variables cannot run, naming what would fit; ""
// when they can.
std::string memory_refusal(const options &o);

// What one saved block of the copy-on-write cache takes of the host
// memory pool: its data and its entry, each a cache object with its red
// zones and guard pages, and the kernel's ledger record of each.
uint64_t saved_block_host_bytes(uint64_t block_size);
// Blocks of the file system that may be dirty at once in the main job.
uint64_t dirty_limit_blocks(const options &o);
// The stack of the job's reporting thread, which prints a line at a time.
inline constexpr uint64_t reporter_stack_bytes = 256 << 10;
// Arenas the host allocator keeps at most: the job sets it before any
// thread starts, so the plan can count them.
inline constexpr int host_arenas = 8;

}  // namespace korvel_backup
#endif
