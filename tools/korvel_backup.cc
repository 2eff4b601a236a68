// korvel's main job on this machine: loads the driver into the emulated
// kernel, mounts a file system on an emulated disk, keeps writers busy,
// runs a full backup and then an incremental one through the control
// device, and checks both images against the device at each snapshot.
// The exit statuses are listed in the usage text.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include "emu/emu.h"
#include "emu/ledger.h"
#include "emu/loader.h"
#include "emu/machine.h"
#include "korvel.h"
#include "linux/version.h"
#include "testbed/backup.h"
#include "testbed/disk.h"
#include "testbed/fs.h"
#include "testbed/world.h"
#include "tools/korvel_backup_blocks.h"
#include "tools/korvel_backup_image.h"
#include "tools/korvel_backup_options.h"
#include "tools/korvel_backup_plan.h"

namespace {

using namespace korvel_backup;
using clock_type = std::chrono::steady_clock;

void out_of_host_memory();

// The job's lines on standard output. While a step runs, a reminder says
// every few seconds what it still waits for, so a slow disk never leaves
// the screen quiet for long. Lines printed with plain printf must come
// while no step runs, or they could meet a reminder mid-line.
class reporter {
public:
	// The thread gets the stack the memory plan counts, not the host's
	// default, which ulimit -s sizes and could take the process's room.
	reporter()
	{
		pthread_attr_t attr;
		pthread_attr_init(&attr);
		pthread_attr_setstacksize(&attr, reporter_stack_bytes);
		int err = pthread_create(&ticker_, &attr, [](void *self) -> void * {
			static_cast<reporter *>(self)->remind();
			return nullptr;
		}, this);
		pthread_attr_destroy(&attr);
		if (err)
			out_of_host_memory();
	}
	~reporter()
	{
		{
			std::lock_guard<std::mutex> l(m_);
			stopping_ = true;
		}
		cv_.notify_all();
		pthread_join(ticker_, nullptr);
	}
	reporter(const reporter &) = delete;
	reporter &operator=(const reporter &) = delete;
	void say(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
	{
		std::lock_guard<std::mutex> l(m_);
		va_list ap;
		va_start(ap, fmt);
		std::vprintf(fmt, ap);
		va_end(ap);
		std::putchar('\n');
		last_line_ = clock_type::now();
	}
	// Starts a step whose reminders read "what, N s so far"; "" ends it.
	void step(const std::string &what)
	{
		std::lock_guard<std::mutex> l(m_);
		what_ = what;
		step_start_ = clock_type::now();
	}
	// Says how the running step has come along, for its reminders.
	void update(const std::string &what)
	{
		std::lock_guard<std::mutex> l(m_);
		what_ = what;
	}

private:
	static constexpr std::chrono::seconds quiet{2};

	void remind()
	{
		std::unique_lock<std::mutex> l(m_);
		for (;;) {
			cv_.wait_for(l, std::chrono::milliseconds(250), [this] { return stopping_; });
			if (stopping_)
				return;
			auto now = clock_type::now();
			if (what_.empty() || now - last_line_ < quiet)
				continue;
			std::printf("%s, %.0f s so far\n", what_.c_str(),
				    std::chrono::duration<double>(now - step_start_).count());
			last_line_ = now;
		}
	}

	std::mutex m_;
	std::condition_variable cv_;
	bool stopping_ = false;
	std::string what_;
	clock_type::time_point step_start_, last_line_ = clock_type::now();
	pthread_t ticker_;	// started last, once the rest is made
};

// An amount of bytes in B, KiB, MiB or GiB with three significant digits,
// so an amount that is not zero never shows as zero.
std::string bytes_text(double bytes)
{
	static const char *const units[] = {"B", "KiB", "MiB", "GiB"};
	size_t u = 0;
	while (bytes >= 1024 && u + 1 < std::size(units)) {
		bytes /= 1024;
		u++;
	}
	int decimals = bytes == 0 || bytes >= 100 ? 0 : bytes >= 10 ? 1 : 2;
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%.*f %s", decimals, bytes, units[u]);
	return buf;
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
		: sweep_(blocks, o.seed * 31 + emu::random_u64())
	{
		// Only a world that counts the raw writers' blocks walks them;
		// in any other, no write touches the walk.
		const bool walks = o.raw_writes_first != 0;
		for (unsigned i = 0; i < o.writers + o.raw_writers; i++) {
			bool is_raw = i >= o.writers;
			uint32_t id = i + 1;
			auto rng = std::make_shared<uint64_t>(o.seed * 7919 + id * 104729 + emu::random_u64());
			std::string name = (is_raw ? "rawwriter" : "fswriter") + std::to_string(id);
			kinds_.push_back(is_raw ? task_kind::raw : task_kind::fs);
			tasks_.push_back(std::make_unique<testbed::writer>(name.c_str(), [=, this, &fs, &o](uint64_t round) {
				*rng = *rng * 6364136223846793005ull + 1442695040888963407ull;
				// The low bits choose whether a file-system write goes
				// through at once, the rest the block.
				uint64_t r = *rng >> 33;
				uint64_t block = random_block(r >> 2, blocks);
				const bool walked = walks && is_raw && sweep_.next(block);
				std::vector<uint8_t> buf(fs.blocksize());
				fill_block(buf, block, id, round);
				int err = is_raw ? testbed::bdev_write(raw, block * (fs.blocksize() / 512), buf.data(), buf.size())
						 : fs.write(block, buf.data(), r % 4 == 0);
				if (walked && !err)
					sweep_.written();
				if (o.write_delay_us)
					std::this_thread::sleep_for(std::chrono::microseconds(o.write_delay_us));
				return err;
			}));
		}
		// The kernel's flusher: dirty blocks are written back every
		// quarter second, so neither the file system's dirty copies nor
		// the writeback a freeze must do grow with the backup's length.
		if (o.writers) {
			kinds_.push_back(task_kind::flusher);
			tasks_.push_back(std::make_unique<testbed::writer>("flusher", [&fs](uint64_t) {
				std::this_thread::sleep_for(std::chrono::milliseconds(250));
				return fs.sync();
			}));
		}
	}
	~load() { stop(); }
	// Holds, between writes, the writers the freeze does not hold: the
	// raw writers, and the flusher, whose write-back of what writes past
	// the file system's gate left dirty would land while it is frozen,
	// after the check's capture and before the driver saves old contents.
	// False when one could not be held (one that ended on an error writes
	// nothing more, and stop() reports it).
	bool pause_unheld()
	{
		bool held = true;
		for (size_t i = 0; i < tasks_.size(); i++)
			if (kinds_[i] != task_kind::fs && !tasks_[i]->pause() && !tasks_[i]->error())
				held = false;
		return held;
	}
	// From now on, the raw writers walk every block once and their writes
	// are counted. Called while they are held, so each counted write comes
	// after.
	void count_raw_blocks() { sweep_.begin(); }
	// Waits until the raw writers have written n blocks since
	// count_raw_blocks(), handing each new count to progress; they then
	// choose their blocks at random again.
	sweep_end wait_raw_blocks(uint64_t n, std::chrono::milliseconds stall_limit,
				  const std::function<void(uint64_t)> &progress)
	{
		// A writer that ended on an error failed the world, and the block
		// it took from the walk may never be written.
		auto failed = [this] {
			for (size_t i = 0; i < tasks_.size(); i++)
				if (kinds_[i] == task_kind::raw && tasks_[i]->error())
					return true;
			return false;
		};
		sweep_end end = wait_written(sweep_, n, failed, stall_limit, progress);
		sweep_.end();
		return end;
	}
	uint64_t raw_blocks_written() const { return sweep_.written_count(); }
	void resume_unheld()
	{
		for (size_t i = 0; i < tasks_.size(); i++)
			if (kinds_[i] != task_kind::fs)
				tasks_[i]->resume();
	}
	// Stops every writer: the first error any of them met, or 0.
	int stop()
	{
		int err = 0;
		for (auto &t : tasks_)
			t->request_stop();
		for (auto &t : tasks_) {
			t->stop();
			if (!err)
				err = t->error();
			rounds_ += t->rounds();
		}
		tasks_.clear();
		kinds_.clear();
		return err;
	}
	uint64_t rounds() const { return rounds_; }
	// The writer tasks, the flusher among them.
	size_t tasks() const { return tasks_.size(); }

private:
	block_sweep sweep_;	// first: the writers use it until stop()
	std::vector<std::unique_ptr<testbed::writer>> tasks_;
	// The freeze holds the file-system writers; the raw writers and the
	// flusher are held around the snapshot.
	enum class task_kind { fs, raw, flusher };
	std::vector<task_kind> kinds_;	// one a task
	uint64_t rounds_ = 0;
};

// How long a hold of the reads waits with no raw block written before it
// gives up: a write waits for the writer's pause and for the disk to serve
// the save of its old content and the write itself behind a full queue of
// bios (64), far less than this; the minute is for a loaded machine.
std::chrono::milliseconds raw_stall_limit(const options &o)
{
	const uint64_t us = 60'000'000 + 4 * o.write_delay_us + 2 * 65 * o.disk_delay_us;
	return std::chrono::milliseconds(us / 1000);
}

struct world {
	explicit world(const options &o)
	{
		testbed::disk_options d;
		d.sectors = o.disk_mb * 2048;
		d.partitions = {{2048, d.sectors - 2048}};
		d.delay_us = unsigned(o.disk_delay_us);
		d.max_queued = 64;
		d.record_served = false;
		disk = std::make_unique<testbed::disk>(d);
		fs = std::make_unique<testbed::filesystem>(disk->dev(1), unsigned(o.block_size));
		fs->set_dirty_limit(size_t(dirty_limit_blocks(o)));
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
	// a capture at the frozen instant costs what the writers changed. The
	// sectors come in ascending order and are gathered into large writes.
	void capture()
	{
		const uint64_t bytes = uint64_t(fs->blocks()) * fs->blocksize();
		if (reference.size() != bytes)
			reference.resize(bytes);
		captured_seq = disk->read_raw_since(captured_seq, 2048, bytes,
						    [this](uint64_t offset, const uint8_t *data, size_t len) {
							    reference.write(offset, data, len);
						    });
	}
	std::unique_ptr<testbed::disk> disk;
	std::unique_ptr<testbed::filesystem> fs;
	struct block_device *raw = nullptr;
	image_file reference{"the check's reference image"};
	uint64_t captured_seq = 0;
};

// The first error of either image file, or null: the test world failed.
const char *image_failure(const world &w, const image_file &image)
{
	return w.reference.failed() ? w.reference.error().c_str() : image.failed() ? image.error().c_str() : nullptr;
}

// Blocks that differ between image and expected; the first few are named.
// When a file could not be read or written, nothing is judged: the
// caller reports the file's error.
uint64_t compare(reporter &rep, const char *what, image_file &image, image_file &expected, unsigned block_size)
{
	if (image.failed() || expected.failed())
		return 0;
	size_t blocks = size_t(expected.size() / block_size);
	if (image.size() != expected.size()) {
		rep.say("%s: image of %zu bytes, device of %zu", what, size_t(image.size()), size_t(expected.size()));
		return blocks ? blocks : 1;
	}
	image_difference d = compare_images(image, expected, block_size);
	if (!d.error.empty())
		return 0;
	for (uint64_t b : d.first)
		rep.say("%s: block %zu differs from the device at the snapshot", what, size_t(b));
	return d.blocks;
}

// What the driver's statuses and a backup's states mean.
const std::map<long, const char *> status_meaning = {
	{0, "success"},
	{1, "driver not initialised, or no request function found for the device's queue"},
	{2, "invalid request, argument, range or state"},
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
// Status 2 is the driver's answer to many things; at these steps it can
// only mean these.
const std::map<std::string, const char *> status_2_at_step = {
	{"block size", "the device numbers are out of range"},
	{"start", "the device numbers are out of range, the device is not numbered within its disk, or the "
		  "file-system size given exceeds the partition"},
	{"snapshot", "the backup was not started, changed-block tracking could not be set up for the device, or "
		     "the driver could not hook the device's queue or freeze its file system"},
	{"load block map", "the backup was no longer at its snapshot (state 4): it had failed since"},
	{"read blocks", "the backup had failed meanwhile or was not at its snapshot, or the range or the window "
			"was not valid"},
	{"close", "the handle had no backup"},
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

// What a command's status means at the step that got it.
std::string status_meaning_at(const std::string &step, long status)
{
	auto it = status_2_at_step.find(step);
	if (status == 2 && it != status_2_at_step.end())
		return it->second;
	return meaning(status_meaning, status);
}

// One line of the driver's statistics as shown: its group, a label that
// says what the driver's counter counts, and the unit of its value.
// Every "not freed by the close" counter is read after the close freed
// what the backup held: anything but 0 there is a leak.
struct stat_label {
	const char *group, *label, *unit;
};
const char *const stat_groups[] = {"device", "copy-on-write cache", "reads for the agent", "memory",
				   "commands and freeze"};
const std::map<std::string, stat_label> stat_labels = {
	{"device", {"device", "device", ""}},
	{"state", {"device", "state at close", ""}},
	{"block size", {"device", "block size", "bytes"}},
	{"partition size (KB)", {"device", "partition size", "KiB"}},
	{"file system size (blocks)", {"device", "file-system size", "blocks"}},
	{"partition start (sector)", {"device", "partition start", "sectors"}},
	{"blocks per page", {"device", "blocks per page", ""}},
	{"max cache size in blocks", {"copy-on-write cache", "limit (--cache-blocks or the machine's)", "blocks"}},
	{"total cached blocks", {"copy-on-write cache", "old contents saved", "blocks"}},
	{"current cached blocks", {"copy-on-write cache", "saved blocks not freed by the close", "blocks"}},
	{"peak cached blocks", {"copy-on-write cache", "most held at once", "blocks"}},
	{"total block cache data structures", {"copy-on-write cache", "entries made, one per saved block", ""}},
	{"current block cache data structures", {"copy-on-write cache", "entries not freed by the close", ""}},
	{"blocks cleaned from cache", {"copy-on-write cache", "saved blocks dropped: not in the map", "blocks"}},
	{"total pages allocated", {"memory", "pages allocated (maps, windows, saves)", "pages"}},
	{"current pages allocated", {"memory", "pages not freed by the close", "pages"}},
	{"pages allocated for write journal", {"memory", "changed-block maps of all devices", "pages"}},
	// A block sent to the disk whose old content was saved meanwhile takes
	// the saved content instead: it counts in both.
	{"total reads from disk", {"reads for the agent", "blocks read from the disk", "blocks"}},
	{"total reads from cache", {"reads for the agent", "old contents used, some over disk reads", "blocks"}},
	{"total Block Requests allocated", {"reads for the agent", "disk reads, the saves' included", ""}},
	{"current Block Requests allocated", {"reads for the agent", "disk reads not freed by the close", ""}},
	{"max buffer size in pages", {"reads for the agent", "read window size", "pages"}},
	{"buffer pages allocated", {"reads for the agent", "window pages still mapped at close", "pages"}},
	{"commands processed", {"commands and freeze", "commands on this handle", ""}},
	{"time to freeze in seconds", {"commands and freeze", "freeze call, write-back included", "s"}},
	{"time frozen in seconds", {"commands and freeze", "frozen: freeze call to thaw", "s"}},
};

// A count's unit: "1 page", "2 pages".
std::string unit_of(const std::string &value, const std::string &unit)
{
	if (value == "1" && unit.size() > 1 && unit.back() == 's')
		return unit.substr(0, unit.size() - 1);
	return unit;
}

// The driver's two freeze times of one backup, in seconds; -1 when not
// logged.
struct freeze_times {
	double to_freeze = -1;	// the freeze call: write-back, then the gate on new writes
	double frozen = -1;	// from the freeze call to the thaw
};

// The driver's statistics of one backup from its kernel log lines, grouped
// and labelled.
freeze_times print_statistics(const char *name, const std::vector<std::string> &log)
{
	const std::string tag = "printStats: ";
	std::map<std::string, std::vector<std::string>> groups;
	freeze_times t;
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
		if (key == "time to freeze in seconds")
			t.to_freeze = std::strtod(value.c_str(), nullptr);
		if (key == "time frozen in seconds")
			t.frozen = std::strtod(value.c_str(), nullptr);
		std::string unit = unit_of(value, l.unit);
		if (key == "state")
			value += " (" + meaning(state_meaning, std::strtol(value.c_str(), nullptr, 10)) + ")";
		char buf[256];
		std::snprintf(buf, sizeof(buf), "    %-40s %s%s%s", l.label, value.c_str(), unit.empty() ? "" : " ",
			      unit.c_str());
		groups[l.group].push_back(buf);
	}
	if (groups.empty()) {
		std::printf("%s backup: the driver logged no statistics\n", name);
		return t;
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
	return t;
}

// Lines at error level or above that every backup logs: none of them
// explains a failure.
const char *const routine_errors[] = {
	"ioctlSnapShot: Going to freez",
};

// The driver's lines that explain a failed backup: those at error level
// or above (<0> to <3>), but for the routine ones.
void print_driver_errors(const std::vector<std::string> &log)
{
	std::vector<std::string> errors;
	for (const std::string &line : log) {
		if (line.size() < 3 || line[0] != '<' || line[1] < '0' || line[1] > '3' || line[2] != '>')
			continue;
		if (std::none_of(std::begin(routine_errors), std::end(routine_errors),
				 [&](const char *r) { return line.find(r) != std::string::npos; }))
			errors.push_back(line);
	}
	if (errors.empty()) {
		std::printf("  the driver logged no error\n");
		return;
	}
	std::printf("  the driver's lines that explain it:\n");
	const size_t shown = 20;
	for (size_t i = 0; i < errors.size() && i < shown; i++)
		std::printf("    %s\n", errors[i].c_str());
	if (errors.size() > shown)
		std::printf("    ... and %zu more\n", errors.size() - shown);
}

// The emulated machine as the memory plan sizes it, and the copy-on-write
// cache's limit within it.
struct machine {
	memory_plan plan;
	emu::memory_zones size;
	uint64_t cache_blocks;	// the limit the backups pass to the driver
	uint64_t cache_fits;	// what the machine's low memory holds, or UINT64_MAX
};

constexpr uint64_t MiB = 1 << 20;

// Gives the kernel the zones the plan sized; a zone set in the
// environment keeps its size, read the kernel's own way.
machine size_machine(const options &o)
{
	machine m;
	m.plan = plan_memory(o);
	if (m.plan.applies) {
		emu::set_memory_size({size_t(m.plan.low), size_t(m.plan.high)});
		// Low memory in a pool mapped now: the cache can fill it, never
		// the process, and the writes in flight keep their room in it.
		emu::set_host_pool(size_t(m.plan.pool), size_t(m.plan.pool_reserve));
	}
	m.size = emu::memory_size();
	m.cache_fits = m.plan.cache_fits;
	m.cache_blocks = m.plan.cache_blocks;
	return m;
}

// One backup under the load. The reference image is brought up to the
// device at the frozen instant with the writers running: the file-system
// writers are held by the freeze and their data is on the disk; the raw
// writers and the flusher, which the freeze does not hold, are held from
// just before the snapshot command until it returns.
struct backup_run {
	testbed::backup_outcome outcome;
	bool captured = false;
	double capture_s = 0;		// the capture at the frozen instant
	bool world_failed = false;	// a writer failed or could not be held
	std::vector<std::string> log;	// the kernel log of this backup
};

backup_run backup_under_load(reporter &rep, const options &o, const machine &m, world &w, testbed::agent &a,
			     const AMSessionKey *key, image_file &image, const char *name)
{
	const std::string still = std::string(name) + ": still ";
	rep.say("%s backup: starting", name);
	rep.step(still + "starting the backup");
	backup_run run;
	size_t mark = emu::klog_mark();
	uint64_t blocks = w.fs->blocks();
	load writers(o, *w.fs, w.raw, blocks);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));

	testbed::backup_plan plan;
	plan.major = 8;
	plan.minor = 1;
	plan.max_cache_blocks = uint32_t(m.cache_blocks);
	plan.key = key;
	uint64_t last_pct = 0;
	plan.progress = [&](uint64_t done, uint64_t total) {
		uint64_t pct = total ? done * 100 / total : 100;
		char now[96];
		std::snprintf(now, sizeof(now), "%" PRIu64 " of %" PRIu64 " blocks (%" PRIu64 "%%)", done, total, pct);
		if (!done) {
			rep.say("%s: snapshot taken; reading %" PRIu64 " blocks", name, total);
			rep.step(still + "reading, " + now + " read");
		} else {
			rep.update(still + "reading, " + now + " read");
			if (pct / 10 != last_pct / 10 || done == total)
				rep.say("%s: read %s", name, now);
		}
		last_pct = pct;
	};
	bool writers_held = true;
	plan.before_snapshot = [&] {
		rep.step(still + "taking the snapshot (the freeze writes the file system's dirty data back first)");
		writers_held = writers.pause_unheld();
	};
	plan.fs = w.fs.get();
	// Writes through the file system that were past its gate when it froze,
	// and then bios still in the disk, land before the capture: from then
	// on nothing reaches the disk until the driver's snapshot. A write or a
	// disk that never ends leaves the device at the snapshot unknown.
	bool idle = true;
	plan.at_frozen = [&] {
		auto t0 = clock_type::now();
		idle = w.fs->wait_writes_drained() && w.disk->wait_idle();
		if (idle)
			w.capture();
		run.capture_s = std::chrono::duration<double>(clock_type::now() - t0).count();
		run.captured = idle;
	};
	// A test's world may hold the reads until the raw writers have written
	// a number of blocks since the snapshot: each needed a save of its old
	// content first, so a cache smaller than that fills whatever the pace.
	plan.after_snapshot = [&] {
		const uint64_t n = o.raw_writes_first;
		if (n)
			writers.count_raw_blocks();
		writers.resume_unheld();
		if (n) {
			const std::string holding = still + "holding the reads until the raw writers have written " +
						    std::to_string(n) + " blocks since the snapshot (KORVEL_RAW_WRITES_FIRST)";
			rep.step(holding);
			const std::chrono::milliseconds limit = raw_stall_limit(o);
			sweep_end end = writers.wait_raw_blocks(n, limit, [&](uint64_t written) {
				rep.update(holding + ": " + std::to_string(written) + " of " + std::to_string(n) + " written");
			});
			const uint64_t written = writers.raw_blocks_written();
			if (end == sweep_end::written) {
				rep.say("%s: the raw writers wrote %" PRIu64 " blocks since the snapshot; the reads begin",
					name, n);
			} else if (end == sweep_end::writer_failed) {
				rep.say("%s: a raw writer ended on an error when %" PRIu64 " of %" PRIu64
					" blocks were written since the snapshot; the reads are held no longer",
					name, written, n);
				run.world_failed = true;
			} else {
				rep.say("%s: the raw writers wrote no block for %lld s, %" PRIu64 " of %" PRIu64
					" written since the snapshot; the reads are held no longer",
					name, static_cast<long long>(limit.count() / 1000), written, n);
				run.world_failed = true;
			}
		}
		rep.step(still + "setting up the reads (changed-block map, block map, read window)");
	};
	plan.after_reads = [&](testbed::backup_session &) {
		rep.say("%s: all blocks read; closing the backup (the driver hands on held writes, frees its cache "
			"and logs its statistics)",
			name);
		rep.step(still + "closing the backup");
	};
	// A failed backup ends with its handle's close too, and a close that
	// frees a large cache takes long: the reads have stopped by then.
	plan.before_failed_close = [&](testbed::backup_session &) {
		rep.step(still + "closing the failed backup (the driver frees its cache)");
	};
	run.outcome = testbed::run_backup(a, plan, [&image](uint64_t offset, const uint8_t *data, size_t len) {
		image.write(offset, data, len);
	});
	// The image spans the device, as the driver gave its size.
	if (run.outcome.block_size)
		image.resize(uint64_t(run.outcome.total_blocks) * run.outcome.block_size);
	if (!writers_held) {
		rep.say("%s: a raw writer or the flusher could not be held for the snapshot", name);
		run.world_failed = true;
	}
	if (!idle) {
		rep.say("%s: the file system's writes or the disk did not go idle at the frozen instant: nothing "
			"captured",
			name);
		run.world_failed = true;
	} else if (!run.outcome.status && !run.captured) {
		rep.say("%s: the snapshot never froze the file system", name);
		run.world_failed = true;
	}
	if (writers.tasks()) {
		rep.say("%s: stopping the writers", name);
		rep.step(still + "stopping the writers (each ends its current write)");
	}
	if (int err = writers.stop()) {
		rep.say("%s: a writer failed with %d", name, err);
		run.world_failed = true;
	}
	rep.step("");
	run.log = emu::klog_since(mark);
	return run;
}

bool logged(const std::vector<std::string> &log, const char *text)
{
	return std::any_of(log.begin(), log.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

// What gives the cache more room, or "" when nothing does: when the
// process caps it, a smaller disk, which leaves the process more, where
// the smallest disk the option allows would; else a larger
// KORVEL_LOWMEM_MB, up to what the process backs whole.
std::string more_low_memory(const options &o, const machine &m)
{
	const memory_plan &p = m.plan;
	options smallest = o;
	smallest.disk_mb = least_disk_mb;
	if (p.process_bound && plan_memory(smallest).cache_blocks > p.cache_blocks)
		return "a smaller --disk-mb leaves the machine more";
	if (p.low_set && p.low_most > p.low)
		return "a larger KORVEL_LOWMEM_MB, up to " + std::to_string(p.low_most / MiB) + " here, gives the machine more";
	return "";
}

// Where the machine's cap of the cache comes from, as the report says it.
const char *machine_cap_source(const memory_plan &p)
{
	return p.low_set && p.process_bound ? "what the process backs of the low memory beside the rest"
					    : "what the low memory holds beside the rest";
}

// What the cache's room is, to follow "all that": what the process backs
// of a low memory set larger, or what the machine's low memory holds.
std::string cache_room(const machine &m)
{
	const std::string low = "the emulated machine's low memory (" + std::to_string(m.size.low / MiB) + " MiB)";
	return m.plan.low_set && m.plan.process_bound ? "the process backs of " + low : low + " holds";
}

// What to change when the cache failed the backup (state 10): the cache
// reached its limit, the option's or the machine's, or the machine's
// memory ran out under it. Only a change that helps is named.
void print_cache_hint(const options &o, const machine &m, const std::vector<std::string> &log)
{
	const double low_mib = double(m.size.low) / MiB;
	const std::string more = more_low_memory(o, m);
	const char *writers = "fewer or slower writers (--writers, --write-delay-us) make fewer saves";
	if (!logged(log, "configured max cache memory reached")) {
		std::printf("  the emulated machine's low memory (%.0f MiB) ran out under the cache: %s%s%s%s\n", low_mib,
			    more.c_str(), more.empty() ? "" : "; ",
			    m.cache_blocks == o.cache_blocks ? "a smaller --cache-blocks stops the cache at its limit "
							       "first; "
							     : "",
			    writers);
		return;
	}
	if (m.cache_blocks < o.cache_blocks || (m.cache_blocks == m.cache_fits && o.cache_blocks)) {
		// The machine is the limit: a larger --cache-blocks changes nothing.
		std::printf("  the cache held %" PRIu64 " blocks, all that %s beside the rest%s%s: %s%s%s\n",
			    m.cache_blocks, cache_room(m).c_str(),
			    m.cache_blocks < o.cache_blocks ? ", fewer than --cache-blocks " : "",
			    m.cache_blocks < o.cache_blocks ? std::to_string(o.cache_blocks).c_str() : "", more.c_str(),
			    more.empty() ? "" : "; ", writers);
		return;
	}
	std::string most = m.cache_fits == UINT64_MAX ? std::string()
			   : " (the machine's memory holds up to " + std::to_string(m.cache_fits) + ")";
	if (o.cache_blocks == 0)
		std::printf("  --cache-blocks 0 allows no cache at all: a larger --cache-blocks%s gives it room\n",
			    most.c_str());
	else
		std::printf("  the cache reached its limit, --cache-blocks %" PRIu64 ": a larger --cache-blocks%s gives it "
			    "more room; %s\n",
			    o.cache_blocks, most.c_str(), writers);
}

// Reports a backup's end: the failure with its step, meaning and the
// driver's lines that explain it, or the check of its image and a summary.
// The exit status this backup calls for.
int report(reporter &rep, const options &o, const machine &m, const char *name, const backup_run &run, world &w,
	   image_file &image)
{
	const testbed::backup_outcome &out = run.outcome;
	int ret = run.world_failed ? exit_world_failed : exit_exact;
	// An image file that could not be written or read fails the test world,
	// never the image: it is said once the rest of the report is out.
	auto lost_image = [&] {
		const char *err = image_failure(w, image);
		if (err)
			std::printf("%s: %s\n", name, err);
		return err ? int(exit_world_failed) : exit_exact;
	};
	if (out.status) {
		std::printf("%s backup FAILED at %s: %s %ld (%s)\n", name, out.failed_step.c_str(),
			    out.by_state ? "state" : "status", out.status,
			    out.by_state ? meaning(state_meaning, out.status).c_str()
					 : status_meaning_at(out.failed_step, out.status).c_str());
		if (out.failed_step == "copy-on-write")
			std::printf("  the driver failed the backup on its own, on the write path after the snapshot, "
				    "where it saves the old content of written blocks\n");
		if (out.by_state && out.status == 10)
			print_cache_hint(o, m, run.log);
		// A command refused for a backup already failed is refused for
		// that state, whatever the status means at its step elsewhere.
		if (!out.refused_step.empty() && out.by_state && out.refused_status == 2)
			std::printf("  after that, %s was refused: status 2 (the backup had failed: state %ld)\n",
				    out.refused_step.c_str(), out.status);
		else if (!out.refused_step.empty())
			std::printf("  after that, %s was refused: status %ld (%s)\n", out.refused_step.c_str(),
				    out.refused_status, status_meaning_at(out.refused_step, out.refused_status).c_str());
		print_driver_errors(run.log);
		print_statistics(name, run.log);
		return std::max({ret, int(exit_backup_failed), lost_image()});
	}
	rep.say("%s: comparing the image with the device at the snapshot", name);
	rep.step(std::string(name) + ": still comparing the image with the device at the snapshot");
	uint64_t bad = run.captured ? compare(rep, name, image, w.reference, w.fs->blocksize()) : 0;
	rep.step("");
	const bool checked = run.captured && !image_failure(w, image);
	ret = std::max(ret, lost_image());
	const testbed::backup_times &t = out.times;
	uint64_t blocks = out.read.count();
	double bytes = double(blocks) * out.block_size;
	std::printf("%s backup: %" PRIu64 " blocks (%s) read%s in %.2f s, %s/s; %s\n", name, blocks,
		    bytes_text(bytes).c_str(), out.incremental ? ", changed blocks only" : "", t.read,
		    bytes_text(t.read > 0 ? bytes / t.read : 0).c_str(),
		    !checked ? "not checked" : bad ? "IMAGE DIFFERS" : "image exact");
	if (bad)
		std::printf("  %" PRIu64 " blocks differ from the device at the snapshot\n", bad);
	std::printf("  snapshot taken %.3f s after the open; phases: start %.3f s, snapshot %.3f s, block map "
		    "%.3f s, reads %.2f s, close %.3f s\n",
		    t.start + t.snapshot, t.start, t.snapshot, t.map, t.read, t.close);
	freeze_times f = print_statistics(name, run.log);
	// The capture runs in the file system's freeze, at its frozen instant,
	// so it is part of the freeze call's time.
	std::printf("%s backup: file system frozen %.3f s by the driver's count, from its freeze call to the thaw\n"
		    "  of that, the freeze call took %.3f s: the file system's write-back, then the check's capture "
		    "of the device at the frozen instant (%.3f s)\n",
		    name, f.frozen, f.to_freeze, run.capture_s);
	if (bad)
		ret = std::max(ret, int(exit_not_exact));
	return ret;
}

// The host refused memory the plan counted on: the kernel has said so on
// standard error; the job ends as a failed world.
void out_of_host_memory()
{
	static const char line[] = "TEST WORLD FAILED: the agent's process ran out of memory; a smaller --disk-mb "
				   "or fewer writers leave it more (exit status 4)\n";
	fflush(stdout);
	ssize_t written = write(STDOUT_FILENO, line, sizeof(line) - 1);
	(void)written;  // the status says it all when the line cannot go out
	_exit(exit_world_failed);
}

}  // namespace

int main(int argc, char **argv)
{
	// Before any thread: the plan counts the host allocator's arenas.
	mallopt(M_ARENA_MAX, host_arenas);
	const caller agent = {"korvel-backup", "korvel-backup", UTS_RELEASE};
	options o = parse_options(argc, argv, agent);
	// Progress must show as it happens when the output goes to a pipe too.
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	emu::on_host_out_of_memory(out_of_host_memory);
	reporter rep;
	emu::seed(o.seed);
	const machine m = size_machine(o);
	struct module *mod = nullptr;
	if (int err = emu::insmod(testbed::module_path(), &mod)) {
		rep.say("insmod korvel failed: %d", err);
		return exit_world_failed;
	}
	int ret = exit_exact;
	// The module goes before the disk: its unload gives the disk's queue
	// back its own function.
	auto wp = std::make_unique<world>(o);
	{
		world &w = *wp;
		if (w.fs->result()) {
			rep.say("mount failed: %d", w.fs->result());
			return exit_world_failed;
		}
		rep.say("korvel on %s: disk of %" PRIu64 " MiB, file system of %" PRIu64 " blocks of %lu bytes, %" PRIu64
			" + %" PRIu64 " writers",
			UTS_RELEASE, o.disk_mb, uint64_t(w.fs->blocks()), w.fs->blocksize(), o.writers, o.raw_writers);
		if (m.size.low != SIZE_MAX)
			rep.say("machine: %.0f MiB of low memory, %.0f MiB of high memory; the copy-on-write cache holds "
				"at most %" PRIu64 " blocks%s%s",
				double(m.size.low) / MiB, double(m.size.high) / MiB, m.cache_blocks,
				m.cache_blocks < o.cache_blocks ? ", " : "",
				m.cache_blocks < o.cache_blocks ? machine_cap_source(m.plan) : "");
		// Both images are files, made before the backups; the reference
		// was made with the world. The first, whole capture happens here,
		// while nothing writes: at the frozen instants only the changes
		// are copied.
		image_file image("the backup's image");
		image.resize(uint64_t(w.fs->blocks()) * w.fs->blocksize());
		w.capture();
		w.reference.flush();
		testbed::agent a("korvel-backup");

		if (const char *err = image_failure(w, image)) {
			rep.say("%s", err);
			ret = exit_world_failed;
		} else {
			backup_run full = backup_under_load(rep, o, m, w, a, nullptr, image, "full");
			ret = std::max(ret, report(rep, o, m, "full", full, w, image));
			if (full.outcome.status) {
				rep.say("incremental backup: not run, since the full backup failed");
			} else if (image_failure(w, image)) {
				rep.say("incremental backup: not run, since the images of the partition could not be kept");
			} else {
				backup_run inc =
					backup_under_load(rep, o, m, w, a, &full.outcome.next_key, image, "incremental");
				ret = std::max(ret, report(rep, o, m, "incremental", inc, w, image));
				if (!inc.outcome.status && !inc.outcome.incremental) {
					rep.say("incremental backup: the driver kept no changed-block map, all blocks were "
						"read");
					ret = std::max(ret, int(exit_backup_failed));
				}
			}
		}
	}
	int unload = emu::rmmod(mod);
	wp.reset();
	for (auto &l : emu::last_unload_leftovers()) {
		rep.say("left behind at unload: %s", l.c_str());
		ret = std::max(ret, int(exit_world_failed));
	}
	for (auto &b : emu::bugs()) {
		rep.say("kernel bug: %s", b.c_str());
		ret = std::max(ret, int(exit_world_failed));
	}
	if (unload) {
		rep.say("rmmod korvel failed: %d", unload);
		ret = std::max(ret, int(exit_world_failed));
	}
	const char *verdict[] = {"both images exact", "IMAGES NOT EXACT", "", "BACKUP FAILED", "TEST WORLD FAILED"};
	rep.say("%s (exit status %d)", verdict[ret], ret);
	return ret;
}
