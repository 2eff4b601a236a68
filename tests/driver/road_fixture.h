// Driver tests of the backup road: a backup started and snapshotted
// through the probe (as commands 1 and 2 leave it) on a partition whose
// blocks each carry their number, a salt and a checksum, closed before
// the module goes.
#ifndef TESTS_DRIVER_ROAD_FIXTURE_H
#define TESTS_DRIVER_ROAD_FIXTURE_H
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/driver/disk_fixture.h"

#include "emu/block.h"
#include "emu/emu.h"
#include "tests/probe/probe_road.h"

// Block n with this salt: its number, the salt and a checksum in every
// 16-byte line, so a wrong, stale or torn block shows at once.
inline std::vector<uint8_t> block_data(uint32_t n, uint32_t salt, size_t bs)
{
	std::vector<uint8_t> out(bs);
	for (size_t at = 0; at < bs; at += 16) {
		uint32_t line[4] = {n, salt, uint32_t(at), n * 2654435761u ^ salt ^ uint32_t(at)};
		std::memcpy(&out[at], line, 16);
	}
	return out;
}

// What a block holds, as "block n salt s", or "bad" for a torn one.
inline std::string describe(const uint8_t *p, size_t bs)
{
	uint32_t first[4];
	std::memcpy(first, p, 16);
	if (std::vector<uint8_t>(p, p + bs) != block_data(first[0], first[1], bs))
		return "bad (starts with block " + std::to_string(first[0]) + " salt " + std::to_string(first[1]) + ")";
	return "block " + std::to_string(first[0]) + " salt " + std::to_string(first[1]);
}

class RoadTest : public DiskWorldTest {
protected:
	static constexpr uint64_t kStart = 2048;	// the partition's first sector

	void TearDown() override
	{
		close_backup();
		DiskWorldTest::TearDown();
	}
	// A disk with the partition at kStart, mounted with the block size,
	// every block of it written with salt 0.
	testbed::disk &road_disk(testbed::disk_options opts, unsigned int bs = 4096, uint32_t blocks = 1024)
	{
		if (opts.partitions.empty())
			opts.partitions = {{kStart, blocks * (bs / 512)}, {kStart + blocks * (bs / 512), 1024}};
		opts.sectors = kStart + blocks * (bs / 512) + 4096;
		auto &d = add_disk(opts);
		disk = &d;
		bs_ = bs;
		blocks_ = blocks;
		for (uint32_t n = 0; n < blocks; n++)
			d.write_raw(sector_of(n), block_data(n, 0, bs).data(), bs);
		mount(d.dev(1), bs);
		return d;
	}
	uint64_t sector_of(uint32_t n) const { return kStart + uint64_t(n) * (bs_ / 512); }
	// Command 1 on the partition.
	void *start(unsigned int maxCacheBlocks = 4096)
	{
		int status = -1;
		b = probe_road_start(disk->dev(1), blocks_, maxCacheBlocks, &status);
		EXPECT_EQ(status, 0);
		EXPECT_NE(b, nullptr);
		return b;
	}
	// Command 1 and the snapshot: state 4, korMRF on the queue.
	void *snapshot(unsigned int maxCacheBlocks = 4096)
	{
		start(maxCacheBlocks);
		if (b) {
			EXPECT_EQ(probe_road_snapshot(b), 0);
		}
		return b;
	}
	void close_backup()
	{
		if (b)
			probe_road_close(b);
		b = nullptr;
	}
	// A held write completes as the worker passes it on; the worker marks
	// its blocks and counts it done right after. Waits for that.
	void settle() const
	{
		testbed::wait_until([&] { return probe_road_counter(b, "mrInQueue") == 0; });
		EXPECT_EQ(probe_road_counter(b, "mrInQueue"), 0);
	}
	// The driver's read of n blocks from first into the window, expecting
	// sent of them to go to the disk: the wait's status.
	int read_into_window(uint32_t first, uint32_t n, uint32_t sent)
	{
		EXPECT_EQ(probe_readBlocks(b, first, n), int(sent));
		int status = probe_waitForSubmitted(b, first, n);
		probe_freeSubmitted(b, n);
		return status;
	}
	std::vector<uint8_t> on_disk(uint32_t n) const { return disk->read_raw(sector_of(n), bs_); }
	std::vector<uint8_t> in_window(uint32_t i) const
	{
		std::vector<uint8_t> out(bs_);
		probe_window_read(b, i * bs_, out.data(), bs_);
		return out;
	}
	// The saved old content of block n, empty when the store has none.
	std::vector<uint8_t> saved(uint32_t n) const
	{
		std::vector<uint8_t> out(bs_);
		if (!probe_cacheRead(b, out.data(), n))
			return {};
		return out;
	}
	bool cached(uint32_t n) const { return probe_blockInMap(probe_backup_cache_map(b), n) != 0; }
	// The bios the disk served since mark, as "R n" or "W n" (partition
	// blocks), by whom: "vazevara" or another task.
	struct served_bio {
		char rw;
		uint32_t block;
		uint32_t blocks;
		bool by_worker;
		int error;
		bool operator==(const served_bio &) const = default;
	};
	std::vector<served_bio> served_since(size_t mark) const
	{
		std::vector<served_bio> out;
		auto all = disk->served();
		pid_t worker = pid_t(probe_worker_pid());
		for (size_t i = mark; i < all.size(); i++) {
			const auto &r = all[i];
			out.push_back({(r.rw & 1) ? 'W' : 'R', uint32_t((r.sector - kStart) / (bs_ / 512)),
				       uint32_t(r.size / bs_), r.submitter == worker, r.error});
		}
		return out;
	}

	testbed::disk *disk = nullptr;
	void *b = nullptr;
	unsigned int bs_ = 4096;
	uint32_t blocks_ = 0;
};

#endif
