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

// The smallest disk --disk-mb allows.
inline constexpr uint64_t least_disk_mb = 2;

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
	// Set by KORVEL_RAW_WRITES_FIRST for a test's world: each backup's
	// reads wait until the raw writers have written this many blocks
	// since its snapshot.
	uint64_t raw_writes_first = 0;
};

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
