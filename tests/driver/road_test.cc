// The backup road under real threads: writer tasks rewrite the partition's
// blocks while the agent reads the snapshot, on disks that complete late
// and out of order, inline, or in the submitter. Every block read is the
// block as it was at the snapshot; every write completes once with its own
// status and is on the disk afterwards; nothing is left held or counted.
#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "tests/driver/road_fixture.h"

#include "emu/emu.h"
#include "emu/fault.h"

namespace {

class Road : public RoadTest {};

TEST_F(Road, reads_see_the_snapshot_while_writers_rewrite_every_block)
{
	struct Case {
		const char *what;
		testbed::disk_options opts;
		bool map_loaded;
		// The driver's bio allocation that fails (0: none). A sleeping
		// bio_alloc then waits on the kernel's bio reserve; a share of
		// failures would lend out more than the reserve holds while the
		// driver keeps a batch of reads, and wait for good.
		unsigned long bio_failure_nth = 0;
	};
	const Case cases[] = {
		{"late and out of order", {.name = "sda", .delay_us = 80, .reorder_percent = 50}, false},
		{"inline completions", {.name = "sdb", .first_minor = 16, .delay_us = 40, .inline_percent = 50}, false},
		{"completed by the submitter", {.name = "sdc", .first_minor = 32, .synchronous = true}, false},
		{"late, map loaded", {.name = "sdd", .first_minor = 48, .delay_us = 60, .reorder_percent = 50}, true},
		{"a driver bio from the reserve", {.name = "sde", .first_minor = 64, .delay_us = 60, .reorder_percent = 50}, false, 40},
	};
	const uint32_t kBlocks = 192, kWriters = 6, kRounds = 5, kChunk = 32;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		close_backup();
		road_disk(c.opts, 4096, kBlocks);
		struct block_device *part = open(*disk, 1);
		snapshot();
		ASSERT_NE(b, nullptr);
		if (c.map_loaded) {
			std::vector<unsigned int> all(kBlocks);
			for (uint32_t n = 0; n < kBlocks; n++)
				all[n] = n;
			probe_road_load_map(b, all.data(), int(all.size()));
		}
		probe_window_new(b, kChunk);
		if (c.bio_failure_nth)
			emu::fault_inject({.cls = emu::fault_class::bio_alloc, .nth = c.bio_failure_nth, .owner = "korvel"});

		// Writer w owns the blocks n with n % kWriters == w and rewrites
		// each of them kRounds times, salts 1 to kRounds.
		std::atomic<int> failed_writes{0};
		std::vector<struct task_struct *> writers;
		for (uint32_t w = 0; w < kWriters; w++) {
			writers.push_back(emu::task_start("writer", [&, w] {
				for (uint32_t round = 1; round <= kRounds; round++)
					for (uint32_t n = w; n < kBlocks; n += kWriters) {
						auto data = block_data(n, round, 4096);
						if (testbed::bdev_write(part, sector_t(n) * 8, data.data(), data.size()))
							failed_writes++;
					}
			}));
		}
		// The agent reads the snapshot meanwhile, twice while every block
		// stays protected, once when reading releases them.
		int passes = c.map_loaded ? 1 : 2;
		for (int pass = 0; pass < passes; pass++) {
			for (uint32_t first = 0; first < kBlocks; first += kChunk) {
				ASSERT_EQ(probe_read_command(b, first, kChunk), 0);
				for (uint32_t i = 0; i < kChunk; i++)
					ASSERT_EQ(describe(in_window(i).data(), 4096), "block " + std::to_string(first + i) + " salt 0")
						<< "pass " << pass;
			}
		}
		for (auto *t : writers)
			emu::task_join(t);
		if (c.bio_failure_nth) {
			EXPECT_GT(emu::fault_injected(), 0u);
			emu::fault_clear();
		}
		EXPECT_EQ(failed_writes, 0);
		EXPECT_EQ(probe_backup_state(b), c.map_loaded ? 6u : 4u);
		settle();
		EXPECT_EQ(probe_mr_head(b), nullptr);
		EXPECT_EQ(probe_road_counter(b, "curAllocBRs"), 0);
		// Protected blocks are saved once each, at their first write; with
		// the map loaded, a block read already is no longer saved.
		if (c.map_loaded) {
			EXPECT_LE(probe_counter(b, "totalCBs"), int(kBlocks));
		} else {
			EXPECT_EQ(probe_counter(b, "totalCBs"), int(kBlocks));
		}
		close_backup();
		for (uint32_t n = 0; n < kBlocks; n++)
			ASSERT_EQ(describe(on_disk(n).data(), 4096), "block " + std::to_string(n) + " salt " + std::to_string(kRounds));
		EXPECT_TRUE(disk->wait_idle());
	}
}

}  // namespace
