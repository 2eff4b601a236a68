// Driver tests that run backups through the agent's side: a disk with
// mounted file systems, and the commands of a backup issued by the test's
// agent process with their records in its memory.
#ifndef TESTS_DRIVER_BACKUP_FIXTURE_H
#define TESTS_DRIVER_BACKUP_FIXTURE_H
#include <array>
#include <chrono>
#include <thread>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "emu/process.h"
#include "tests/driver/disk_fixture.h"
#include "tests/probe/probe_backup.h"
#include "tests/probe/probe_road.h"

#include "linux/kernel.h"

class BackupWorld : public DiskWorldTest {
protected:
	using Key = std::array<uint8_t, KOR_AMS_KEY_LEN>;

	// A disk of three partitions of 4 MiB from sector 64, each with a
	// file system of the block size; returns the disk.
	testbed::disk &disk_with_filesystems(unsigned long blocksize = 4096, int major = 8, unsigned delay_us = 0)
	{
		auto &d = add_disk({.name = "sd" + std::to_string(major), .major = major, .sectors = 40000,
				    .partitions = {{64, 8192}, {10000, 8192}, {20000, 8192}}, .delay_us = delay_us});
		for (int p = 1; p <= 3; p++)
			fs_.push_back(&mount(d.dev(p), blocksize));
		return d;
	}
	testbed::filesystem &fs(int partno) { return *fs_[partno - 1]; }

	int open_handle()
	{
		int fd = -1;
		as_agent([&] { fd = open_korvel(); });
		EXPECT_GE(fd, 0);
		return fd;
	}
	void close_handle(int fd)
	{
		as_agent([&] { EXPECT_EQ(emu::sys_close(fd), 0); });
	}
	void *backup_of_fd(int fd)
	{
		void *b = nullptr;
		as_agent([&] { b = probe_backup(emu::fd_file(fd)); });
		return b;
	}
	long start(int fd, dev_t dev, uint32_t totalBlocks, uint32_t maxCacheBlocks = 1000)
	{
		long r = 0;
		StartBackup sb = {dev >> 20, dev & 0xFFFFF, totalBlocks, maxCacheBlocks};
		as_agent([&] { r = command(fd, KOR_IOCTL_START_BACKUP, sb); });
		return r;
	}
	// Presents len bytes of key (all of it by default).
	long snapshot(int fd, const Key &key = {}, uint32_t len = KOR_AMS_KEY_LEN)
	{
		long r = 0;
		as_agent([&] {
			uint32_t addr = emu::user_alloc(KOR_AMS_KEY_LEN);
			EXPECT_EQ(emu::user_write(addr, key.data(), key.size()), 0);
			r = command(fd, KOR_IOCTL_SNAPSHOT, SnapShot{addr, len});
		});
		return r;
	}
	long simple(int fd, unsigned int cmd)
	{
		long r = 0;
		as_agent([&] { r = emu::sys_ioctl(fd, cmd, 0); });
		return r;
	}
	// A record that command cmd writes through an argument {address, len}.
	template <class Rec, class Arg> Rec query(int fd, unsigned int cmd)
	{
		Rec out = {};
		as_agent([&] {
			uint32_t addr = emu::user_alloc(sizeof(Rec));
			EXPECT_EQ(command(fd, cmd, Arg{addr, sizeof(Rec)}), 0);
			EXPECT_EQ(emu::user_read(addr, &out, sizeof(out)), 0);
		});
		return out;
	}
	State state(int fd) { return query<State, GetState>(fd, KOR_IOCTL_GET_STATE); }
	AutoMapState automap_state(int fd)
	{
		return query<AutoMapState, GetAutoMapState>(fd, KOR_IOCTL_GET_AUTOMAP_STATE);
	}
	Key key_of(int fd)
	{
		Key k;
		auto st = automap_state(fd);
		std::copy(st.amsKey.key, st.amsKey.key + KOR_AMS_KEY_LEN, k.begin());
		return k;
	}
	// A UserBlockMap in the agent's memory describing map; its address.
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
		long r = 0;
		as_agent([&] {
			size_t bytes = (mapLen + 7) / 8 + 1;
			uint32_t map = emu::user_alloc(bytes);
			r = command(fd, KOR_IOCTL_GET_AUTOMAP, GetAutoMap{user_block_map(map, mapLen), 8});
			if (out)
				*out = user_bytes(map, bytes - 1);
		});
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
		long r = 0;
		as_agent([&] {
			std::vector<uint8_t> bits((mapLen + 7) / 8, all_set ? 0xFF : 0);
			for (uint32_t n : blocks)
				bits[n / 8] |= 1 << (n % 8);
			uint32_t map = bits.empty() || (blocks.empty() && !all_set) ? 0 : emu::user_alloc(bits.size());
			if (map) {
				EXPECT_EQ(emu::user_write(map, bits.data(), bits.size()), 0);
			}
			r = command(fd, KOR_IOCTL_LOAD_BLOCK_MAP, LoadBlockMap{user_block_map(map, mapLen), 8});
		});
		return r;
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
		for (int i = 0; i < 5000 && probe_mr_in_queue(b); i++)
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		ASSERT_EQ(probe_mr_in_queue(b), 0);
	}
	// A read window of the handle: its address, or a negative error.
	int64_t map_window(int fd, size_t pages)
	{
		int64_t w = 0;
		as_agent([&] { w = emu::sys_mmap(0, pages * 4096, emu::PROT_READ, emu::MAP_PRIVATE, fd, 0); });
		return w;
	}
	long read_blocks(int fd, uint32_t first, uint32_t n, uint32_t window)
	{
		long r = 0;
		as_agent([&] { r = command(fd, KOR_IOCTL_READ_BLOCKS, ReadBlocks{first, n, window}); });
		return r;
	}
	std::vector<uint8_t> agent_bytes(uint32_t addr, size_t len)
	{
		std::vector<uint8_t> out;
		as_agent([&] { out = user_bytes(addr, len); });
		return out;
	}
	// Command 9: its status, the number written to *n.
	long dirty_block(int fd, uint32_t *n)
	{
		long r = 0;
		as_agent([&] {
			uint32_t addr = emu::user_alloc(4);
			r = command(fd, KOR_IOCTL_GET_DIRTY_BLOCK, DirtyBlock{addr});
			EXPECT_EQ(emu::user_read(addr, n, 4), 0);
		});
		return r;
	}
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
};
#endif
