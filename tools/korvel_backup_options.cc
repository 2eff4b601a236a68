#include "tools/korvel_backup_options.h"

#include <getopt.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

namespace korvel_backup {
namespace {

// A numeric option: its range is checked and shown in the usage text.
struct number_option {
	const char *name;
	uint64_t options::*field;
	uint64_t min, max;
	const char *what;
	const char *note;	// a further line of the usage, or null
};

// The disk, the backup's image and the check's reference image all live
// in the agent's 32-bit process, three times the disk: at 1024 MiB they
// take 3 GiB of its 4 GiB of addresses, and the emulated machine gets
// what is left (memory_plan).
const number_option number_options[] = {
	{"disk-mb", &options::disk_mb, 2, 1024, "size of the emulated disk in MiB", nullptr},
	{"block-size", &options::block_size, 512, 4096, "file-system block size in bytes", nullptr},
	{"writers", &options::writers, 0, 64, "tasks writing through the file system", nullptr},
	{"raw-writers", &options::raw_writers, 0, 64, "tasks writing raw through the partition node", nullptr},
	{"write-delay-us", &options::write_delay_us, 0, 1000000, "each writer's pause between writes, in µs",
	 nullptr},
	{"disk-delay-us", &options::disk_delay_us, 0, 1000000, "the disk's service time per bio, in µs", nullptr},
	// The driver fails a save once the cache holds the limit, so 0 is no
	// cache, which many read as no limit.
	{"cache-blocks", &options::cache_blocks, 0, UINT32_MAX, "most blocks the copy-on-write cache holds",
	 "0 means no cache at all, not no limit: the first write\n"
	 "after the snapshot to a block not yet read fails the backup"},
	{"seed", &options::seed, 0, UINT64_MAX, "seed of the world's random choices",
	 "(the blocks the writers write, the order and pieces in\n"
	 "which the disk completes bios); the threads' timing still\n"
	 "varies, so two runs with one seed can differ, e.g. in the\n"
	 "incremental backup's size"},
};
constexpr int release_option = 'r';
constexpr int help_option = 'h';
const char release_range[] = "2.6.12..2.6.30";

std::string range_of(const number_option &n)
{
	if (n.field == &options::block_size)
		return "512, 1024, 2048 or 4096";
	return std::to_string(n.min) + ".." + std::to_string(n.max);
}

// Prints text with every line after the first indented to the usage's
// column of explanations.
void print_indented(FILE *out, const char *text)
{
	for (const char *line = text; *line;) {
		const char *end = std::strchr(line, '\n');
		size_t len = end ? size_t(end - line) : std::strlen(line);
		std::fprintf(out, "%s%.*s\n", line == text ? "" : "                        ", int(len), line);
		line += len + (end ? 1 : 0);
	}
}

void usage(FILE *out, const caller &who)
{
	options d;
	std::fprintf(out, "usage: %s [options]\n", who.command);
	if (who.built_for)
		std::fprintf(out, "Built for %s; scripts/backup.sh builds and runs the agent for any release.\n",
			     who.built_for);
	else
		std::fprintf(out, "Builds korvel and its backup agent for the release named, then runs the agent\n"
				  "with these options. Builds go to build/<release>-i386, or to\n"
				  "$KORVEL_BUILD_ROOT/<release>-i386 when KORVEL_BUILD_ROOT is set: a directory\n"
				  "that can be written or created (a relative one is from the checkout's top).\n");
	std::fprintf(out, "Loads korvel into the emulated kernel, mounts a file system on an emulated disk,\n"
			  "keeps writers busy, runs a full and then an incremental backup, and checks each\n"
			  "image against the device at its snapshot.\n\n"
			  "Options, in any order (default in brackets); given twice, the last counts:\n");
	if (who.built_for)
		std::fprintf(out, "  %-21s kernel release: only the one this program is built for [%s]\n",
			     "--release 2.6.N", who.built_for);
	else
		std::fprintf(out, "  %-21s kernel release to build and run, %s [%s]\n", "--release 2.6.N",
			     release_range, default_release);
	for (const number_option &n : number_options) {
		std::string arg = std::string("--") + n.name + " N";
		std::string text = std::string(n.what) + ", " + range_of(n) + " [" + std::to_string(d.*n.field) + "]";
		if (n.note)
			text += std::string("\n") + n.note;
		std::fprintf(out, "  %-21s ", arg.c_str());
		print_indented(out, text.c_str());
	}
	std::fprintf(out,
		     "  -h, --help            this text\n\n"
		     "Memory: the agent is a 32-bit process. The disk and two images of its partition\n"
		     "take up to 3 times --disk-mb (3 GiB at 1024); the emulated machine gets what is\n"
		     "left of 3.5 GiB, at most 768 MiB of low and 512 MiB of high memory, and the\n"
		     "copy-on-write cache, in low memory, is capped at what that holds (at 4096-byte\n"
		     "blocks a saved block costs the process three pages, the kernel's red zones\n"
		     "included). So a cache that outgrows the machine fails the backup (state 10)\n"
		     "rather than the process; a world that cannot fit is refused (exit status 2).\n\n"
		     "Exit status (when several apply, the highest):\n"
		     "  0  both backups done and both images exact\n"
		     "  1  an image was made and differs from the device at its snapshot\n"
		     "  2  bad options\n"
		     "  3  a backup failed: the step, what its status means there and the driver's\n"
		     "     lines that explain it are printed; or the incremental backup got no map\n"
		     "     of changed blocks and read them all\n"
		     "  4  the test world failed: the driver did not load or unload cleanly, the\n"
		     "     file system did not mount, the kernel reported a bug, a writer failed,\n"
		     "     the device could not be captured at the snapshot, or the process ran out\n"
		     "     of memory%s\n",
		     who.built_for ? "" : "; or the build failed");
}

// Says what is wrong (fmt names up to two strings), then exits.
[[noreturn]] void bad_usage(const caller &who, const std::string &fmt, const std::string &a,
			    const std::string &b = "")
{
	std::fprintf(stderr, "%s: ", who.name);
	std::fprintf(stderr, fmt.c_str(), a.c_str(), b.c_str());
	std::fprintf(stderr, "\nTry '%s --help'.\n", who.command);
	std::exit(exit_usage);
}

// Digits only: strtoull alone would take "-5" as a huge number, "8x" as 8
// and "" as 0.
bool parse_number(const char *text, uint64_t &out)
{
	if (!*text)
		return false;
	for (const char *c = text; *c; c++)
		if (*c < '0' || *c > '9')
			return false;
	errno = 0;
	out = std::strtoull(text, nullptr, 10);
	return errno == 0;
}

// Whether text names a supported release: 2.6.12 to 2.6.30.
bool supported_release(const char *text)
{
	uint64_t sub;
	return !std::strncmp(text, "2.6.", 4) && parse_number(text + 4, sub) && sub >= 12 && sub <= 30 &&
	       std::to_string(sub) == text + 4;
}

// The long options whose names start with prefix (no name is the start
// of another).
std::vector<std::string> long_options_starting(const std::string &prefix)
{
	std::vector<std::string> names;
	for (const number_option &n : number_options)
		names.push_back(n.name);
	names.push_back("release");
	names.push_back("help");
	std::vector<std::string> found;
	for (const std::string &name : names)
		if (!prefix.empty() && !name.compare(0, prefix.size(), prefix))
			found.push_back("--" + name);
	return found;
}

// "--a", "--a or --b", "--a, --b or --c".
std::string one_of(const std::vector<std::string> &names)
{
	std::string text;
	for (size_t i = 0; i < names.size(); i++)
		text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
	return text;
}

// The word getopt_long just took an option from: the first option word
// from where the call started, since it passes the words that are no
// options by. Every call starts at a fresh word: a bundle of short options
// holds only -h, which exits, or an unknown letter, which is an error.
std::string option_word(int argc, char **argv, int from)
{
	for (int i = from; i < argc; i++)
		if (argv[i][0] == '-' && argv[i][1])
			return argv[i];
	return "";
}

// Names what is wrong with the word getopt_long did not take.
[[noreturn]] void bad_option(const caller &who, const std::string &word)
{
	std::string name = word.substr(0, word.find('='));
	if (!name.compare(0, 2, "--")) {
		std::vector<std::string> found = long_options_starting(name.substr(2));
		// One option named, yet refused: it was given a value.
		if (found.size() == 1)
			bad_usage(who, "option %s takes no value", found[0]);
		if (found.size() > 1)
			bad_usage(who, "option '%s' is ambiguous: %s", name, one_of(found));
		bad_usage(who, "unknown option '%s'", word);
	}
	// One dash: getopt_long read the word as short options.
	std::vector<std::string> found = long_options_starting(name.substr(1));
	if (!found.empty())
		bad_usage(who, "unknown option '%s': did you mean %s?", word, one_of(found));
	bad_usage(who, "unknown option '%s'", word);
}

constexpr uint64_t MiB = 1 << 20;

// Of the 4 GiB of a 32-bit process on a 64-bit host, what the agent plans
// for: the rest is its code, the libraries, the main stack and the
// allocator's slack.
constexpr uint64_t kBudget = 3584 * MiB;
// The machine's memory at least, in host bytes: 64 MiB of high memory for
// the page cache and the block maps, with the freed pages the kernel holds
// back (two arenas of the host's), and some 20 MiB of low memory, which
// costs three times that at 4096-byte blocks, with the allocator's slack.
constexpr uint64_t kMinMachine = 224 * MiB;

// What an address-space limit (ulimit -v) leaves, or kBudget.
uint64_t read_address_budget()
{
	struct rlimit r;
	if (getrlimit(RLIMIT_AS, &r) || r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= kBudget + 512 * MiB)
		return kBudget;
	// What the process holds already: its code and libraries.
	unsigned long pages = 0;
	if (FILE *f = std::fopen("/proc/self/statm", "r")) {
		if (std::fscanf(f, "%lu", &pages) != 1)
			pages = 0;
		std::fclose(f);
	}
	uint64_t held = uint64_t(pages) * 4096 + 64 * MiB;
	return r.rlim_cur > held ? std::min<uint64_t>(kBudget, r.rlim_cur - held) : 0;
}

// Read once, before the world takes any of the process: every plan then
// splits the same budget.
uint64_t address_budget()
{
	static const uint64_t budget = read_address_budget();
	return budget;
}

// Refuses a world that leaves the machine too little of the process.
void check_memory(const options &o, const caller &who)
{
	memory_plan p = plan_memory(o);
	if (!p.applies || p.machine >= kMinMachine)
		return;
	uint64_t need = p.world + p.tasks + p.fixed + kMinMachine;
	// The largest disk that fits, the rest as given.
	options smaller = o;
	while (smaller.disk_mb > 2 && plan_memory(smaller).machine < kMinMachine)
		smaller.disk_mb--;
	uint64_t fits = plan_memory(smaller).machine >= kMinMachine ? smaller.disk_mb : 0;
	char text[512];
	std::snprintf(text, sizeof(text),
		      "a disk of %" PRIu64 " MiB with %" PRIu64 " writers needs %" PRIu64 " MiB of the agent's %" PRIu64
		      " MiB (a 32-bit process%s): the disk, two images of it and its dirty blocks %" PRIu64
		      " MiB, the tasks' stacks %" PRIu64
		      " MiB, the kernel's fixed memory %" PRIu64 " MiB, the emulated machine at least %" PRIu64 " MiB; %s",
		      o.disk_mb, o.writers + o.raw_writers, need / MiB, p.budget / MiB,
		      p.budget < kBudget ? ", under its address-space limit" : "", p.world / MiB, p.tasks / MiB,
		      p.fixed / MiB, kMinMachine / MiB,
		      fits ? ("--disk-mb " + std::to_string(fits) + " or less fits").c_str()
		      : o.writers + o.raw_writers ? "no disk fits: raise the limit or use fewer writers"
						  : "no disk fits: raise the limit");
	bad_usage(who, "%s", text);
}

}  // namespace

uint64_t dirty_limit_blocks(const options &o) { return 16 * MiB / o.block_size; }

memory_plan plan_memory(const options &o)
{
	memory_plan p = {};
	p.applies = sizeof(void *) == 4;
	if (!p.applies)
		return p;
	const uint64_t disk = o.disk_mb * MiB, partition = disk - MiB;
	p.budget = address_budget();
	// The disk keeps 4 KiB chunks with a stamp per sector beside each;
	// a dirty block is a map node with its copy.
	p.world = disk + disk / 32 + 2 * partition + dirty_limit_blocks(o) * (o.block_size + 64);
	// Each writer, the flusher, the disk's two completion contexts, the
	// worker, the agent: 1 MiB stacks and their guard pages; the job's
	// reporter has the host's 8 MiB.
	p.tasks = (o.writers + o.raw_writers + 5) * (MiB + 4096) + 8 * MiB;
	// vmalloc'ed tables, and the freed memory held back to catch late use.
	p.fixed = 64 * MiB;
	uint64_t used = p.world + p.tasks + p.fixed;
	p.machine = p.budget > used ? p.budget - used : 0;
	return p;
}

options parse_options(int argc, char **argv, const caller &who)
{
	options o;
	o.release = who.built_for ? who.built_for : default_release;
	std::vector<struct option> longs;
	for (size_t i = 0; i < std::size(number_options); i++)
		longs.push_back({number_options[i].name, required_argument, nullptr, int(256 + i)});
	longs.push_back({"release", required_argument, nullptr, release_option});
	longs.push_back({"help", no_argument, nullptr, help_option});
	longs.push_back({nullptr, 0, nullptr, 0});
	opterr = 0;
	for (;;) {
		int prev = optind;
		int c = getopt_long(argc, argv, ":h", longs.data(), nullptr);
		if (c == -1)
			break;
		if (c == help_option) {
			usage(stdout, who);
			std::exit(0);
		}
		if (c == '?')
			bad_option(who, option_word(argc, argv, prev));
		// optopt is the option getopt_long took, from its name or a
		// prefix of it.
		if (c == ':') {
			if (optopt == release_option)
				bad_usage(who, "option --release needs a value (%s)", release_range);
			const number_option &n = number_options[optopt - 256];
			bad_usage(who, "option --%s needs a value (%s)", n.name, range_of(n));
		}
		if (c == release_option) {
			// Quoted: an empty or space-padded value must show.
			if (!supported_release(optarg))
				bad_usage(who, "--release '%s' is not a supported release (%s)", optarg, release_range);
			o.release = optarg;
			continue;
		}
		const number_option &n = number_options[c - 256];
		uint64_t v;
		if (!parse_number(optarg, v) || v < n.min || v > n.max ||
		    (n.field == &options::block_size && (v & (v - 1))))
			bad_usage(who,
				  std::string("--%s: '%s' is not ") +
					  (n.field == &options::block_size ? "one of " : "a whole number in ") + range_of(n),
				  n.name, optarg);
		o.*n.field = v;
	}
	if (optind < argc)
		bad_usage(who, "unexpected argument '%s'", argv[optind]);
	// Only the last --release counts, as for every option.
	if (who.built_for && o.release != who.built_for)
		bad_usage(who, "this program is built for %s; scripts/backup.sh --release %s builds that one",
			  who.built_for, o.release);
	check_memory(o, who);
	return o;
}

}  // namespace korvel_backup
