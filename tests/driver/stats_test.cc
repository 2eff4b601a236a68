// The statistics a closing backup logs: the record, its 26 lines, and the
// figures a backup's activity leaves in them.
#include <cstdio>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "tests/driver/backup_fixture.h"

namespace {

class Statistics : public BackupWorld {
protected:
	// The 26 lines printStats logs for in.
	std::vector<std::string> stats_lines(const probe_stats_input &in, unsigned int *record = nullptr)
	{
		unsigned int words[32] = {};
		size_t mark = emu::klog_mark();
		probe_stats(&in, record ? record : words);
		return log_since(mark);
	}
};

probe_stats_input typical()
{
	probe_stats_input in = {};
	in.kdev = 8u << 20 | 2;
	in.state = 7;
	in.partitionStart = 10000;
	in.blockSize = 1024;
	in.partitionSizeKB = 4096;
	in.numBlocks = 4096;
	in.maxVMPages = 64;
	in.maxCacheBlocks = 500;
	for (int i = 0; i < 13; i++)
		in.counters[i] = 101 + i;
	in.times[0] = 0, in.times[1] = 200000000, in.times[2] = 1, in.times[3] = 5;
	return in;
}

TEST_F(Statistics, lines_name_every_field_in_order)
{
	ASSERT_EQ(probe_stats_size(), 128u);
	unsigned int record[32] = {};
	auto lines = stats_lines(typical(), record);
	const std::vector<std::string> expected = {
		"<6>printStats: device: major(8) minor(2)",
		"<6>printStats: state: 7",
		"<6>printStats: block size: 1024",
		"<6>printStats: partition size (KB): 4096",
		"<6>printStats: file system size (blocks): 4096",
		"<6>printStats: pages allocated for write journal: 0",
		"<6>printStats: max cache size in blocks: 500",
		"<6>printStats: total pages allocated: 101",
		"<6>printStats: current pages allocated: 102",
		"<6>printStats: total Block Requests allocated: 103",
		"<6>printStats: current Block Requests allocated: 104",
		"<6>printStats: total cached blocks: 105",
		"<6>printStats: current cached blocks: 106",
		"<6>printStats: peak cached blocks: 107",
		"<6>printStats: total block cache data structures: 108",
		"<6>printStats: current block cache data structures: 109",
		"<6>printStats: total reads from disk: 110",
		"<6>printStats: total reads from cache: 111",
		"<6>printStats: blocks cleaned from cache: 112",
		"<6>printStats: partition start (sector): 10000",
		"<6>printStats: blocks per page: 4",
		"<6>printStats: max buffer size in pages: 64",
		"<6>printStats: buffer pages allocated: 0",
		"<6>printStats: commands processed: 113",
		"<6>printStats: time to freeze in seconds: 0.200000000",
		"<6>printStats: time frozen in seconds: 1.000000005",
	};
	EXPECT_EQ(lines, expected);
	// The version fields stay 0; the record's words follow its fields.
	EXPECT_EQ(record[0], 0u);
	EXPECT_EQ(record[1], 0u);
	EXPECT_EQ(record[2], 0u);
	EXPECT_EQ(record[3], 8u);
	EXPECT_EQ(record[4], 2u);
	EXPECT_EQ(record[27], 113u);
	EXPECT_EQ(record[31], 5u);
}

// Values at the edges of the 32-bit fields and of the time format.
TEST_F(Statistics, wide_and_large_values_print_as_their_32_bit_fields)
{
	struct Case {
		const char *what;
		void (*set)(probe_stats_input &);
		int line;
		std::string text;
	};
	const Case cases[] = {
		{"max cache 0xFFFFFFFF", [](probe_stats_input &in) { in.maxCacheBlocks = 0xFFFFFFFFu; }, 6,
		 "<6>printStats: max cache size in blocks: -1"},
		{"partition start past 2^32", [](probe_stats_input &in) { in.partitionStart = (1ull << 32) + 63; }, 19,
		 "<6>printStats: partition start (sector): 63"},
		{"partition size past 2^32 KB", [](probe_stats_input &in) { in.partitionSizeKB = (1ull << 32) + 7; }, 3,
		 "<6>printStats: partition size (KB): 7"},
		{"numBlocks past 2^32", [](probe_stats_input &in) { in.numBlocks = (1ull << 32) + 9; }, 4,
		 "<6>printStats: file system size (blocks): 9"},
		{"a 5 ms freeze", [](probe_stats_input &in) { in.times[0] = 0, in.times[1] = 5000000; }, 24,
		 "<6>printStats: time to freeze in seconds: 0.005000000"},
		{"minor past 255", [](probe_stats_input &in) { in.kdev = 259u << 20 | 70000; }, 0,
		 "<6>printStats: device: major(259) minor(70000)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		probe_stats_input in = typical();
		c.set(in);
		auto lines = stats_lines(in);
		ASSERT_EQ(lines.size(), 26u);
		EXPECT_EQ(lines[c.line], c.text);
	}
}

// After a backup with a snapshot and a few commands, the close logs what
// that activity implies: the closing state, the geometry, the pages of the
// cache map given back, the commands counted, and freeze times that fit.
TEST_F(Statistics, close_logs_the_figures_of_the_backup)
{
	auto &d = disk_with_filesystems(4096);
	int fd = open_handle();
	ASSERT_EQ(start(fd, d.dev(2), 1024, 77), 0);
	ASSERT_EQ(snapshot(fd), 0);
	state(fd);
	automap_state(fd);
	auto lines = close_lines(fd);
	expect_lines(lines, {
		{0, "<6>printStats: device: major(8) minor(2)"},
		{1, "<6>printStats: state: 7"},
		{2, "<6>printStats: block size: 4096"},
		{3, "<6>printStats: partition size (KB): 4096"},
		{4, "<6>printStats: file system size (blocks): 1024"},
		// The session the snapshot made keeps its one page.
		{5, "<6>printStats: pages allocated for write journal: 1"},
		{6, "<6>printStats: max cache size in blocks: 77"},
		{7, "<6>printStats: total pages allocated: 1"},
		{8, "<6>printStats: current pages allocated: 0"},
		{12, "<6>printStats: current cached blocks: 0"},
		{15, "<6>printStats: current block cache data structures: 0"},
		{19, "<6>printStats: partition start (sector): 10000"},
		{20, "<6>printStats: blocks per page: 1"},
		{21, "<6>printStats: max buffer size in pages: 256"},
		{22, "<6>printStats: buffer pages allocated: 0"},
		{23, "<6>printStats: commands processed: 4"},
		{26, "<6>closeBackup: backup finished device major=8 minor=2"},
	});
	double s1, s2;
	ASSERT_EQ(std::sscanf(lines[24].c_str(), "<6>printStats: time to freeze in seconds: %lf", &s1), 1) << lines[24];
	ASSERT_EQ(std::sscanf(lines[25].c_str(), "<6>printStats: time frozen in seconds: %lf", &s2), 1) << lines[25];
	EXPECT_GE(s1, 0.0);
	EXPECT_GE(s2, s1);
	EXPECT_LT(s2, 10.0);
}

// Three blocks overwritten after the snapshot and ten blocks read, three
// of them from the cache: the cache, read and page lines carry exactly
// that activity, and what is held now is 0 after the teardown.
TEST_F(Statistics, close_logs_the_cache_and_read_activity)
{
	auto &d = disk_with_filesystems(4096);
	struct block_device *raw = open(d, 1);
	int fd = open_handle();
	ASSERT_EQ(start(fd, d.dev(1), 1024, 50), 0);
	ASSERT_EQ(snapshot(fd), 0);
	for (uint32_t n : {2u, 5u, 7u}) {
		auto data = pattern(n, 1);
		ASSERT_EQ(testbed::bdev_write(raw, n * 8ull, data.data(), data.size()), 0);
	}
	settle(fd);
	int64_t w = map_window(fd, 16);
	ASSERT_GT(w, 0);
	ASSERT_EQ(read_blocks(fd, 0, 10, uint32_t(w)), 0);
	as_agent([&] { EXPECT_EQ(emu::sys_munmap(uint32_t(w), 16 * 4096), 0); });
	expect_lines(close_lines(fd), {
		{1, "<6>printStats: state: 7"},
		{6, "<6>printStats: max cache size in blocks: 50"},
		// The cache map, the window's 16 pages, and a page for each of
		// the three old contents read.
		{7, "<6>printStats: total pages allocated: 20"},
		{8, "<6>printStats: current pages allocated: 0"},
		// Three reads of old contents and seven agent reads from disk.
		{9, "<6>printStats: total Block Requests allocated: 10"},
		{10, "<6>printStats: current Block Requests allocated: 0"},
		{11, "<6>printStats: total cached blocks: 3"},
		{12, "<6>printStats: current cached blocks: 0"},
		{13, "<6>printStats: peak cached blocks: 3"},
		{14, "<6>printStats: total block cache data structures: 3"},
		{15, "<6>printStats: current block cache data structures: 0"},
		{16, "<6>printStats: total reads from disk: 7"},
		{17, "<6>printStats: total reads from cache: 3"},
		{18, "<6>printStats: blocks cleaned from cache: 0"},
		{22, "<6>printStats: buffer pages allocated: 0"},
		{23, "<6>printStats: commands processed: 3"},
	});
}

// A handle closed while its backup lives (started, snapshot taken, block
// map loaded) logs the closing state 7; an error state stays as it was.
TEST_F(Statistics, close_logs_state_7_or_the_error_state)
{
	auto &d = disk_with_filesystems(4096);
	struct Case {
		const char *what;
		unsigned int state;
		const char *logged;
	};
	const Case cases[] = {
		{"started", 2, "7"},
		{"snapshot taken", 4, "7"},
		{"block map loaded", 6, "7"},
		{"another backup running", 12, "12"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		int other = -1;
		int fd = open_handle();
		if (c.state == 12) {
			other = open_handle();
			ASSERT_EQ(start(other, d.dev(2), 1024), 0);
			ASSERT_EQ(start(fd, d.dev(1), 1024), 9);
		} else {
			ASSERT_EQ(start(fd, d.dev(1), 1024), 0);
		}
		if (c.state == 4 || c.state == 6) {
			ASSERT_EQ(snapshot(fd, key_of(fd)), 0);
		}
		if (c.state == 6) {
			ASSERT_EQ(load_map(fd, 1024, {1, 2}), 0);
		}
		ASSERT_EQ(state(fd).state, c.state);
		size_t mark = emu::klog_mark();
		close_handle(fd);
		EXPECT_TRUE(logged(mark, std::string("<6>printStats: state: ") + c.logged));
		if (other >= 0)
			close_handle(other);
	}
}

TEST_F(Statistics, handle_closed_idle_logs_nothing)
{
	int fd = open_handle();
	size_t mark = emu::klog_mark();
	close_handle(fd);
	EXPECT_TRUE(log_since(mark).empty());
}

}  // namespace
