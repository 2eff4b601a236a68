// Read windows and block reads through the agent's side: a mounted
// partition, and the agent's handle set up by the probe as a started
// backup in the state a test needs (commands 1 and 2 are not used).
#ifndef TESTS_DRIVER_WINDOW_FIXTURE_H
#define TESTS_DRIVER_WINDOW_FIXTURE_H
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/driver/disk_fixture.h"

#include "emu/emu.h"
#include "emu/process.h"

class WindowTest : public DiskWorldTest {
protected:
	static constexpr uint64_t kPartStart = 2048;
	static constexpr uint64_t kPartSectors = 32768;

	// The partition (sector 2048, 16 MiB) with a file system of bs bytes
	// per block; the agent's open handle in state. Every block on the
	// disk carries its own number (see pattern).
	void start(unsigned long bs, unsigned int state = 4, unsigned int maxCacheBlocks = 64,
		   testbed::disk_options opts = {})
	{
		// A test may start again with another disk: the last handle goes first.
		if (b_) {
			probe_window_teardown(b_);
			b_ = nullptr;
			as_agent([&] { emu::sys_close(fd_); });
		}
		opts.name = std::string("sd") + char('a' + disks_made_);
		opts.first_minor = 16 * disks_made_++;
		opts.sectors = 65536;
		opts.partitions = {{kPartStart, kPartSectors}};
		disk_ = &add_disk(opts);
		mount(disk_->dev(1), bs);
		bs_ = bs;
		blocks_ = uint32_t(kPartSectors * 512 / bs);
		for (uint32_t n = 0; n < blocks_; n += 1)
			put_block(n, pattern(n, 0));
		as_agent([&] { fd_ = open_korvel(); });
		ASSERT_GE(fd_, 0);
		as_agent([&] { b_ = probe_backup(emu::fd_file(fd_)); });
		ASSERT_EQ(probe_window_backup(b_, disk_->dev(1), blocks_, maxCacheBlocks, state), 0);
	}
	void TearDown() override
	{
		if (b_)
			probe_window_teardown(b_);
		DiskWorldTest::TearDown();
	}

	// Block n's content, generation gen: its number, the generation and
	// the block size, repeated.
	std::vector<uint8_t> pattern(uint32_t n, uint8_t gen) const
	{
		std::vector<uint8_t> out(bs_);
		for (size_t i = 0; i < bs_; i += 8) {
			uint32_t word[2] = {n, 0xB10C0000u | uint32_t(gen) << 8 | uint32_t(i / 8 & 0xFF)};
			std::memcpy(&out[i], word, 8);
		}
		return out;
	}
	void put_block(uint32_t n, const std::vector<uint8_t> &data)
	{
		disk_->write_raw(kPartStart + uint64_t(n) * (bs_ / 512), data.data(), data.size());
	}
	uint64_t sector_of(uint32_t n) const { return kPartStart + uint64_t(n) * (bs_ / 512); }

	// The agent's calls.
	int64_t map(size_t pages, int prot = emu::PROT_READ, int flags = emu::MAP_PRIVATE, long offset = 0)
	{
		int64_t ret = 0;
		as_agent([&] { ret = emu::sys_mmap(0, pages * 4096, prot, flags, fd_, offset); });
		return ret;
	}
	int unmap(uint32_t addr, size_t pages)
	{
		int ret = 0;
		as_agent([&] { ret = emu::sys_munmap(addr, pages * 4096); });
		return ret;
	}
	long read_blocks(uint32_t start, uint32_t n, uint32_t data)
	{
		long ret = 0;
		as_agent([&] { ret = read_blocks_here(start, n, data); });
		return ret;
	}
	// Command 10 from the calling task, which must be one of the agent's.
	long read_blocks_here(uint32_t start, uint32_t n, uint32_t data)
	{
		ReadBlocks rb = {start, n, data};
		return command(fd_, KOR_IOCTL_READ_BLOCKS, rb);
	}
	// Runs command 10 on a thread of the agent while the disk holds its
	// reads; act runs once they all wait in the disk, then the disk goes on.
	long read_while_in_flight(uint32_t start, uint32_t n, uint32_t data, const std::function<void()> &act)
	{
		long status = -1;
		disk_->hold_completions();
		struct task_struct *reader =
			emu::process_thread(agent, "reader", [&] { status = read_blocks_here(start, n, data); });
		EXPECT_TRUE(disk_->wait_queued(n));
		act();
		disk_->release_completions();
		emu::task_join(reader);
		return status;
	}
	// The agent's load of len bytes: 0, -EFAULT or emu::kBusError.
	int load(emu::process *p, uint32_t addr, void *out, size_t len)
	{
		int ret = 0;
		emu::process_run(p, [&] { ret = emu::user_read(addr, out, len); });
		return ret;
	}
	std::vector<uint8_t> bytes(uint32_t addr, size_t len, emu::process *p = nullptr)
	{
		std::vector<uint8_t> out(len);
		EXPECT_EQ(load(p ? p : agent, addr, out.data(), len), 0) << "load at " << std::hex << addr;
		return out;
	}
	// Block i of a read into the window at addr, as the agent sees it.
	std::vector<uint8_t> block_at(uint32_t addr, uint32_t i) { return bytes(addr + i * uint32_t(bs_), bs_); }
	// The kernel log since mark without the lines of piecewise
	// completions, which releases before 2.6.24 log for every split bio.
	static std::vector<std::string> log_since(size_t mark)
	{
		std::vector<std::string> out;
		for (auto &line : emu::klog_since(mark))
			if (line.rfind("<4>korBIOEndIO: IO ", 0) != 0)
				out.push_back(line);
		return out;
	}
	// Saves data as block n's old content, as the copy-on-write worker
	// does: into the store, then marked in cacheMap.
	void cache_block(uint32_t n, const std::vector<uint8_t> &data)
	{
		ASSERT_EQ(probe_saveBlock(b_, data.data(), n), 0);
		ASSERT_EQ(probe_setBlock(probe_backup_cache_map(b_), n), 0);
	}
	int window_pages(int slot)
	{
		int pages = 0;
		return probe_window(b_, slot, &pages) ? pages : -1;
	}

	testbed::disk *disk_ = nullptr;
	unsigned long bs_ = 0;
	uint32_t blocks_ = 0;
	int fd_ = -1;
	void *b_ = nullptr;
	int disks_made_ = 0;
};
#endif
