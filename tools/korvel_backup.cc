// korvel's main job on this machine: loads the driver into the emulated
// kernel, mounts a file system on an emulated disk, keeps writers busy,
// runs a full backup and then an incremental one through the control
// device, and checks both images against the device at each snapshot.
// Exit status 0 when both images were exact.
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "emu/loader.h"
#include "korvel.h"
#include "testbed/backup.h"
#include "testbed/disk.h"
#include "testbed/fs.h"
#include "testbed/world.h"

namespace {

struct options {
	uint64_t disk_mb = 64;
	unsigned block_size = 4096;
	unsigned writers = 4;		// tasks writing through the file system
	unsigned raw_writers = 1;	// tasks writing raw through the partition node
	unsigned write_delay_us = 200;	// pause of each writer between writes
	unsigned disk_delay_us = 50;	// the disk's service time per bio
	unsigned cache_blocks = 1 << 16;
	uint64_t seed = 1;
};

void usage(const char *prog)
{
	std::fprintf(stderr,
		     "usage: %s [--disk-mb N] [--block-size 512|1024|2048|4096] [--writers N]\n"
		     "          [--raw-writers N] [--write-delay-us N] [--disk-delay-us N]\n"
		     "          [--cache-blocks N] [--seed N]\n",
		     prog);
	std::exit(2);
}

options parse(int argc, char **argv)
{
	options o;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (i + 1 >= argc)
			usage(argv[0]);
		uint64_t v = std::strtoull(argv[++i], nullptr, 0);
		if (a == "--disk-mb")
			o.disk_mb = v;
		else if (a == "--block-size")
			o.block_size = unsigned(v);
		else if (a == "--writers")
			o.writers = unsigned(v);
		else if (a == "--raw-writers")
			o.raw_writers = unsigned(v);
		else if (a == "--write-delay-us")
			o.write_delay_us = unsigned(v);
		else if (a == "--disk-delay-us")
			o.disk_delay_us = unsigned(v);
		else if (a == "--cache-blocks")
			o.cache_blocks = unsigned(v);
		else if (a == "--seed")
			o.seed = v;
		else
			usage(argv[0]);
	}
	if (o.disk_mb < 2 || (o.block_size & (o.block_size - 1)) || o.block_size < 512 || o.block_size > 4096)
		usage(argv[0]);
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
		d.delay_us = o.disk_delay_us;
		d.max_queued = 64;
		disk = std::make_unique<testbed::disk>(d);
		fs = std::make_unique<testbed::filesystem>(disk->dev(1), o.block_size);
		raw = disk->open(1);
	}
	~world()
	{
		if (raw)
			disk->close(raw);
		fs.reset();
		disk.reset();
	}
	// The partition as its blocks are on the disk now.
	std::vector<uint8_t> device_image() const
	{
		return disk->read_raw(2048, size_t(fs->blocks()) * fs->blocksize());
	}
	std::unique_ptr<testbed::disk> disk;
	std::unique_ptr<testbed::filesystem> fs;
	struct block_device *raw = nullptr;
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

// One backup under the load. The device image of the snapshot is taken
// at the frozen instant with the writers running: the file-system writers
// are held by the freeze and their data is on the disk; the raw writers,
// which the freeze does not hold, are held from just before the snapshot
// command until it returns.
struct backup_run {
	testbed::backup_outcome outcome;
	std::vector<uint8_t> expected;
	bool writers_held = true;	// every raw writer was held for the snapshot
};

backup_run backup_under_load(const options &o, world &w, testbed::agent &a, const AMSessionKey *key,
			     std::vector<uint8_t> &image, const char *name)
{
	backup_run run;
	uint64_t blocks = w.fs->blocks();
	load writers(o, *w.fs, w.raw, blocks);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));

	testbed::backup_plan plan;
	plan.major = 8;
	plan.minor = 1;
	plan.max_cache_blocks = o.cache_blocks;
	plan.key = key;
	uint64_t last_pct = 101;
	plan.progress = [&](uint64_t done, uint64_t total) {
		uint64_t pct = total ? done * 100 / total : 100;
		if (pct / 10 != last_pct / 10 || done == total) {
			std::printf("%s: read %llu of %llu blocks (%llu%%)\n", name, (unsigned long long)done,
				    (unsigned long long)total, (unsigned long long)pct);
			std::fflush(stdout);
		}
		last_pct = pct;
	};
	plan.before_snapshot = [&] { run.writers_held = writers.pause_raw(); };
	plan.fs = w.fs.get();
	plan.at_frozen = [&] {
		w.disk->wait_idle();
		run.expected = w.device_image();
	};
	plan.after_snapshot = [&] { writers.resume_raw(); };
	run.outcome = testbed::run_backup(a, plan, image);
	if (!run.writers_held)
		std::printf("%s: a raw writer could not be held for the snapshot\n", name);
	if (!run.outcome.status && run.expected.empty())
		std::printf("%s: the snapshot never froze the file system\n", name);
	int err = writers.stop();
	if (err)
		std::printf("%s: a writer failed with %d\n", name, err);
	return run;
}

}  // namespace

int main(int argc, char **argv)
{
	options o = parse(argc, argv);
	emu::seed(o.seed);
	struct module *mod = nullptr;
	if (int err = emu::insmod(testbed::module_path(), &mod)) {
		std::printf("insmod korvel failed: %d\n", err);
		return 1;
	}
	size_t mark = emu::klog_mark();
	bool exact = true;
	// The module goes before the disk: its unload gives the disk's queue
	// back its own function.
	auto wp = std::make_unique<world>(o);
	{
		world &w = *wp;
		if (w.fs->result()) {
			std::printf("mount failed: %d\n", w.fs->result());
			return 1;
		}
		std::printf("disk of %llu MiB, file system of %llu blocks of %u bytes, %u + %u writers\n",
			    (unsigned long long)o.disk_mb, (unsigned long long)w.fs->blocks(), o.block_size,
			    o.writers, o.raw_writers);
		testbed::agent a("korvel-backup");
		std::vector<uint8_t> image;

		backup_run full = backup_under_load(o, w, a, nullptr, image, "full");
		if (full.outcome.status) {
			std::printf("full backup failed at %s: %ld\n", full.outcome.failed_step.c_str(),
				    full.outcome.status);
			exact = false;
		} else {
			uint64_t bad = compare("full", image, full.expected, o.block_size);
			std::printf("full backup: %u blocks read, %llu differ\n", full.outcome.read.count(),
				    (unsigned long long)bad);
			exact = exact && bad == 0 && full.writers_held;

			backup_run inc = backup_under_load(o, w, a, &full.outcome.next_key, image, "incremental");
			if (inc.outcome.status) {
				std::printf("incremental backup failed at %s: %ld\n",
					    inc.outcome.failed_step.c_str(), inc.outcome.status);
				exact = false;
			} else {
				uint64_t bad2 = compare("incremental", image, inc.expected, o.block_size);
				std::printf("incremental backup (%s): %u blocks read, %llu differ\n",
					    inc.outcome.incremental ? "changed blocks only" : "fell back to full",
					    inc.outcome.read.count(), (unsigned long long)bad2);
				exact = exact && inc.outcome.incremental && bad2 == 0 && inc.writers_held;
			}
		}
	}
	std::printf("driver statistics:\n");
	for (auto &line : emu::klog_since(mark))
		if (line.find("printStats") != std::string::npos || line.find("backup finished") != std::string::npos)
			std::printf("  %s\n", line.c_str());
	int ret = emu::rmmod(mod);
	wp.reset();
	for (auto &l : emu::last_unload_leftovers()) {
		std::printf("left behind at unload: %s\n", l.c_str());
		exact = false;
	}
	for (auto &b : emu::bugs()) {
		std::printf("kernel bug: %s\n", b.c_str());
		exact = false;
	}
	if (ret) {
		std::printf("rmmod korvel failed: %d\n", ret);
		exact = false;
	}
	std::printf("%s\n", exact ? "both images exact" : "IMAGES NOT EXACT");
	return exact ? 0 : 1;
}
