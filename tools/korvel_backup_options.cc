#include "tools/korvel_backup_options.h"

#include "emu/ledger.h"
#include "emu/machine.h"
#include "tools/korvel_backup_driver.h"
#include "tools/korvel_backup_image.h"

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
		     "Memory: the agent is a 32-bit process. The disk takes --disk-mb and a 32nd;\n"
		     "the images of its partition are files in $TMPDIR (or /tmp), twice --disk-mb.\n"
		     "The emulated machine gets what the disk and the writers leave of 3.5 GiB, at\n"
		     "most 768 MiB of low and 512 MiB of high memory (KORVEL_LOWMEM_MB, 1..768, and\n"
		     "KORVEL_HIGHMEM_MB, 0..512, set them instead). Low memory keeps room for the\n"
		     "writes in flight and the driver's tables; the copy-on-write cache is capped\n"
		     "at what is left (at 4096-byte blocks a saved block costs the process three\n"
		     "pages, the kernel's red zones included). So a cache that outgrows the machine\n"
		     "fails the backup (state 10) rather than a writer or the process; a world that\n"
		     "cannot fit is refused (exit status 2).\n\n"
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
// Each kernel task runs on a 1 MiB host stack with a guard page; the
// host allocator keeps a cache of freed blocks for each thread, and each
// of its arenas reserves a heap ahead of what it holds.
constexpr uint64_t kTaskStack = MiB + 4096;
constexpr uint64_t kThreadCache = 256 << 10;
constexpr uint64_t kArenaHeap = 2 * MiB;
// A write in flight takes a bio and the driver's record of it from low
// memory (charged as asked), besides its page.
constexpr uint64_t kWriteLow = 256;
// High memory the plan gives at least, and low memory it keeps for a
// cache at least, beside the writes and the driver's tables.
constexpr uint64_t kLeastHigh = 64 * MiB;
constexpr uint64_t kLeastCache = 16 * MiB;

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

// Low memory a saved block takes: its data and its entry, both from
// caches aligned to a cache line; and what they cost the host.
uint64_t saved_block_low(const options &o) { return o.block_size + korvel_cache_entry_bytes(o.block_size); }
uint64_t saved_block_host(const options &o)
{
	return emu::host_bytes_of_object(o.block_size, emu::kCacheLineBytes) +
	       emu::host_bytes_of_object(korvel_cache_entry_bytes(o.block_size), emu::kCacheLineBytes);
}

// The host bytes of zones of these sizes: high memory is mapped in whole
// arenas; low memory is costed as saved blocks, the costliest objects per
// byte charged that it holds in bulk.
uint64_t zones_cost(const options &o, uint64_t low, uint64_t high)
{
	uint64_t arenas = (high + emu::kHighmemArenaBytes - 1) / emu::kHighmemArenaBytes;
	return arenas * emu::kHighmemArenaBytes + low / saved_block_low(o) * saved_block_host(o);
}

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

// The driver's tables, read windows and the kernel's own objects.
uint64_t others_low(uint64_t low) { return 4 * MiB + (low == SIZE_MAX ? 0 : low / 16); }

// The least machine that runs these options: the least high memory, and
// low memory for the writes, the driver's tables and a small cache.
uint64_t least_machine(const options &o)
{
	uint64_t low = (writes_low(o, kLeastHigh) + 4 * MiB + kLeastCache) / 15 * 16;
	return zones_cost(o, low, kLeastHigh) / 7 * 8;
}

// Refuses a world whose memory does not fit, saying what takes the
// process and what would fit.
[[noreturn]] void refuse_memory(const caller &who, const memory_plan &p, const options &o, const std::string &what,
				const std::string &fix)
{
	char text[768];
	std::snprintf(text, sizeof(text),
		      "%s: a disk of %" PRIu64 " MiB with %" PRIu64 " writers takes %" PRIu64 " MiB of the agent's %" PRIu64
		      " MiB (a 32-bit process%s): the disk and its dirty blocks %" PRIu64 " MiB, the tasks' stacks and "
		      "allocator caches %" PRIu64 " MiB, the kernel's fixed memory %" PRIu64 " MiB; %s",
		      what.c_str(), o.disk_mb, o.writers + o.raw_writers, (p.world + p.tasks + p.fixed) / MiB,
		      p.budget / MiB, p.budget < kBudget ? ", under its address-space limit" : "", p.world / MiB,
		      p.tasks / MiB, p.fixed / MiB, fix.c_str());
	bad_usage(who, "%s", text);
}

// The variables that set the machine, as the user wrote them.
std::string zone_variables(const memory_plan &p)
{
	std::string text;
	if (p.low_set)
		text = "KORVEL_LOWMEM_MB=" + std::to_string(p.low / MiB);
	if (p.high_set)
		text += (text.empty() ? "" : " and ") + std::string("KORVEL_HIGHMEM_MB=") + std::to_string(p.high / MiB);
	return text;
}

// Refuses a variable that is not a size, and a world that does not fit:
// the process too small for the machine, or a machine set too small for
// the writers alone.
void check_memory(const options &o, const caller &who)
{
	for (const emu::memory_variable *v : {&emu::kLowmemVariable, &emu::kHighmemVariable}) {
		emu::memory_setting s = emu::read_memory_variable(*v);
		if (s.state == emu::memory_setting::invalid)
			bad_usage(who, "%s", s.problem);
	}
	// The images of the partition are files: their directory must hold
	// both.
	std::string images = image_dir_problem((o.disk_mb - 1) * MiB);
	if (!images.empty())
		bad_usage(who, "%s", images);
	memory_plan p = plan_memory(o);
	if (p.low_set && p.low < p.writes_low) {
		char text[256];
		std::snprintf(text, sizeof(text),
			      "KORVEL_LOWMEM_MB=%" PRIu64 " is too small for %" PRIu64 " writers: their writes in flight "
			      "need %.1f MiB of low memory, the driver's tables %.1f MiB beside them",
			      p.low / MiB, o.writers + o.raw_writers, double(p.writes_low) / MiB,
			      double(p.others_low) / MiB);
		bad_usage(who, "%s", text);
	}
	if (!p.applies)
		return;
	if ((p.low_set || p.high_set) && p.machine_cost > p.machine / 8 * 7)
		refuse_memory(who, p, o,
			      "the emulated machine as " + zone_variables(p) + " sets it (" + std::to_string(p.low / MiB) +
				      " MiB of low memory, " + std::to_string(p.high / MiB) + " MiB of high) needs " +
				      std::to_string(p.machine_cost / 7 * 8 / MiB) + " MiB of the process, " +
				      std::to_string(p.machine / MiB) + " MiB are left for it",
			      "smaller values or a smaller --disk-mb fit");
	if (p.low_set || p.high_set || p.machine >= least_machine(o))
		return;
	// The largest disk that fits, the rest as given.
	options smaller = o;
	while (smaller.disk_mb > 2 && plan_memory(smaller).machine < least_machine(smaller))
		smaller.disk_mb--;
	uint64_t fits = plan_memory(smaller).machine >= least_machine(smaller) ? smaller.disk_mb : 0;
	refuse_memory(who, p, o,
		      "the emulated machine needs " + std::to_string(least_machine(o) / MiB) + " MiB at least, " +
			      std::to_string(p.machine / MiB) + " MiB are left for it",
		      fits ? "--disk-mb " + std::to_string(fits) + " or less fits"
		      : o.writers + o.raw_writers ? std::string("no disk fits: raise the limit or use fewer writers")
						  : std::string("no disk fits: raise the limit"));
}

}  // namespace

// 16 MiB of page-cache pages: the write-back sends a page for each block,
// whatever the block size.
uint64_t dirty_limit_blocks(const options &) { return 16 * MiB / emu::kPageBytes; }

memory_plan plan_memory(const options &o)
{
	memory_plan p = {};
	p.applies = sizeof(void *) == 4;
	const emu::memory_setting low_var = emu::read_memory_variable(emu::kLowmemVariable);
	const emu::memory_setting high_var = emu::read_memory_variable(emu::kHighmemVariable);
	p.low_set = low_var.state == emu::memory_setting::valid;
	p.high_set = high_var.state == emu::memory_setting::valid;
	p.low = low_var.bytes;
	p.high = high_var.bytes;
	p.low_most = emu::kLowmemVariable.max_mb * MiB;
	if (p.applies) {
		const uint64_t disk = o.disk_mb * MiB;
		p.budget = address_budget();
		// The disk keeps 4 KiB chunks with a stamp per sector beside each;
		// a dirty block is a map node with its copy; the images are files,
		// written and compared through buffers of a few MiB.
		p.world = disk + disk / 32 + dirty_limit_blocks(o) * (o.block_size + 64) + 8 * MiB;
		// Each writer, the flusher, the disk's two completion contexts,
		// the worker, the agent; the job's reporter has the host's 8 MiB
		// stack; and the host allocator's arenas.
		const uint64_t threads = o.writers + o.raw_writers + 5;
		p.tasks = threads * (kTaskStack + kThreadCache) + 8 * MiB + host_arenas * kArenaHeap;
		// vmalloc'ed tables, and the freed memory held back to catch late
		// use.
		p.fixed = 32 * MiB + emu::kQuarantineBytes + emu::kQuarantineCpuBytes;
		const uint64_t used = p.world + p.tasks + p.fixed;
		p.machine = p.budget > used ? p.budget - used : 0;
		// An eighth stays with the host's allocator: memory freed in one
		// thread's arena that another cannot take. High memory gets an
		// eighth of the rest, low memory what the rest holds.
		const uint64_t usable = p.machine / 8 * 7;
		if (!p.high_set)
			p.high = std::clamp<uint64_t>(usable / 8, kLeastHigh, emu::kHighmemDefault);
		const uint64_t high_cost = zones_cost(o, 0, p.high);
		p.low_most = usable > high_cost ? (usable - high_cost) / saved_block_host(o) * saved_block_low(o) : 0;
		p.low_most = std::min<uint64_t>(p.low_most, emu::kLowmemVariable.max_mb * MiB);
		if (!p.low_set)
			p.low = std::min<uint64_t>(p.low_most, emu::kLowmemDefault);
		p.machine_cost = zones_cost(o, p.low, p.high);
	}
	p.writes_low = writes_low(o, p.high);
	p.others_low = others_low(p.low);
	p.entry_bytes = saved_block_low(o);
	const uint64_t kept = p.writes_low + p.others_low;
	p.cache_fits = p.low == SIZE_MAX ? UINT64_MAX : p.low > kept ? (p.low - kept) / p.entry_bytes : 0;
	p.cache_blocks = std::min(o.cache_blocks, p.cache_fits);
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
