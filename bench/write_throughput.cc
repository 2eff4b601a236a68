// Raw writes a second through a disk whose device korvel tracks between
// backups (its session marks every write, korAMRF on the disk's queue):
// what the driver's interception costs the writers. Not a test: it
// measures, for a person comparing two builds on one machine.
//
//   korvel-bench [--writers N] [--seconds S]    N 1 to 64 (4), S 1 to 60 (3)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emu/emu.h"
#include "emu/loader.h"
#include "testbed/backup.h"
#include "testbed/disk.h"
#include "testbed/fs.h"
#include "testbed/world.h"

namespace {

constexpr uint64_t kBlocks = 16384;	// 64 MiB of 4096-byte blocks

// The value after flag, bounded: exits 2 naming the range when it is not.
unsigned long value_of(int &i, int argc, char **argv, unsigned long lo, unsigned long hi)
{
	char *end = nullptr;
	unsigned long v = i + 1 < argc ? std::strtoul(argv[i + 1], &end, 10) : 0;
	if (i + 1 >= argc || !end || *end || v < lo || v > hi) {
		std::fprintf(stderr, "korvel-bench: %s takes %lu to %lu\n", argv[i], lo, hi);
		std::exit(2);
	}
	i++;
	return v;
}

}  // namespace

int main(int argc, char **argv)
{
	unsigned long writers = 4, seconds = 3;
	for (int i = 1; i < argc; i++) {
		if (!std::strcmp(argv[i], "--writers")) {
			writers = value_of(i, argc, argv, 1, 64);
		} else if (!std::strcmp(argv[i], "--seconds")) {
			seconds = value_of(i, argc, argv, 1, 60);
		} else {
			const bool help = !std::strcmp(argv[i], "--help");
			std::fprintf(help ? stdout : stderr,
				     "usage: korvel-bench [--writers 1..64 (4)] [--seconds 1..60 (3)]\n"
				     "raw 4 KiB writes a second through a partition whose session korvel tracks\n");
			return help ? 0 : 2;
		}
	}
	std::fprintf(stderr, "korvel-bench: a full backup, then %lu writers for %lu s\n", writers, seconds);
	emu::seed(1);
	emu::writeback_task_name("vazevara");
	struct module *mod = nullptr;
	if (emu::insmod(testbed::module_path(), &mod)) {
		std::fprintf(stderr, "korvel-bench: the driver did not load\n");
		return 4;
	}
	double rate = 0;
	{
		testbed::disk_options d;
		d.sectors = 2048 + kBlocks * 8;
		d.partitions = {{2048, kBlocks * 8}};
		d.record_served = false;
		testbed::disk disk(d);
		testbed::filesystem fs(disk.dev(1), 4096);
		struct block_device *raw = disk.open(1);
		{
			// A full backup leaves the device's session tracking.
			testbed::agent a("bench");
			testbed::backup_plan p;
			p.major = disk.dev(1) >> 20;
			p.minor = disk.dev(1) & 0xFFFFF;
			p.max_cache_blocks = kBlocks;
			p.fs = &fs;
			std::vector<uint8_t> image;
			if (long status = testbed::run_backup(a, p, image).status) {
				std::fprintf(stderr, "korvel-bench: the backup failed (%ld)\n", status);
				return 4;
			}
		}
		std::vector<std::unique_ptr<testbed::writer>> tasks;
		for (unsigned long w = 0; w < writers; w++) {
			auto rng = std::make_shared<uint64_t>(w * 104729 + 1);
			tasks.push_back(std::make_unique<testbed::writer>("benchwriter", [raw, rng](uint64_t round) {
				*rng = *rng * 6364136223846793005ull + 1442695040888963407ull;
				uint64_t block = (*rng >> 33) % kBlocks;
				std::vector<uint8_t> buf(4096, uint8_t(round));
				return testbed::bdev_write(raw, block * 8, buf.data(), buf.size());
			}));
		}
		auto rounds = [&] {
			uint64_t n = 0;
			for (auto &t : tasks)
				n += t->rounds();
			return n;
		};
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		const uint64_t before = rounds();
		auto start = std::chrono::steady_clock::now();
		std::this_thread::sleep_for(std::chrono::seconds(seconds));
		const uint64_t after = rounds();
		rate = (after - before) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		for (auto &t : tasks)
			t->request_stop();
		for (auto &t : tasks) {
			t->stop();
			if (t->error()) {
				std::fprintf(stderr, "korvel-bench: a writer failed (%d)\n", t->error());
				return 4;
			}
		}
		// The unload closes the session, so the disk must still be there.
		if (emu::rmmod(mod)) {
			std::fprintf(stderr, "korvel-bench: the driver did not unload\n");
			return 4;
		}
		disk.close(raw);
	}
	std::printf("%lu writers: %.0f writes/s\n", writers, rate);
	return 0;
}
