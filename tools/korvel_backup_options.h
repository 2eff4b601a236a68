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

// What the agent's process holds, in bytes. It is a 32-bit process on
// i386: the disk, the two images of its partition, the tasks' stacks and
// the emulated machine's memory share its 4 GiB of addresses, so what is
// left for the machine's memory follows from the disk and the writers.
struct memory_plan {
	bool applies;		// a 32-bit agent; a 64-bit one has its host's room
	uint64_t budget;	// what the process may hold, its code and slack aside
	uint64_t world;		// the disk's store, two images, the dirty data
	uint64_t tasks;		// the stacks of the writers and the kernel's tasks
	uint64_t fixed;		// the kernel's vmalloc and the freed memory it holds back
	uint64_t machine;	// left for the machine's low and high memory, in host bytes
};
// The plan of a 32-bit agent; a 64-bit one (the sanitizer builds) has the
// room of its host and plans nothing.
memory_plan plan_memory(const options &o);
// Blocks of the file system that may be dirty at once in the main job.
uint64_t dirty_limit_blocks(const options &o);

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
