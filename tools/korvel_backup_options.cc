#include "tools/korvel_backup_options.h"

#include "emu/machine.h"
#include "tools/korvel_backup_image.h"
#include "tools/korvel_backup_plan.h"

#include <getopt.h>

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

// The disk lives in the agent's 32-bit process, and the emulated machine
// gets what it and the writers leave (tools/korvel_backup_plan.h).
const number_option number_options[] = {
	{"disk-mb", &options::disk_mb, least_disk_mb, 1024, "size of the emulated disk in MiB", nullptr},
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

// What a saved block of this size takes of the pool, in bytes or KiB.
std::string saved_block_text(uint64_t block_size)
{
	char text[32];
	uint64_t bytes = saved_block_host_bytes(block_size);
	if (bytes < 1024)
		std::snprintf(text, sizeof(text), "%" PRIu64 " bytes", bytes);
	else
		std::snprintf(text, sizeof(text), "%.1f KiB", double(bytes) / 1024);
	return text;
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
		     "Memory: the agent is a 32-bit process. The disk takes --disk-mb and a 32nd;\n"
		     "the images of its partition are files in $TMPDIR (or /tmp), twice --disk-mb.\n"
		     "The emulated machine gets what the disk and the writers leave of 3.5 GiB\n"
		     "(less under ulimit -v): the plan sizes its low memory, at most 768 MiB, and\n"
		     "its high memory, at most 512 MiB, unless KORVEL_LOWMEM_MB (1..768) and\n"
		     "KORVEL_HIGHMEM_MB (0..512) set them. Low memory keeps room for the writes in\n"
		     "flight and the driver's tables; the copy-on-write cache is capped at what is\n"
		     "left and at what the process can back. Low memory lives in a pool mapped\n"
		     "when the machine is sized; a saved block takes of it its block and entry\n"
		     "with their red zones and guard pages, and the kernel's record of each:\n"
		     "  %s at 4096-byte blocks, %s at 512-byte ones.\n"
		     "So a cache that outgrows the machine fails the backup (state 10) rather than\n"
		     "a writer or the process; a world without room for the writes, the tables and\n"
		     "a cache of one block is refused (exit status 2), naming what would fit.\n\n"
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
		     saved_block_text(4096).c_str(), saved_block_text(512).c_str(),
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

// KORVEL_RAW_WRITES_FIRST, which a test sets so that a cache smaller than
// it fills whatever the threads' pace: at most the file system's blocks,
// and only with raw writers, or the reads would wait for ever.
uint64_t raw_writes_first(const options &o, const caller &who)
{
	const char *text = std::getenv("KORVEL_RAW_WRITES_FIRST");
	if (!text)
		return 0;
	const uint64_t blocks = (o.disk_mb - 1) * MiB / o.block_size;
	uint64_t n;
	if (!parse_number(text, n) || n > blocks)
		bad_usage(who, "KORVEL_RAW_WRITES_FIRST='%s' is not a whole number of blocks in 0..%s", text,
			  std::to_string(blocks));
	if (n && !o.raw_writers)
		bad_usage(who, "KORVEL_RAW_WRITES_FIRST=%s waits for raw writers, and --raw-writers is 0", text);
	return n;
}

// Refuses a variable that is not a size, an image directory that cannot
// hold both images, and a world that does not fit.
void check_memory(const options &o, const caller &who)
{
	for (const emu::memory_variable *v : {&emu::kLowmemVariable, &emu::kHighmemVariable}) {
		emu::memory_setting s = emu::read_memory_variable(*v);
		if (s.state == emu::memory_setting::invalid)
			bad_usage(who, "%s", s.problem);
	}
	std::string images = image_dir_problem((o.disk_mb - 1) * MiB);
	if (!images.empty())
		bad_usage(who, "%s", images);
	std::string refusal = memory_refusal(o);
	if (!refusal.empty())
		bad_usage(who, "%s", refusal);
}

}  // namespace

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
	o.raw_writes_first = raw_writes_first(o, who);
	check_memory(o, who);
	return o;
}

}  // namespace korvel_backup
