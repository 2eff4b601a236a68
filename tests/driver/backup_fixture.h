// Driver tests that run backups through the agent's side: a disk with
// mounted file systems, and the commands of a backup issued by the test's
// agent process with their records in its memory.
#ifndef TESTS_DRIVER_BACKUP_FIXTURE_H
#define TESTS_DRIVER_BACKUP_FIXTURE_H
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "emu/process.h"
#include "tests/driver/disk_fixture.h"
#include "testbed/backup.h"
#include "tests/probe/probe_backup.h"
#include "tests/probe/probe_road.h"

#include "linux/kernel.h"
#include "linux/sched.h"

class BackupWorld : public DiskWorldTest {
protected:
	using Key = std::array<uint8_t, KOR_AMS_KEY_LEN>;

	// A disk of three partitions of 4 MiB from sector 64, each with a
	// file system of the block size; returns the disk.
	testbed::disk &disk_with_filesystems(unsigned long blocksize = 4096, int major = 8, unsigned delay_us = 0)
	{
		return disk_with_filesystems(blocksize, {.major = major, .delay_us = delay_us});
	}
	// The same disk, served as the caller's options say (its name, size
	// and partitions are set here).
	testbed::disk &disk_with_filesystems(unsigned long blocksize, testbed::disk_options opts)
	{
		opts.name = "sd" + std::to_string(opts.major);
		opts.sectors = 40000;
		opts.partitions = {{64, 8192}, {10000, 8192}, {20000, 8192}};
		auto &d = add_disk(opts);
		for (int p = 1; p <= 3; p++)
			fs_.push_back(&mount(d.dev(p), blocksize));
		return d;
	}
	testbed::filesystem &fs(int partno) { return *fs_[partno - 1]; }

	// The test's agent process as the backup agent library sees it.
	testbed::agent &agent_side()
	{
		if (!agent_side_)
			agent_side_.emplace(testbed::agent::of(agent));
		return *agent_side_;
	}
	// The commands of one open handle, issued by the agent library.
	testbed::backup_session on(int fd) { return testbed::backup_session(agent_side(), fd); }

	int open_handle()
	{
		int fd = agent_side().open(KOR_MAJOR);
		EXPECT_GE(fd, 0);
		return fd;
	}
	void close_handle(int fd) { EXPECT_EQ(agent_side().close(fd), 0); }
	void *backup_of_fd(int fd)
	{
		void *b = nullptr;
		as_agent([&] { b = probe_backup(emu::fd_file(fd)); });
		return b;
	}
	long start(int fd, dev_t dev, uint32_t totalBlocks, uint32_t maxCacheBlocks = 1000)
	{
		return on(fd).start(dev >> 20, dev & 0xFFFFF, totalBlocks, maxCacheBlocks);
	}
	// Presents len bytes of key (all of it by default).
	long snapshot(int fd, const Key &key = {}, uint32_t len = KOR_AMS_KEY_LEN)
	{
		AMSessionKey k;
		std::copy(key.begin(), key.end(), k.key);
		return on(fd).snapshot(k, len);
	}
	long simple(int fd, unsigned int cmd) { return agent_side().ioctl(fd, cmd); }
	State state(int fd)
	{
		State out = {};
		EXPECT_EQ(on(fd).state(out), 0);
		return out;
	}
	AutoMapState automap_state(int fd)
	{
		AutoMapState out = {};
		EXPECT_EQ(on(fd).automap_state(out), 0);
		return out;
	}
	Key key_of(int fd)
	{
		Key k;
		auto st = automap_state(fd);
		std::copy(st.amsKey.key, st.amsKey.key + KOR_AMS_KEY_LEN, k.begin());
		return k;
	}
	// A UserBlockMap in the agent's memory describing map; its address.
	// Called as the agent.
	static uint32_t user_block_map(uint32_t map, uint32_t mapLen)
	{
		uint32_t ubm = emu::user_alloc(sizeof(UserBlockMap));
		UserBlockMap u = {map, mapLen};
		EXPECT_EQ(emu::user_write(ubm, &u, sizeof(u)), 0);
		return ubm;
	}
	// Command 8 into a bitmap of the agent's: the status; the bytes read
	// back go to *out.
	long get_automap(int fd, uint32_t mapLen, std::vector<uint8_t> *out = nullptr)
	{
		testbed::block_bitmap map(mapLen);
		long r = on(fd).changed_blocks(map);
		if (out)
			*out = map.bytes();
		return r;
	}
	// The blocks command 8 reports changed; status 0 expected.
	std::vector<uint32_t> changed_blocks(int fd, uint32_t mapLen)
	{
		std::vector<uint8_t> map;
		std::vector<uint32_t> out;
		EXPECT_EQ(get_automap(fd, mapLen, &map), 0);
		for (uint32_t n = 0; n < mapLen && !map.empty(); n++)
			if (bit(map, n))
				out.push_back(n);
		return out;
	}
	// Command 7 with a bitmap of mapLen bits that sets the given blocks
	// (every block with all_set); an empty bitmap is passed as address 0.
	long load_map(int fd, uint32_t mapLen, const std::vector<uint32_t> &blocks, bool all_set = false)
	{
		std::vector<uint8_t> bits((mapLen + 7) / 8, all_set ? 0xFF : 0);
		if (bits.empty() || (blocks.empty() && !all_set))
			return on(fd).load_block_map_without_bitmap(mapLen);
		testbed::block_bitmap map(mapLen);
		for (uint32_t n : blocks)
			bits[n / 8] |= 1 << (n % 8);
		map.bytes() = bits;
		return on(fd).load_block_map(map);
	}
	// Closes the handle and returns the log lines of its close: the
	// statistics and the closing line.
	std::vector<std::string> close_lines(int fd)
	{
		size_t mark = emu::klog_mark();
		close_handle(fd);
		auto lines = log_since(mark);
		EXPECT_EQ(lines.size(), 27u);
		lines.resize(27);
		return lines;
	}
	// Lines given by index, each as expected.
	static void expect_lines(const std::vector<std::string> &lines,
				 const std::vector<std::pair<int, std::string>> &expected)
	{
		for (auto &[i, text] : expected)
			EXPECT_EQ(lines[i], text) << "line " << i + 1;
	}
	// A held write completes before the worker marks its blocks saved:
	// waits until the worker has let go of every held request.
	void settle(int fd)
	{
		void *b = backup_of_fd(fd);
		testbed::wait_until([&] { return probe_mr_in_queue(b) == 0; });
		ASSERT_EQ(probe_mr_in_queue(b), 0);
	}
	// A read window of the handle: its address, or a negative error.
	int64_t map_window(int fd, size_t pages) { return agent_side().mmap(fd, pages * 4096); }
	long read_blocks(int fd, uint32_t first, uint32_t n, uint32_t window)
	{
		return on(fd).read_blocks_into(first, n, window);
	}
	std::vector<uint8_t> agent_bytes(uint32_t addr, size_t len)
	{
		std::vector<uint8_t> out(len);
		EXPECT_EQ(agent_side().read(addr, out.data(), len), 0);
		return out;
	}
	// Command 9: its status, the number written to *n.
	long dirty_block(int fd, uint32_t *n) { return on(fd).dirty_block(*n); }
	// A block's content in the tests' pattern: its number, a generation
	// and bytes derived from both, so a wrong or stale block shows.
	static std::vector<uint8_t> pattern(uint64_t block, uint64_t gen, size_t size = 4096)
	{
		std::vector<uint8_t> out(size);
		std::memcpy(out.data(), &block, 8);
		std::memcpy(out.data() + 8, &gen, 8);
		for (size_t i = 16; i < size; i++)
			out[i] = static_cast<uint8_t>(block * 31 + gen * 7 + i);
		return out;
	}

	// Lines of the log since mark, the last one closed even when the
	// driver gave it no "\n"; the worker's notes of its own start and end
	// are left out.
	static std::vector<std::string> log_since(size_t mark)
	{
		printk("\n");
		std::vector<std::string> lines;
		for (auto &l : emu::klog_since(mark))
			if (l.rfind("<6>backup_cache: ", 0) != 0)
				lines.push_back(l);
		// The closing newline alone reads as an empty line at level 4.
		if (!lines.empty() && (lines.back().empty() || lines.back() == "<4>"))
			lines.pop_back();
		return lines;
	}
	static bool logged(size_t mark, const std::string &line)
	{
		for (auto &l : log_since(mark))
			if (l == line)
				return true;
		return false;
	}
	// Bit n of a bitmap read back from the agent.
	static bool bit(const std::vector<uint8_t> &map, uint32_t n) { return map[n / 8] >> (n % 8) & 1; }

private:
	std::vector<testbed::filesystem *> fs_;
	std::optional<testbed::agent> agent_side_;
};
#endif
