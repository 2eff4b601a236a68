// Whole backups through the agent's side: a full backup read under
// writers through the file system and raw, and an incremental chain whose
// changed-block map, applied to the first image, gives the device at the
// second snapshot.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "emu/emu.h"
#include "tests/driver/backup_fixture.h"

namespace {

constexpr uint32_t kBlocks = 1024;	// 4096-byte blocks of partition 1
constexpr uint64_t kPartStart = 64;	// its first sector on the disk

class BackupRoad : public BackupWorld {
protected:
	void SetUp() override
	{
		BackupWorld::SetUp();
		// A disk that completes late and out of order.
		d = &disk_with_filesystems(4096, 8, 200);
		part = open(*d, 1);
		whole = open(*d, 0);
	}
	// The device's partition 1 as it is on the disk now.
	std::vector<std::vector<uint8_t>> device_image()
	{
		std::vector<std::vector<uint8_t>> img(kBlocks);
		for (uint32_t n = 0; n < kBlocks; n++)
			img[n] = d->read_raw((kPartStart + n * 8ull) * 1, 4096);
		return img;
	}
	// A backup of partition 1 whose cache can hold every block, frozen
	// with its file system.
	testbed::backup_plan plan_of_partition_1()
	{
		testbed::backup_plan plan;
		plan.major = d->dev(1) >> 20;
		plan.minor = d->dev(1) & 0xFFFFF;
		plan.max_cache_blocks = kBlocks;
		plan.fs = &fs(1);
		return plan;
	}
	// Each block of a backup's image is the block in want.
	static void expect_image(const std::vector<uint8_t> &image, const std::vector<std::vector<uint8_t>> &want)
	{
		ASSERT_EQ(image.size(), size_t(kBlocks) * 4096);
		ASSERT_EQ(want.size(), kBlocks);
		for (uint32_t n = 0; n < kBlocks; n++)
			EXPECT_TRUE(std::equal(want[n].begin(), want[n].end(), image.begin() + size_t(n) * 4096))
				<< "block " << n;
	}
	static std::vector<uint32_t> blocks_of(const testbed::block_bitmap &map)
	{
		std::vector<uint32_t> v;
		for (uint32_t n = 0; n < map.blocks(); n++)
			if (map.test(n))
				v.push_back(n);
		return v;
	}
	// Reads the given blocks through a window of 256 blocks and checks each
	// against want; the blocks read go to *got when given.
	void read_and_check(int fd, const std::vector<uint32_t> &blocks, const std::vector<std::vector<uint8_t>> &want,
			    std::vector<std::vector<uint8_t>> *got = nullptr)
	{
		int64_t w = map_window(fd, 256);
		ASSERT_GT(w, 0);
		for (size_t i = 0; i < blocks.size();) {
			// A run of consecutive blocks, at most a window's worth.
			size_t j = i + 1;
			while (j < blocks.size() && j - i < 256 && blocks[j] == blocks[j - 1] + 1)
				j++;
			ASSERT_EQ(read_blocks(fd, blocks[i], uint32_t(j - i), uint32_t(w)), 0);
			auto bytes = agent_bytes(uint32_t(w), (j - i) * 4096);
			for (size_t k = i; k < j; k++) {
				std::vector<uint8_t> block(bytes.begin() + (k - i) * 4096, bytes.begin() + (k - i + 1) * 4096);
				EXPECT_EQ(block, want[blocks[k]]) << "block " << blocks[k];
				if (got)
					(*got)[blocks[k]] = block;
			}
			i = j;
		}
		// The mapping holds the file: unmapped, the handle can close.
		as_agent([&] { EXPECT_EQ(emu::sys_munmap(uint32_t(w), 256 * 4096), 0); });
	}
	// Writers on disjoint thirds of the partition's blocks: through the
	// file system, raw through the partition, raw through the whole disk.
	// Each remembers the last generation it wrote to each block.
	struct Writers {
		std::mutex m;
		std::map<uint32_t, uint64_t> last;
		std::vector<std::unique_ptr<testbed::writer>> tasks;
		void stop()
		{
			for (auto &t : tasks)
				t->stop();
		}
	};
	void start_writers(Writers &ws, uint64_t genBase)
	{
		for (int kind = 0; kind < 3; kind++) {
			ws.tasks.push_back(std::make_unique<testbed::writer>("writer", [this, &ws, kind, genBase](uint64_t round) {
				uint32_t n = uint32_t(emu::random_u64() % (kBlocks / 3)) * 3 + kind;
				uint64_t gen = genBase + round * 3 + kind;
				auto data = pattern(n, gen);
				int err;
				if (kind == 0)
					err = fs(1).write(n, data.data(), true);
				else if (kind == 1)
					err = testbed::bdev_write(part, n * 8ull, data.data(), data.size());
				else
					err = testbed::bdev_write(whole, kPartStart + n * 8ull, data.data(), data.size());
				if (!err) {
					std::lock_guard<std::mutex> l(ws.m);
					ws.last[n] = gen;
				}
				return err;
			}));
		}
		// Under way before what they race with begins.
		for (auto &t : ws.tasks)
			EXPECT_TRUE(t->wait_rounds(1)) << "a writer made no progress";
	}
	// Every writer's last write of each block is on the disk.
	void check_writers_landed(Writers &ws)
	{
		for (auto &t : ws.tasks)
			EXPECT_EQ(t->error(), 0);
		for (auto &[n, gen] : ws.last)
			EXPECT_EQ(d->read_raw(kPartStart + n * 8ull, 4096), pattern(n, gen)) << "block " << n;
	}
	static std::vector<uint32_t> all_blocks()
	{
		std::vector<uint32_t> v(kBlocks);
		for (uint32_t n = 0; n < kBlocks; n++)
			v[n] = n;
		return v;
	}
	// Every block of partition 1 at generation 0 on the disk, and blocks
	// 6, 9 and 600 at generation 1 dirty in the file system: written back
	// by the freeze, so part of the snapshot.
	void fill_partition()
	{
		for (uint32_t n = 0; n < kBlocks; n++) {
			auto data = pattern(n, 0);
			ASSERT_EQ(testbed::bdev_write(part, n * 8ull, data.data(), data.size()), 0);
		}
		for (uint32_t n : {6u, 9u, 600u})
			ASSERT_EQ(fs(1).write(n, pattern(n, 1).data()), 0);
	}
	testbed::disk *d = nullptr;
	struct block_device *part = nullptr, *whole = nullptr;
};

// The agent's full backup: every block it reads is the block as it was at
// the frozen instant, whatever the writers do meanwhile; their data
// reaches the disk.
TEST_F(BackupRoad, full_backup_reads_the_frozen_instant_under_writers)
{
	ASSERT_NO_FATAL_FAILURE(fill_partition());
	std::vector<std::vector<uint8_t>> frozen;
	Writers ws;
	testbed::backup_plan plan = plan_of_partition_1();
	plan.at_frozen = [&] { frozen = device_image(); };
	plan.after_snapshot = [&] { start_writers(ws, 100); };
	plan.after_reads = [&](testbed::backup_session &s) {
		ws.stop();
		// The whole device was handed over as the block map.
		State st = {};
		EXPECT_EQ(s.state(st), 0);
		EXPECT_EQ(st.state, 6u);
	};
	std::vector<uint8_t> image;
	auto out = testbed::run_backup(agent_side(), plan, image);
	ws.stop();
	ASSERT_EQ(out.status, 0) << out.failed_step;
	ASSERT_EQ(frozen.size(), kBlocks);
	EXPECT_EQ(frozen[9], pattern(9, 1));
	EXPECT_EQ(frozen[10], pattern(10, 0));
	EXPECT_FALSE(out.incremental);
	EXPECT_EQ(blocks_of(out.read), all_blocks());
	expect_image(image, frozen);
	EXPECT_GT(ws.last.size(), 0u);
	check_writers_landed(ws);
}

// Without a block map (state 4) every block stays protected: read, and
// read again from the cache where the writers overwrote it, it is the
// block of the frozen instant; the writers' data reaches the disk.
TEST_F(BackupRoad, blocks_read_without_a_block_map_stay_the_frozen_instant_under_writers)
{
	ASSERT_NO_FATAL_FAILURE(fill_partition());
	int fd = open_handle();
	ASSERT_EQ(start(fd, d->dev(1), kBlocks, kBlocks), 0);
	ASSERT_EQ(snapshot(fd), 0);
	auto frozen = device_image();
	EXPECT_EQ(frozen[9], pattern(9, 1));
	EXPECT_EQ(frozen[10], pattern(10, 0));

	Writers ws;
	start_writers(ws, 100);
	read_and_check(fd, all_blocks(), frozen);
	// Once more, from the cache where the writers overwrote.
	read_and_check(fd, {0, 1, 2, 3, 511, 1023}, frozen);
	ws.stop();
	EXPECT_GT(ws.last.size(), 0u);
	EXPECT_EQ(state(fd).state, 4u);
	close_handle(fd);
	check_writers_landed(ws);
}

// A full backup, writes, and an incremental one presenting the key: the
// changed-block map holds exactly the blocks written, and those blocks,
// applied to the first image, give the device at the second snapshot,
// while writers run during the second backup's reads.
TEST_F(BackupRoad, incremental_chain_rebuilds_the_device_at_the_second_snapshot)
{
	for (uint32_t n = 0; n < kBlocks; n++) {
		auto data = pattern(n, 0);
		ASSERT_EQ(testbed::bdev_write(part, n * 8ull, data.data(), data.size()), 0);
	}
	std::vector<uint8_t> image;
	std::vector<std::vector<uint8_t>> first;
	testbed::backup_plan full_plan = plan_of_partition_1();
	full_plan.at_frozen = [&] { first = device_image(); };
	auto full = testbed::run_backup(agent_side(), full_plan, image);
	ASSERT_EQ(full.status, 0) << full.failed_step;
	expect_image(image, first);

	// Between the backups: through the file system (written through, and
	// left dirty for the freeze), raw through the partition and the disk.
	std::vector<uint32_t> written = {1, 2, 3, 255, 256, 700, 1023};
	ASSERT_EQ(fs(1).write(1, pattern(1, 5).data(), true), 0);
	ASSERT_EQ(fs(1).write(2, pattern(2, 5).data()), 0);
	ASSERT_EQ(testbed::bdev_write(part, 3 * 8, pattern(3, 5).data(), 4096), 0);
	std::vector<uint8_t> two(8192);
	std::copy_n(pattern(255, 5).begin(), 4096, two.begin());
	std::copy_n(pattern(256, 5).begin(), 4096, two.begin() + 4096);
	ASSERT_EQ(testbed::bdev_write(part, 255 * 8, two.data(), two.size()), 0);
	ASSERT_EQ(testbed::bdev_write(whole, kPartStart + 700 * 8, pattern(700, 5).data(), 4096), 0);
	ASSERT_EQ(fs(1).write(1023, pattern(1023, 5).data()), 0);

	std::vector<std::vector<uint8_t>> second;
	Writers ws;
	testbed::backup_plan plan = plan_of_partition_1();
	plan.key = &full.next_key;
	plan.at_frozen = [&] { second = device_image(); };
	plan.after_snapshot = [&] { start_writers(ws, 1000); };
	plan.after_reads = [&](testbed::backup_session &s) {
		State st = {};
		EXPECT_EQ(s.state(st), 0);
		EXPECT_EQ(st.state, 6u);
		ws.stop();
	};
	auto inc = testbed::run_backup(agent_side(), plan, image);
	ws.stop();
	ASSERT_EQ(inc.status, 0) << inc.failed_step;
	EXPECT_TRUE(inc.incremental);
	EXPECT_EQ(blocks_of(inc.read), written);
	expect_image(image, second);
	check_writers_landed(ws);
}

// A backup whose blocks go to a sink gets what one into a buffer gets:
// each block once, ascending, at its offset; together the device.
TEST_F(BackupRoad, sink_gets_the_bytes_a_buffered_backup_gets)
{
	ASSERT_NO_FATAL_FAILURE(fill_partition());
	std::vector<uint8_t> image;
	auto buffered = testbed::run_backup(agent_side(), plan_of_partition_1(), image);
	ASSERT_EQ(buffered.status, 0) << buffered.failed_step;
	std::vector<uint8_t> sunk;
	uint64_t next = 0;
	bool in_order = true;
	auto out = testbed::run_backup(agent_side(), plan_of_partition_1(),
				       [&](uint64_t offset, const uint8_t *data, size_t len) {
					       in_order = in_order && offset >= next && len % 4096 == 0;
					       next = offset + len;
					       sunk.resize(std::max<size_t>(sunk.size(), offset + len));
					       std::copy_n(data, len, sunk.begin() + offset);
				       });
	ASSERT_EQ(out.status, 0) << out.failed_step;
	EXPECT_TRUE(in_order);
	EXPECT_EQ(next, uint64_t(kBlocks) * 4096);
	EXPECT_TRUE(sunk == image);
	expect_image(sunk, device_image());
}

// A failed backup's handle is closed after the plan hears of it, with the
// failed state still to be seen; one that went well closes on its own.
TEST_F(BackupRoad, failed_backup_is_announced_before_its_close)
{
	ASSERT_NO_FATAL_FAILURE(fill_partition());
	struct Case {
		const char *what;
		uint32_t cache_blocks;
		bool write_after_snapshot;
		long status;	// the outcome's, by state when not 0
		int calls;
	};
	const Case cases[] = {
		{"done", kBlocks, true, 0, 0},
		{"failed by a write whose old content has no room", 0, true, 10, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		testbed::backup_plan plan = plan_of_partition_1();
		plan.max_cache_blocks = c.cache_blocks;
		if (c.write_after_snapshot)
			plan.after_snapshot = [&] {
				EXPECT_EQ(testbed::bdev_write(part, 5 * 8, pattern(5, 7).data(), 4096), 0);
			};
		int calls = 0;
		int32_t state_then = -1;
		plan.before_failed_close = [&](testbed::backup_session &s) {
			calls++;
			State st = {};
			EXPECT_GE(s.fd(), 0);
			if (s.state(st) == 0)
				state_then = st.state;
		};
		std::vector<uint8_t> image;
		auto out = testbed::run_backup(agent_side(), plan, image);
		EXPECT_EQ(out.status, c.status) << out.failed_step;
		EXPECT_EQ(calls, c.calls);
		if (c.calls) {
			EXPECT_EQ(state_then, c.status);
		}
		// Closed either way: the next backup may start.
		testbed::backup_plan next = plan_of_partition_1();
		EXPECT_EQ(testbed::run_backup(agent_side(), next, image).status, 0);
	}
}

// Raw writes through the whole disk's node that start before partition 1
// and run into its blocks 0 and 1: made while a backup holds the queue
// (korMRF) and between backups (korAMRF), each is in the next incremental
// backup's changed-block map, which rebuilds the device.
TEST_F(BackupRoad, writes_crossing_into_the_partition_reach_the_next_incremental_map)
{
	for (uint32_t n = 0; n < kBlocks; n++)
		ASSERT_EQ(testbed::bdev_write(part, n * 8ull, pattern(n, 0).data(), 4096), 0);
	struct Case {
		const char *what;
		bool during;	// made during the backup before the one that must see it
	};
	const Case cases[] = {{"during a backup", true}, {"between backups", false}, {"during a backup again", true}};
	constexpr size_t kCases = sizeof(cases) / sizeof(cases[0]);
	// Case i writes sectors 56 to 63, outside every partition, and blocks
	// 0 and 1 of partition 1 with generation 10 + i.
	auto crossing_write = [&](size_t i) {
		std::vector<uint8_t> data(3 * 4096, uint8_t(0xC0 + i));
		std::copy_n(pattern(0, 10 + i).begin(), 4096, data.begin() + 4096);
		std::copy_n(pattern(1, 10 + i).begin(), 4096, data.begin() + 8192);
		EXPECT_EQ(testbed::bdev_write(whole, kPartStart - 8, data.data(), data.size()), 0);
	};
	// Each backup makes the write of the next case that is due during it,
	// after its snapshot has taken the changed blocks over.
	auto plan_before = [&](size_t i, const AMSessionKey *key, std::vector<std::vector<uint8_t>> *frozen) {
		testbed::backup_plan plan = plan_of_partition_1();
		plan.key = key;
		plan.at_frozen = [this, frozen] { *frozen = device_image(); };
		if (i < kCases && cases[i].during)
			plan.after_snapshot = [&crossing_write, i] { crossing_write(i); };
		return plan;
	};
	std::vector<uint8_t> image;
	std::vector<std::vector<uint8_t>> frozen;
	auto prev = testbed::run_backup(agent_side(), plan_before(0, nullptr, &frozen), image);
	ASSERT_EQ(prev.status, 0) << prev.failed_step;
	expect_image(image, frozen);
	for (size_t i = 0; i < kCases; i++) {
		SCOPED_TRACE(cases[i].what);
		if (!cases[i].during)
			crossing_write(i);
		auto inc = testbed::run_backup(agent_side(), plan_before(i + 1, &prev.next_key, &frozen), image);
		ASSERT_EQ(inc.status, 0) << inc.failed_step;
		EXPECT_TRUE(inc.incremental);
		EXPECT_EQ(blocks_of(inc.read), (std::vector<uint32_t>{0, 1}));
		EXPECT_EQ(frozen[0], pattern(0, 10 + i));
		expect_image(image, frozen);
		prev = inc;
	}
}

// Sessions tracking under writers on two partitions: the shutdown
// command, and then the unload, take them down while the writes go on;
// every write lands and the queue ends with its own function.
TEST_F(BackupRoad, shutdown_and_unload_while_sessions_track_under_writers)
{
	for (int p : {1, 2}) {
		int fd = open_handle();
		ASSERT_EQ(start(fd, d->dev(p), kBlocks), 0);
		ASSERT_EQ(snapshot(fd), 0);
		close_handle(fd);
	}
	void *real = reinterpret_cast<void *>(&testbed::disk::make_request);
	ASSERT_EQ(reinterpret_cast<void *>(d->queue()->make_request_fn), fn("korAMRF"));
	std::mutex m;
	std::map<std::pair<int, uint32_t>, uint64_t> last;
	auto run_writers = [&](uint64_t genBase) {
		std::vector<std::unique_ptr<testbed::writer>> ws;
		for (int p : {1, 2})
			ws.push_back(std::make_unique<testbed::writer>("writer", [&, p, genBase](uint64_t round) {
				uint32_t n = uint32_t(emu::random_u64() % kBlocks);
				int err = fs(p).write(n, pattern(n, genBase + round).data(), true);
				if (!err) {
					std::lock_guard<std::mutex> l(m);
					last[{p, n}] = genBase + round;
				}
				return err;
			}));
		return ws;
	};

	// Every writer goes on for a few rounds while tracked, and again after
	// the shutdown took its session away.
	auto write_on = [](auto &ws) {
		for (auto &w : ws)
			EXPECT_TRUE(w->wait_rounds(w->rounds() + 3)) << "a writer made no progress";
	};
	auto ws = run_writers(10);
	write_on(ws);
	int fd = open_handle();
	EXPECT_EQ(simple(fd, KOR_IOCTL_SHUTDOWN), 0);
	write_on(ws);
	for (auto &w : ws)
		w->stop();
	EXPECT_EQ(probe_ams(d->dev(1)), nullptr);
	EXPECT_EQ(probe_ams(d->dev(2)), nullptr);
	EXPECT_EQ(reinterpret_cast<void *>(d->queue()->make_request_fn), real);

	// Tracking again with writes marked, then unloaded. (The kernel's own
	// check of what an unload leaves reads every live bio, so the writers
	// stop first.)
	ASSERT_EQ(start(fd, d->dev(1), kBlocks), 0);
	ASSERT_EQ(snapshot(fd, key_of(fd)), 0);
	close_handle(fd);
	ws = run_writers(1000000);
	write_on(ws);
	for (auto &w : ws) {
		w->stop();
		EXPECT_EQ(w->error(), 0);
		EXPECT_GT(w->rounds(), 0u);
	}
	ASSERT_NE(probe_ams(d->dev(1)), nullptr);
	EXPECT_EQ(probe_ams_state(probe_ams(d->dev(1))), 1u);
	ASSERT_EQ(unload(), 0);
	EXPECT_TRUE(emu::last_unload_leftovers().empty());
	EXPECT_EQ(reinterpret_cast<void *>(d->queue()->make_request_fn), real);
	for (auto &[key, gen] : last) {
		uint64_t start = key.first == 1 ? kPartStart : 10000;
		EXPECT_EQ(d->read_raw(start + key.second * 8ull, 4096), pattern(key.second, gen))
			<< "partition " << key.first << " block " << key.second;
	}
}

}  // namespace
