// The main job's options: one table and one parser, for the agent and for
// scripts/backup.sh, which checks the options with it before it builds the
// agent, so the two never disagree about a value or a range.
#ifndef TOOLS_KORVEL_BACKUP_OPTIONS_H
#define TOOLS_KORVEL_BACKUP_OPTIONS_H
#include <cstdint>
#include <string>

namespace korvel_backup {

// Exit statuses; when several apply, the highest is given.
enum exit_status {
	exit_exact = 0,
	exit_not_exact = 1,
	exit_usage = 2,
	exit_backup_failed = 3,
	exit_world_failed = 4,
};

// The release scripts/backup.sh builds when none is named.
inline constexpr const char default_release[] = "2.6.30";

struct options {
	std::string release;	// the last --release given, or the default
	uint64_t disk_mb = 64;
	uint64_t block_size = 4096;
	uint64_t writers = 4;		// tasks writing through the file system
	uint64_t raw_writers = 1;	// tasks writing raw through the partition node
	uint64_t write_delay_us = 200;	// pause of each writer between writes
	uint64_t disk_delay_us = 50;	// the disk's service time per bio
	uint64_t cache_blocks = 1 << 16;
	uint64_t seed = 1;
};

// The agent's memory, planned before anything is made. It is a 32-bit
// process on i386: the disk, the tasks' stacks and the emulated machine's
// memory share its 4 GiB of addresses (the images of the partition are
// files), so what is left for the machine follows from the disk and the
// writers. The machine's low memory keeps room for the writes in flight
// and the driver's tables beside the copy-on-write cache, which is capped
// at what is left, so a heavy load meets the cache's cap first.
struct memory_plan {
	bool applies;		// a 32-bit agent; a 64-bit one has its host's room
	// Host bytes of the process:
	uint64_t budget;	// what the process may hold, its code and slack aside
	uint64_t world;		// the disk's store and stamps, the dirty data, image buffers
	uint64_t tasks;		// each thread's stack and what the host allocator keeps for it
	uint64_t fixed;		// the kernel's vmalloc'ed tables and its quarantine of freed memory
	uint64_t machine;	// left for the machine's low and high memory
	uint64_t machine_cost;	// what the zones below cost the host
	// The machine, in its own bytes:
	bool low_set, high_set;	// set by KORVEL_LOWMEM_MB / KORVEL_HIGHMEM_MB
	uint64_t low, high;	// the zones' sizes (SIZE_MAX: no limit)
	uint64_t low_most;	// the most low memory the process holds beside high
	uint64_t writes_low;	// low memory kept for the writes in flight
	uint64_t others_low;	// low memory kept for the driver's tables and windows
	uint64_t entry_bytes;	// what one saved block takes of low memory
	uint64_t cache_fits;	// blocks low memory holds beside the rest (UINT64_MAX: no limit)
	uint64_t cache_blocks;	// the limit the backups pass to the driver
};
// The plan of these options and the memory variables.
memory_plan plan_memory(const options &o);
// Blocks of the file system that may be dirty at once in the main job.
uint64_t dirty_limit_blocks(const options &o);
// Arenas the host allocator keeps at most: the job sets it before any
// thread starts, so the plan can count them.
inline constexpr int host_arenas = 8;

// Who reads the options: the agent, built for one release, or the script,
// which builds whichever release is named.
struct caller {
	const char *name;	// prefix of its messages
	const char *command;	// what the user runs, named in the usage and its hint
	const char *built_for;	// the agent's release; null for the script
};

// The options of argv. Prints the usage on standard output and exits 0 for
// --help; names a bad option on standard error and exits with exit_usage.
options parse_options(int argc, char **argv, const caller &who);

}  // namespace korvel_backup
#endif
