// korvel's main job on this machine: loads the driver into the emulated
// kernel, mounts a file system on an emulated disk, keeps writers busy,
// runs a full backup and then an incremental one through the control
// device, and checks both images against the device at each snapshot.
// The exit statuses are listed in the usage text.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emu/emu.h"
#include "emu/loader.h"
#include "korvel.h"
#include "linux/version.h"
#include "testbed/backup.h"
#include "testbed/disk.h"
#include "testbed/fs.h"
#include "testbed/world.h"

namespace {

// Exit statuses; when several apply, the highest is given.
enum exit_status {
	exit_exact = 0,
	exit_not_exact = 1,
	exit_usage = 2,
	exit_backup_failed = 3,
	exit_world_failed = 4,
};

struct options {
	uint64_t disk_mb = 64;
	uint64_t block_size = 4096;
	uint64_t writers = 4;		// tasks writing through the file system
	uint64_t raw_writers = 1;	// tasks writing raw through the partition node
	uint64_t write_delay_us = 200;	// pause of each writer between writes
	uint64_t disk_delay_us = 50;	// the disk's service time per bio
	uint64_t cache_blocks = 1 << 16;
	uint64_t seed = 1;
};

// A numeric option: its range is checked and shown in the usage text.
struct number_option {
	const char *name;
	uint64_t options::*field;
	uint64_t min, max;
	const char *what;
};

// The disk, the backup's image and the check's reference image all live
// in this 32-bit process: 1024 MiB keeps the three well inside it.
const number_option number_options[] = {
	{"disk-mb", &options::disk_mb, 2, 1024, "size of the emulated disk in MiB"},
	{"block-size", &options::block_size, 512, 4096, "file-system block size in bytes"},
	{"writers", &options::writers, 0, 64, "tasks writing through the file system"},
	{"raw-writers", &options::raw_writers, 0, 64, "tasks writing raw through the partition node"},
	{"write-delay-us", &options::write_delay_us, 0, 1000000, "each writer's pause between writes, in µs"},
	{"disk-delay-us", &options::disk_delay_us, 0, 1000000, "the disk's service time per bio, in µs"},
	{"cache-blocks", &options::cache_blocks, 0, UINT32_MAX, "most blocks the driver's copy-on-write cache holds"},
	{"seed", &options::seed, 0, UINT64_MAX, "seed of the world's randomness (writers, disk)"},
};
constexpr int release_option = 'r';
constexpr int help_option = 'h';

std::string range_of(const number_option &n)
{
	if (n.field == &options::block_size)
		return "512, 1024, 2048 or 4096";
	return std::to_string(n.min) + ".." + std::to_string(n.max);
}

void usage(FILE *out)
{
	options d;
	std::fprintf(out,
		     "usage: korvel-backup [options]   (or scripts/backup.sh [options])\n"
		     "Loads korvel into the emulated kernel, mounts a file system on an emulated disk,\n"
		     "keeps writers busy, runs a full and then an incremental backup, and checks each\n"
		     "image against the device at its snapshot.\n\n"
		     "Options, in any order (default in brackets):\n"
		     "  --release 2.6.N       kernel release, 2.6.12..2.6.30 [%s]; this program is\n"
		     "                        built for one, scripts/backup.sh builds the one named\n",
		     UTS_RELEASE);
	for (const number_option &n : number_options) {
		std::string arg = std::string("--") + n.name + " N";
		std::fprintf(out, "  %-21s %s, %s [%" PRIu64 "]\n", arg.c_str(), n.what, range_of(n).c_str(), d.*n.field);
	}
	std::fprintf(out,
		     "  -h, --help            this text\n\n"
		     "Exit status (when several apply, the highest):\n"
		     "  0  both backups done and both images exact\n"
		     "  1  an image was made and differs from the device at its snapshot\n"
		     "  2  bad options\n"
		     "  3  a backup failed: the step, what its status means and the driver's\n"
		     "     error lines are printed; or the incremental backup got no map of\n"
		     "     changed blocks and read them all\n"
		     "  4  the test world failed: the driver did not load or unload cleanly, the\n"
		     "     file system did not mount, the kernel reported a bug, a writer failed,\n"
		     "     or the device could not be captured at the snapshot\n");
}

// Says what is wrong (fmt names up to two strings), then exits.
[[noreturn]] void bad_usage(const std::string &fmt, const std::string &a, const std::string &b = "")
{
	std::fprintf(stderr, "korvel-backup: ");
	std::fprintf(stderr, fmt.c_str(), a.c_str(), b.c_str());
	std::fprintf(stderr, "\nTry 'korvel-backup --help'.\n");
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

// Whether text names a release this program supports: 2.6.12 to 2.6.30.
bool supported_release(const char *text)
{
	uint64_t sub;
	return !std::strncmp(text, "2.6.", 4) && parse_number(text + 4, sub) && sub >= 12 && sub <= 30 &&
	       std::to_string(sub) == text + 4;
}

options parse(int argc, char **argv)
{
	options o;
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
		// getopt_long leaves the offending word just behind optind.
		std::string word = argv[optind - 1 < prev ? prev : optind - 1];
		if (c == help_option) {
			usage(stdout);
			std::exit(0);
		}
		if (c == '?')
			bad_usage("unknown option '%s'", optopt && optopt < 256 ? std::string("-") + char(optopt) : word);
		if (c == ':') {
			std::string name = word.substr(0, word.find('='));
			for (const number_option &n : number_options)
				if (name == std::string("--") + n.name)
					bad_usage("option %s needs a value (%s)", name, range_of(n));
			bad_usage("option %s needs a value (2.6.12..2.6.30)", name);
		}
		if (c == release_option) {
			if (!supported_release(optarg))
				bad_usage("--release %s is not a supported release (2.6.12..2.6.30)", optarg);
			if (std::strcmp(optarg, UTS_RELEASE))
				bad_usage("this program is built for %s; scripts/backup.sh --release %s builds that one",
					  UTS_RELEASE, optarg);
			continue;
		}
		const number_option &n = number_options[c - 256];
		uint64_t v;
		if (!parse_number(optarg, v) || v < n.min || v > n.max ||
		    (n.field == &options::block_size && (v & (v - 1))))
			bad_usage(std::string("--%s: '%s' is not ") +
					  (n.field == &options::block_size ? "one of " : "a whole number in ") + range_of(n),
				  n.name, optarg);
		o.*n.field = v;
	}
	if (optind < argc)
		bad_usage("unexpected argument '%s'", argv[optind]);
	return o;
}

// Every block written carries its number, the writer, a sequence number
// and a checksum, so a wrong, stale or torn block is told apart at once.
void fill_block(std::vector<uint8_t> &buf, uint64_t block, uint32_t writer, uint64_t seq)
{
	uint32_t *w = reinterpret_cast<uint32_t *>(buf.data());
	size_t words = buf.size() / 4;
	w[0] = uint32_t(block);
	w[1] = writer;
	w[2] = uint32_t(seq);
	uint32_t x = uint32_t(block * 2654435761u) ^ writer << 24 ^ uint32_t(seq);
	for (size_t i = 3; i < words - 1; i++)
		w[i] = x = x * 1664525u + 1013904223u;
	uint32_t sum = 0;
	for (size_t i = 0; i < words - 1; i++)
		sum += w[i];
	w[words - 1] = sum;
}

// The writers of one stretch of time; stopped (and their bios completed)
// when the object goes.
class load {
public:
	load(const options &o, testbed::filesystem &fs, struct block_device *raw, uint64_t blocks)
	{
		for (unsigned i = 0; i < o.writers + o.raw_writers; i++) {
			bool is_raw = i >= o.writers;
			uint32_t id = i + 1;
			auto rng = std::make_shared<uint64_t>(o.seed * 7919 + id * 104729 + emu::random_u64());
			std::string name = (is_raw ? "rawwriter" : "fswriter") + std::to_string(id);
			raw_.push_back(is_raw);
			tasks_.push_back(std::make_unique<testbed::writer>(name.c_str(), [=, &fs, &o](uint64_t round) {
				*rng = *rng * 6364136223846793005ull + 1442695040888963407ull;
				// Writes favour the low blocks, so blocks are written
				// again while the backup still needs them.
				uint64_t r = *rng >> 33;
				uint64_t block = (r & 1) ? r % blocks : r % (blocks / 8 + 1);
				std::vector<uint8_t> buf(fs.blocksize());
				fill_block(buf, block, id, round);
				int err = is_raw ? testbed::bdev_write(raw, block * (fs.blocksize() / 512), buf.data(), buf.size())
						 : fs.write(block, buf.data(), r % 4 == 0);
				if (o.write_delay_us)
					std::this_thread::sleep_for(std::chrono::microseconds(o.write_delay_us));
				return err;
			}));
		}
		// The kernel's flusher: dirty blocks are written back every
		// quarter second, so neither the file system's dirty copies nor
		// the writeback a freeze must do grow with the backup's length.
		if (o.writers) {
			raw_.push_back(false);
			tasks_.push_back(std::make_unique<testbed::writer>("flusher", [&fs](uint64_t) {
				std::this_thread::sleep_for(std::chrono::milliseconds(250));
				return fs.sync();
			}));
		}
	}
	~load() { stop(); }
	// Holds the raw writers between writes: the freeze does not hold
	// them. False when one could not be held (one that ended on an error
	// writes nothing more, and stop() reports it).
	bool pause_raw()
	{
		bool held = true;
		for (size_t i = 0; i < tasks_.size(); i++)
			if (raw_[i] && !tasks_[i]->pause() && !tasks_[i]->error())
				held = false;
		return held;
	}
	void resume_raw()
	{
		for (size_t i = 0; i < tasks_.size(); i++)
			if (raw_[i])
				tasks_[i]->resume();
	}
	// Stops every writer: the first error any of them met, or 0.
	int stop()
	{
		int err = 0;
		for (auto &t : tasks_) {
			t->stop();
			if (!err)
				err = t->error();
			rounds_ += t->rounds();
		}
		tasks_.clear();
		raw_.clear();
		return err;
	}
	uint64_t rounds() const { return rounds_; }

private:
	std::vector<std::unique_ptr<testbed::writer>> tasks_;
	std::vector<bool> raw_;
	uint64_t rounds_ = 0;
};

struct world {
	explicit world(const options &o)
	{
		testbed::disk_options d;
		d.sectors = o.disk_mb * 2048;
		d.partitions = {{2048, d.sectors - 2048}};
		d.delay_us = unsigned(o.disk_delay_us);
		d.max_queued = 64;
		disk = std::make_unique<testbed::disk>(d);
		fs = std::make_unique<testbed::filesystem>(disk->dev(1), unsigned(o.block_size));
		raw = disk->open(1);
	}
	~world()
	{
		if (raw)
			disk->close(raw);
		fs.reset();
		disk.reset();
	}
	// Brings the reference image of the partition up to the disk as it is
	// now: only what was written since the previous capture is copied, so
	// a capture at the frozen instant costs what the writers changed.
	void capture()
	{
		reference.resize(size_t(fs->blocks()) * fs->blocksize());
		captured_seq = disk->read_raw_since(captured_seq, 2048, reference.data(), reference.size());
	}
	std::unique_ptr<testbed::disk> disk;
	std::unique_ptr<testbed::filesystem> fs;
	struct block_device *raw = nullptr;
	std::vector<uint8_t> reference;
	uint64_t captured_seq = 0;
};

// Blocks that differ between image and expected; the first few are named.
uint64_t compare(const char *what, const std::vector<uint8_t> &image, const std::vector<uint8_t> &expected,
		 unsigned block_size)
{
	uint64_t bad = 0;
	size_t blocks = expected.size() / block_size;
	if (image.size() != expected.size()) {
		std::printf("%s: image of %zu bytes, device of %zu\n", what, image.size(), expected.size());
		return blocks ? blocks : 1;
	}
	for (size_t b = 0; b < blocks; b++) {
		if (std::memcmp(image.data() + b * block_size, expected.data() + b * block_size, block_size)) {
			if (bad++ < 5)
				std::printf("%s: block %zu differs from the device at the snapshot\n", what, b);
		}
	}
	return bad;
}

// What the driver's statuses and a backup's states mean.
const std::map<long, const char *> status_meaning = {
	{0, "success"},
	{1, "driver not initialised, or no request function found for the device's queue"},
	{2, "invalid request, argument, range or state, or the snapshot could not hook the queue or freeze "
	    "the file system"},
	{3, "refused (reserved command, cache clean-up failure, block size below 512)"},
	{4, "command not recognised"},
	{5, "out of memory, or a kernel object cache could not be created"},
	{6, "copying from the agent's memory failed"},
	{7, "copying to the agent's memory failed"},
	{8, "device or its mounted file system not found"},
	{9, "another backup is running"},
	{11, "this handle is not idle"},
	{12, "reading some blocks failed (zero-filled)"},
};
const std::map<long, const char *> state_meaning = {
	{0, "idle"},
	{1, "starting"},
	{2, "started, no snapshot"},
	{4, "snapshot taken"},
	{5, "loading block map"},
	{6, "block map loaded"},
	{7, "closing"},
	{8, "reading a block's old content before a write failed"},
	{9, "block map load or cache clean-up failed"},
	{10, "the copy-on-write cache is full or memory for it ran out"},
	{12, "start refused because another backup runs"},
	{13, "no memory to hold an intercepted write"},
};

std::string meaning(const std::map<long, const char *> &table, long v)
{
	if (v < 0)
		return "the kernel's error " + std::to_string(v);
	auto it = table.find(v);
	return it == table.end() ? "not a value the driver gives" : it->second;
}

// One line of the driver's statistics as shown: its group, a readable
// label and the unit of its value.
struct stat_label {
	const char *group, *label, *unit;
};
const char *const stat_groups[] = {"device", "copy-on-write cache", "reads for the agent", "commands and freeze"};
const std::map<std::string, stat_label> stat_labels = {
	{"device", {"device", "device", ""}},
	{"state", {"device", "state at close", ""}},
	{"block size", {"device", "block size", "bytes"}},
	{"partition size (KB)", {"device", "partition size", "KiB"}},
	{"file system size (blocks)", {"device", "file-system size", "blocks"}},
	{"partition start (sector)", {"device", "partition start", "sectors"}},
	{"blocks per page", {"device", "blocks per page", ""}},
	{"max cache size in blocks", {"copy-on-write cache", "limit", "blocks"}},
	{"total cached blocks", {"copy-on-write cache", "blocks saved", "blocks"}},
	{"current cached blocks", {"copy-on-write cache", "blocks still held at close", "blocks"}},
	{"peak cached blocks", {"copy-on-write cache", "most held at once", "blocks"}},
	{"total block cache data structures", {"copy-on-write cache", "entries made", ""}},
	{"current block cache data structures", {"copy-on-write cache", "entries left at close", ""}},
	{"blocks cleaned from cache", {"copy-on-write cache", "blocks cleaned", "blocks"}},
	{"total pages allocated", {"copy-on-write cache", "pages for old contents", "pages"}},
	{"current pages allocated", {"copy-on-write cache", "pages left at close", "pages"}},
	{"pages allocated for write journal", {"copy-on-write cache", "pages for the write journal", "pages"}},
	{"total reads from disk", {"reads for the agent", "blocks read from the disk", "blocks"}},
	{"total reads from cache", {"reads for the agent", "blocks read from the cache", "blocks"}},
	{"total Block Requests allocated", {"reads for the agent", "read requests made", ""}},
	{"current Block Requests allocated", {"reads for the agent", "read requests left at close", ""}},
	{"max buffer size in pages", {"reads for the agent", "read window", "pages"}},
	{"buffer pages allocated", {"reads for the agent", "window pages allocated", "pages"}},
	{"commands processed", {"commands and freeze", "commands", ""}},
	{"time to freeze in seconds", {"commands and freeze", "time to freeze", "s"}},
	{"time frozen in seconds", {"commands and freeze", "time frozen", "s"}},
};

// The driver's statistics of one backup from its kernel log lines, grouped
// and labelled; returns its frozen time in seconds (-1 when not logged).
double print_statistics(const char *name, const std::vector<std::string> &log)
{
	const std::string tag = "printStats: ";
	std::map<std::string, std::vector<std::string>> groups;
	double frozen = -1;
	for (const std::string &line : log) {
		size_t at = line.find(tag);
		if (at == std::string::npos)
			continue;
		std::string rest = line.substr(at + tag.size());
		size_t colon = rest.find(": ");
		if (colon == std::string::npos)
			continue;
		std::string key = rest.substr(0, colon), value = rest.substr(colon + 2);
		auto it = stat_labels.find(key);
		stat_label l = it != stat_labels.end() ? it->second : stat_label{"other", key.c_str(), ""};
		if (key == "time frozen in seconds")
			frozen = std::strtod(value.c_str(), nullptr);
		if (key == "state")
			value += " (" + meaning(state_meaning, std::strtol(value.c_str(), nullptr, 10)) + ")";
		char buf[256];
		std::snprintf(buf, sizeof(buf), "    %-30s %s%s%s", l.label, value.c_str(), *l.unit ? " " : "", l.unit);
		groups[l.group].push_back(buf);
	}
	if (groups.empty()) {
		std::printf("%s backup: the driver logged no statistics\n", name);
		return frozen;
	}
	std::printf("%s backup: driver statistics\n", name);
	auto show = [&](const std::string &g) {
		auto it = groups.find(g);
		if (it == groups.end())
			return;
		std::printf("  %s\n", g.c_str());
		for (const std::string &l : it->second)
			std::printf("%s\n", l.c_str());
		groups.erase(it);
	};
	for (const char *g : stat_groups)
		show(g);
	show("other");
	return frozen;
}

// The driver's error lines of one backup.
void print_driver_errors(const std::vector<std::string> &log)
{
	std::vector<std::string> errors;
	for (const std::string &line : log)
		if (line.rfind("<3>", 0) == 0)
			errors.push_back(line);
	if (errors.empty()) {
		std::printf("  the driver logged no error\n");
		return;
	}
	std::printf("  the driver's error lines:\n");
	const size_t shown = 20;
	for (size_t i = 0; i < errors.size() && i < shown; i++)
		std::printf("    %s\n", errors[i].c_str());
	if (errors.size() > shown)
		std::printf("    ... and %zu more\n", errors.size() - shown);
}

// One backup under the load. The reference image is brought up to the
// device at the frozen instant with the writers running: the file-system
// writers are held by the freeze and their data is on the disk; the raw
// writers, which the freeze does not hold, are held from just before the
// snapshot command until it returns.
struct backup_run {
	testbed::backup_outcome outcome;
	bool captured = false;
	double capture_s = 0;		// the capture at the frozen instant
	bool world_failed = false;	// a writer failed or could not be held
	std::vector<std::string> log;	// the kernel log of this backup
};

backup_run backup_under_load(const options &o, world &w, testbed::agent &a, const AMSessionKey *key,
			     std::vector<uint8_t> &image, const char *name)
{
	std::printf("%s backup: starting\n", name);
	std::fflush(stdout);
	backup_run run;
	size_t mark = emu::klog_mark();
	uint64_t blocks = w.fs->blocks();
	load writers(o, *w.fs, w.raw, blocks);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));

	testbed::backup_plan plan;
	plan.major = 8;
	plan.minor = 1;
	plan.max_cache_blocks = uint32_t(o.cache_blocks);
	plan.key = key;
	uint64_t last_pct = 101;
	plan.progress = [&](uint64_t done, uint64_t total) {
		uint64_t pct = total ? done * 100 / total : 100;
		if (pct / 10 != last_pct / 10 || done == total) {
			std::printf("%s: read %" PRIu64 " of %" PRIu64 " blocks (%" PRIu64 "%%)\n", name, done, total,
				    pct);
			std::fflush(stdout);
		}
		last_pct = pct;
	};
	bool writers_held = true;
	plan.before_snapshot = [&] { writers_held = writers.pause_raw(); };
	plan.fs = w.fs.get();
	// Writes through the file system that were past its gate when it froze,
	// and then bios still in the disk, land before the capture: from then
	// on nothing reaches the disk until the driver's snapshot. A write or a
	// disk that never ends leaves the device at the snapshot unknown.
	bool idle = true;
	plan.at_frozen = [&] {
		auto t0 = std::chrono::steady_clock::now();
		idle = w.fs->wait_writes_drained() && w.disk->wait_idle();
		if (idle)
			w.capture();
		run.capture_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		run.captured = idle;
	};
	plan.after_snapshot = [&] { writers.resume_raw(); };
	plan.after_reads = [&](testbed::backup_session &) {
		std::printf("%s: all blocks read; closing the backup (the driver hands on held writes, frees "
			    "its cache and logs its statistics)\n",
			    name);
		std::fflush(stdout);
	};
	run.outcome = testbed::run_backup(a, plan, image);
	std::printf("%s: stopping the writers\n", name);
	std::fflush(stdout);
	if (!writers_held) {
		std::printf("%s: a raw writer could not be held for the snapshot\n", name);
		run.world_failed = true;
	}
	if (!idle) {
		std::printf("%s: the file system's writes or the disk did not go idle at the frozen instant: "
			    "nothing captured\n",
			    name);
		run.world_failed = true;
	} else if (!run.outcome.status && !run.captured) {
		std::printf("%s: the snapshot never froze the file system\n", name);
		run.world_failed = true;
	}
	if (int err = writers.stop()) {
		std::printf("%s: a writer failed with %d\n", name, err);
		run.world_failed = true;
	}
	run.log = emu::klog_since(mark);
	return run;
}

// Reports a backup's end: the failure with its step, meaning and the
// driver's error lines, or the check of its image and a summary. The exit
// status this backup calls for.
int report(const char *name, const backup_run &run, const world &w, const std::vector<uint8_t> &image)
{
	const testbed::backup_outcome &out = run.outcome;
	int ret = run.world_failed ? exit_world_failed : exit_exact;
	if (out.status) {
		std::printf("%s backup FAILED at %s: %s %ld (%s)\n", name, out.failed_step.c_str(),
			    out.by_state ? "state" : "status", out.status,
			    meaning(out.by_state ? state_meaning : status_meaning, out.status).c_str());
		if (out.failed_step == "copy-on-write")
			std::printf("  the driver failed the backup on its own, on the write path after the snapshot, "
				    "where it saves the old content of written blocks\n");
		if (!out.refused_step.empty())
			std::printf("  after that, %s was refused: status %ld (%s)\n", out.refused_step.c_str(),
				    out.refused_status, meaning(status_meaning, out.refused_status).c_str());
		print_driver_errors(run.log);
		print_statistics(name, run.log);
		return std::max(ret, int(exit_backup_failed));
	}
	std::printf("%s: comparing the image with the device at the snapshot\n", name);
	uint64_t bad = run.captured ? compare(name, image, w.reference, w.fs->blocksize()) : 0;
	const testbed::backup_times &t = out.times;
	uint64_t blocks = out.read.count();
	double mib = double(blocks) * out.block_size / (1 << 20);
	std::printf("%s backup: %" PRIu64 " blocks (%.1f MiB) read%s in %.2f s, %.1f MiB/s; %s\n", name, blocks,
		    mib, out.incremental ? ", changed blocks only" : "", t.read, t.read > 0 ? mib / t.read : 0.0,
		    !run.captured ? "not checked" : bad ? "IMAGE DIFFERS" : "image exact");
	if (bad)
		std::printf("  %" PRIu64 " blocks differ from the device at the snapshot\n", bad);
	std::printf("  snapshot taken %.3f s after the open; phases: start %.3f s, snapshot %.3f s, block map "
		    "%.3f s, reads %.2f s, close %.3f s\n",
		    t.start + t.snapshot, t.start, t.snapshot, t.map, t.read, t.close);
	double frozen = print_statistics(name, run.log);
	std::printf("%s backup: file system frozen %.3f s by the driver's count; of that, the check's capture "
		    "of the device took %.3f s\n",
		    name, frozen, run.capture_s);
	if (bad)
		ret = std::max(ret, int(exit_not_exact));
	return ret;
}

}  // namespace

int main(int argc, char **argv)
{
	options o = parse(argc, argv);
	emu::seed(o.seed);
	struct module *mod = nullptr;
	if (int err = emu::insmod(testbed::module_path(), &mod)) {
		std::printf("insmod korvel failed: %d\n", err);
		return exit_world_failed;
	}
	int ret = exit_exact;
	// The module goes before the disk: its unload gives the disk's queue
	// back its own function.
	auto wp = std::make_unique<world>(o);
	{
		world &w = *wp;
		if (w.fs->result()) {
			std::printf("mount failed: %d\n", w.fs->result());
			return exit_world_failed;
		}
		std::printf("korvel on %s: disk of %" PRIu64 " MiB, file system of %" PRIu64
			    " blocks of %lu bytes, %" PRIu64 " + %" PRIu64 " writers\n",
			    UTS_RELEASE, o.disk_mb, uint64_t(w.fs->blocks()), w.fs->blocksize(), o.writers,
			    o.raw_writers);
		// The first, whole capture happens here, while nothing writes: at
		// the frozen instants only the changes are copied.
		w.capture();
		testbed::agent a("korvel-backup");
		std::vector<uint8_t> image;

		backup_run full = backup_under_load(o, w, a, nullptr, image, "full");
		ret = std::max(ret, report("full", full, w, image));
		if (!full.outcome.status) {
			backup_run inc = backup_under_load(o, w, a, &full.outcome.next_key, image, "incremental");
			ret = std::max(ret, report("incremental", inc, w, image));
			if (!inc.outcome.status && !inc.outcome.incremental) {
				std::printf("incremental backup: the driver kept no changed-block map, all blocks were "
					    "read\n");
				ret = std::max(ret, int(exit_backup_failed));
			}
		}
	}
	int unload = emu::rmmod(mod);
	wp.reset();
	for (auto &l : emu::last_unload_leftovers()) {
		std::printf("left behind at unload: %s\n", l.c_str());
		ret = std::max(ret, int(exit_world_failed));
	}
	for (auto &b : emu::bugs()) {
		std::printf("kernel bug: %s\n", b.c_str());
		ret = std::max(ret, int(exit_world_failed));
	}
	if (unload) {
		std::printf("rmmod korvel failed: %d\n", unload);
		ret = std::max(ret, int(exit_world_failed));
	}
	const char *verdict[] = {"both images exact", "IMAGES NOT EXACT", "", "BACKUP FAILED",
				 "TEST WORLD FAILED"};
	std::printf("%s (exit status %d)\n", verdict[ret], ret);
	return ret;
}
