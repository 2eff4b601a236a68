// The block-map commands through the agent's side: the changed-block map
// out (8), the agent's block map in (7), a block still held in the cache
// (9), and a device's block size (0).
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "emu/emu.h"
#include "emu/fault.h"
#include "tests/driver/backup_fixture.h"

#include "linux/errno.h"
#include "linux/mm.h"
#include "linux/rwsem.h"

namespace {

class MapCommands : public BackupWorld {
protected:
	void SetUp() override
	{
		BackupWorld::SetUp();
		d = &disk_with_filesystems();
		raw = open(*d, 1);
	}
	// Writes block n of partition 1 raw, through the block layer.
	void write_raw(uint32_t n, uint64_t gen)
	{
		auto data = pattern(n, gen);
		ASSERT_EQ(testbed::bdev_write(raw, n * 8ull, data.data(), data.size()), 0);
	}
	// A handle whose snapshot took over the blocks written since a first
	// backup (the given ones).
	int incremental(const std::vector<uint32_t> &written, uint32_t totalBlocks = 1024)
	{
		int fd = open_handle();
		EXPECT_EQ(start(fd, d->dev(1), totalBlocks), 0);
		EXPECT_EQ(snapshot(fd), 0);
		close_handle(fd);
		for (uint32_t n : written)
			write_raw(n, 1);
		fd = open_handle();
		EXPECT_EQ(start(fd, d->dev(1), totalBlocks), 0);
		EXPECT_EQ(snapshot(fd, key_of(fd)), 0);
		return fd;
	}
	// Writes block n of partition 1 raw over old content that cannot be
	// read: the write fails, and with it the backup. The block stays
	// unreadable until heal(n).
	void fail_by_unreadable_write(uint32_t n, uint64_t gen)
	{
		d->fail_sector(64 + n * 8);
		auto data = pattern(n, gen);
		EXPECT_NE(testbed::bdev_write(raw, n * 8ull, data.data(), data.size()), 0);
	}
	void heal(uint32_t n) { d->heal_sector(64 + n * 8); }
	// A failed backup (state 8) reads nothing into a fresh window from
	// block first on, and says why.
	void expect_read_refused_in_state_8(int fd, uint32_t first)
	{
		int64_t w = map_window(fd, 1);
		ASSERT_GT(w, 0);
		size_t mark = emu::klog_mark();
		EXPECT_EQ(read_blocks(fd, first, 1, uint32_t(w)), 2);
		EXPECT_TRUE(logged(mark, "<3>ioctlReadBlocks: state (8) not valid"));
		EXPECT_EQ(agent_side().munmap(uint32_t(w), 4096), 0);
	}
	testbed::disk *d = nullptr;
	struct block_device *raw = nullptr;
};

TEST_F(MapCommands, changed_map_goes_out_once_and_only_whole)
{
	int idle = open_handle();
	size_t mark = emu::klog_mark();
	EXPECT_EQ(get_automap(idle, 1024), 2);
	EXPECT_EQ(log_since(mark), std::vector<std::string>{"<3>ioctlGetAutoMap: backup error map not loaded "});
	close_handle(idle);

	// 36000 blocks of 512 bytes: a map of two pages, the second of 404
	// bytes.
	auto &big = add_disk({.name = "sdb", .major = 9, .sectors = 40000, .partitions = {{64, 36000}}});
	auto &bigfs = mount(big.dev(1), 512);
	int fd = open_handle();
	ASSERT_EQ(start(fd, big.dev(1), 36000), 0);
	ASSERT_EQ(snapshot(fd), 0);
	close_handle(fd);
	for (uint32_t n : {0u, 700u, 35999u})
		ASSERT_EQ(bigfs.write(n, pattern(n, 1, 512).data(), true), 0);
	fd = open_handle();
	ASSERT_EQ(start(fd, big.dev(1), 36000), 0);
	ASSERT_EQ(snapshot(fd, key_of(fd)), 0);
	mark = emu::klog_mark();
	EXPECT_EQ(get_automap(fd, 35999), 2);
	EXPECT_EQ(log_since(mark), std::vector<std::string>{"<3>ioctlGetAutoMap: backup error map size mismatch kernel "
							    "map size=36000 user map size=35999"});
	// An unwritable bitmap: status 7, the map stays.
	long status = 0;
	as_agent([&] {
		uint32_t ubm = user_block_map(0x1000, 36000);
		mark = emu::klog_mark();
		status = command(fd, KOR_IOCTL_GET_AUTOMAP, GetAutoMap{ubm, 8});
	});
	EXPECT_EQ(status, 7);
	auto lines = log_since(mark);
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].rfind("<3>ioctlGetAutoMap: copy to user space failed data=", 0), 0u) << lines[0];
	EXPECT_NE(lines[0].find(" bytesCopied=4096 bytesInMap=4500"), std::string::npos) << lines[0];

	EXPECT_EQ(changed_blocks(fd, 36000), (std::vector<uint32_t>{0, 700, 35999}));
	EXPECT_EQ(state(fd).state, 4u);
	EXPECT_EQ(get_automap(fd, 36000), 2);
	close_handle(fd);
}

TEST_F(MapCommands, load_moves_to_state_6_or_9)
{
	int fd = open_handle();
	ASSERT_EQ(start(fd, d->dev(1), 1024), 0);
	size_t mark = emu::klog_mark();
	EXPECT_EQ(load_map(fd, 1024, {}), 2);
	EXPECT_EQ(log_since(mark), std::vector<std::string>{"<3>ioctlLoadBlockMap: backup error snapshot not complete"});
	EXPECT_EQ(state(fd).state, 2u);
	ASSERT_EQ(snapshot(fd), 0);
	// A bitmap at address 0: every block selected.
	EXPECT_EQ(load_map(fd, 1024, {}, false), 0);
	EXPECT_EQ(state(fd).state, 6u);
	mark = emu::klog_mark();
	EXPECT_EQ(load_map(fd, 1024, {1}), 2);
	EXPECT_EQ(log_since(mark), std::vector<std::string>{"<3>ioctlLoadBlockMap: backup error snapshot not complete"});
	close_handle(fd);

	fd = open_handle();
	ASSERT_EQ(start(fd, d->dev(1), 1024), 0);
	ASSERT_EQ(snapshot(fd, key_of(fd)), 0);
	ASSERT_EQ(state(fd).state, 4u);
	mark = emu::klog_mark();
	EXPECT_EQ(load_map(fd, 0, {}), 2);
	EXPECT_EQ(log_since(mark), (std::vector<std::string>{"<3>newBlockMap: block size size=0 invalid",
							     "<3>newBUBlockMap: error creating map of size=0",
							     "<3>ioctlLoadBlockMap: backup error failed to load device map"}));
	EXPECT_EQ(state(fd).state, 9u);
	int64_t w = map_window(fd, 1);
	ASSERT_GT(w, 0);
	EXPECT_EQ(read_blocks(fd, 0, 1, uint32_t(w)), 2);
	close_handle(fd);
}

// Command 7 goes from 4 to 5 to 6, or to 9 when the agent's bitmap cannot
// be read. "vazevara" may fail the backup while the command copies that
// bitmap (here held up in a fault on the agent's memory): its error stays,
// whatever the copy gives, and no block is read for the agent after it.
TEST_F(MapCommands, load_ends_in_6_or_9_and_keeps_an_error_the_worker_set_meanwhile)
{
	struct Case {
		const char *what;
		bool readable;	// the bitmap lies in the agent's memory
		bool failing;	// "vazevara" fails the backup during the copy
		long status;
		unsigned int state;
	};
	const Case cases[] = {
		{"readable", true, false, 0, 6},
		{"unreadable", false, false, 6, 9},
		{"readable, worker fails", true, true, 0, 8},
		{"unreadable, worker fails", false, true, 6, 8},
	};
	uint32_t victim = 40;
	struct mm_struct *mm = emu::process_mm(agent);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		int fd = open_handle();
		ASSERT_EQ(start(fd, d->dev(1), 1024), 0);
		ASSERT_EQ(snapshot(fd, key_of(fd)), 0);
		ASSERT_EQ(state(fd).state, 4u);
		void *b = backup_of_fd(fd);
		uint32_t arg = 0;
		as_agent([&] {
			// Records faulted in now; the bitmap's page (never touched)
			// or address 0x1000 (nothing there) faults in the command.
			uint32_t bitmap = c.readable ? emu::user_alloc(4096) : 0x1000;
			arg = emu::user_alloc(sizeof(LoadBlockMap));
			LoadBlockMap lb = {user_block_map(bitmap, 1024), 8};
			ASSERT_EQ(emu::user_write(arg, &lb, sizeof(lb)), 0);
		});
		// The agent's mmap_sem held for writing keeps the copy's fault
		// waiting.
		HoldingTask holder("holder", [mm] { down_write(&mm->mmap_sem); }, [mm] { up_write(&mm->mmap_sem); });
		ASSERT_TRUE(testbed::wait_until([&] { return holder.holding(); }));
		std::atomic<bool> done{false};
		long status = -1;
		size_t mark = emu::klog_mark();
		struct task_struct *loader = emu::process_thread(agent, "loader", [&] {
			status = emu::sys_ioctl(fd, KOR_IOCTL_LOAD_BLOCK_MAP, arg);
			done = true;
		});
		EXPECT_TRUE(testbed::wait_until([&] { return probe_backup_state(b) == 5; }));
		if (c.failing) {
			fail_by_unreadable_write(victim, 1);
			EXPECT_TRUE(testbed::wait_until([&] { return probe_backup_state(b) == 8; }));
		}
		EXPECT_FALSE(done) << "the copy did not wait";
		holder.join();
		emu::task_join(loader);
		EXPECT_EQ(status, c.status);
		EXPECT_EQ(state(fd).state, c.state);
		if (!c.readable) {
			EXPECT_TRUE(logged(mark, "<3>ioctlLoadBlockMap: backup error failed to load device map"));
		}
		if (c.failing) {
			ASSERT_NO_FATAL_FAILURE(expect_read_refused_in_state_8(fd, 0));
			heal(victim);
			victim++;
		}
		close_handle(fd);
	}
}

// "vazevara" fails the backup (state 8) while command 7 stands at one of
// its preemption points, each taken in turn in a backup of its own: the
// error stays, and no block is read for the agent after it. The failure
// goes straight through the driver's failBackup, as the worker's read
// error does: a failing write would wait on writers, which the command
// may be holding where it stands.
//
// Every point is taken up to the first at which the cache clean-up had
// already looked at the state (an entry outside the map is dropped despite
// the error); what follows is the walk over the cache's buckets, thousands
// of points alike, taken at growing steps to the command's end.
//
// A state read twice is caught only because readState's read barrier is a
// preemption point: the pause falls between the two reads. Without the
// barrier a state read passes no point, and a double read goes unseen.
TEST_F(MapCommands, load_keeps_an_error_set_at_any_point_of_the_command)
{
	// Far more points than the command passes.
	constexpr unsigned long kMaxPoints = 100000;
	// Block 0 is held in the cache and left out of the loaded map.
	std::vector<uint8_t> bitmap(128, 0xFF);
	bitmap[0] = 0xFE;
	bool cleanup_looked = false;
	unsigned long k = 1;
	for (;; k += cleanup_looked ? k / 4 : 1) {
		SCOPED_TRACE("paused at point " + std::to_string(k));
		ASSERT_LE(k, kMaxPoints) << "command 7 never ran to its end unpaused";
		int fd = open_handle();
		ASSERT_EQ(start(fd, d->dev(1), 1024), 0);
		ASSERT_EQ(snapshot(fd, key_of(fd)), 0);
		ASSERT_EQ(state(fd).state, 4u);
		void *b = backup_of_fd(fd);
		write_raw(0, k);
		ASSERT_EQ(probe_counter(b, "curCBs"), 1);
		uint32_t arg = 0;
		as_agent([&] {
			uint32_t map = emu::user_alloc(bitmap.size());
			ASSERT_EQ(emu::user_write(map, bitmap.data(), bitmap.size()), 0);
			arg = emu::user_alloc(sizeof(LoadBlockMap));
			LoadBlockMap lb = {user_block_map(map, 1024), 8};
			ASSERT_EQ(emu::user_write(arg, &lb, sizeof(lb)), 0);
		});
		// The loader passes no preemption point between its start and
		// the command, so its count starts at the command.
		std::atomic<bool> go{false}, done{false};
		long status = -1;
		struct task_struct *loader = emu::process_thread(agent, "loader", [&] {
			while (!go)
				std::this_thread::yield();
			status = emu::sys_ioctl(fd, KOR_IOCTL_LOAD_BLOCK_MAP, arg);
			done = true;
		});
		emu::pause_at(k, loader);
		go = true;
		ASSERT_TRUE(testbed::wait_until([&] { return emu::pause_stopped() || done.load(); }));
		bool paused = emu::pause_stopped();
		if (paused) {
			probe_failBackup(b, 8);
			EXPECT_EQ(probe_backup_state(b), 8u);
		}
		emu::pause_release();
		emu::task_join(loader);
		int cleaned = probe_counter(b, "totalCleanedCBs");
		if (paused) {
			// Refused when the command looks at the state again before
			// it moves it, done when its move came first; either way
			// the error stays.
			EXPECT_TRUE(status == 2 || status == 0) << status;
			EXPECT_EQ(state(fd).state, 8u);
			ASSERT_NO_FATAL_FAILURE(expect_read_refused_in_state_8(fd, 40));
			cleanup_looked = cleanup_looked || cleaned == 1;
		} else {
			EXPECT_EQ(status, 0);
			EXPECT_EQ(state(fd).state, 6u);
			EXPECT_EQ(cleaned, 1);
		}
		close_handle(fd);
		if (!paused)
			break;
	}
	EXPECT_TRUE(cleanup_looked) << "the sweep ended before the clean-up ever ran";
}

// A changed-block map the agent never fetched is given back when it
// loads its own: its pages are never counted twice.
TEST_F(MapCommands, load_gives_back_an_unfetched_changed_map)
{
	int fd = incremental({5});
	void *b = backup_of_fd(fd);
	EXPECT_EQ(probe_counter(b, "curAllocPages"), 2);  // cache map and changed map
	EXPECT_EQ(load_map(fd, 1024, {5}), 0);
	EXPECT_EQ(state(fd).state, 6u);
	EXPECT_EQ(probe_counter(b, "curAllocPages"), 2);
	EXPECT_EQ(probe_counter(b, "totalAllocPages"), 3);
	size_t mark = emu::klog_mark();
	close_handle(fd);
	EXPECT_TRUE(logged(mark, "<6>printStats: current pages allocated: 0"));
}

// In state 6 only the loaded map's blocks are protected: cached blocks
// outside it are dropped, writes outside it and to blocks already read
// pass unheld, and command 9 names every block still held until none is.
TEST_F(MapCommands, loaded_map_narrows_protection_and_dirty_blocks_drain)
{
	for (uint32_t n : {1u, 2u, 3u, 4u, 5u, 50u, 100u, 4098u % 1024})
		write_raw(n, 0);
	int fd = open_handle();
	ASSERT_EQ(start(fd, d->dev(1), 1024), 0);
	ASSERT_EQ(snapshot(fd), 0);
	void *b = backup_of_fd(fd);
	uint32_t n = 0;
	EXPECT_EQ(dirty_block(fd, &n), 2);  // state 4
	for (uint32_t k = 1; k <= 5; k++)
		write_raw(k, 1);
	settle(fd);
	EXPECT_EQ(probe_counter(b, "curCBs"), 5);

	ASSERT_EQ(load_map(fd, 1024, {2, 4, 100}), 0);
	EXPECT_EQ(state(fd).state, 6u);
	EXPECT_EQ(probe_counter(b, "curCBs"), 2);
	EXPECT_EQ(probe_counter(b, "totalCleanedCBs"), 3);
	write_raw(50, 1);  // outside the map: not saved
	write_raw(3, 2);   // cleaned already: not saved again
	EXPECT_EQ(probe_counter(b, "curCBs"), 2);
	write_raw(100, 1);  // in the map: saved
	settle(fd);
	EXPECT_EQ(probe_counter(b, "curCBs"), 3);

	int64_t w = map_window(fd, 1);
	ASSERT_GT(w, 0);
	std::vector<uint32_t> drained;
	for (int i = 0; i < 5; i++) {
		ASSERT_EQ(dirty_block(fd, &n), 0);
		if (n == 0xFFFFFFFFu)
			break;
		drained.push_back(n);
		ASSERT_EQ(read_blocks(fd, n, 1, uint32_t(w)), 0);
		EXPECT_EQ(agent_bytes(uint32_t(w), 4096), pattern(n, 0)) << "block " << n;
		write_raw(n, 3);  // read already: passes unheld
	}
	EXPECT_EQ(drained, (std::vector<uint32_t>{2, 4, 100}));
	EXPECT_EQ(n, 0xFFFFFFFFu);
	EXPECT_EQ(probe_counter(b, "curCBs"), 0);
	EXPECT_EQ(probe_counter(b, "totalCBs"), 6);
	// An unwritable address for the number.
	long status = 0;
	as_agent([&] { status = command(fd, KOR_IOCTL_GET_DIRTY_BLOCK, DirtyBlock{0x1000}); });
	EXPECT_EQ(status, -EFAULT);
	close_handle(fd);
}

// Command 9 answers in state 6 only: with a map in place and a block held
// in the cache, state 4 and an error state after the load are refused and
// the agent's word stays unwritten.
TEST_F(MapCommands, dirty_block_is_refused_outside_state_6_with_a_map_in_place)
{
	for (bool failed : {false, true}) {
		SCOPED_TRACE(failed ? "state 8 after the load" : "state 4 with a changed map");
		int fd = incremental({5});
		if (failed) {
			ASSERT_EQ(load_map(fd, 1024, {7, 9}), 0);
		}
		write_raw(7, 2);
		settle(fd);
		ASSERT_EQ(probe_counter(backup_of_fd(fd), "curCBs"), 1);
		if (failed) {
			fail_by_unreadable_write(9, 2);
			heal(9);
			ASSERT_EQ(state(fd).state, 8u);
		}
		uint32_t n = 0;
		EXPECT_EQ(dirty_block(fd, &n), 2);
		EXPECT_EQ(n, 0u);
		close_handle(fd);
	}
}

// Command 0 works in any state for any mounted device, writes at most len
// bytes, and gives back the block-device reference of its lookup on
// every path.
TEST_F(MapCommands, block_size_of_a_device_on_every_path)
{
	int fd = open_handle();
	struct Case {
		const char *what;
		dev_t dev;
		uint32_t len;
		bool badAddress;
		long status;
		size_t written;
	};
	const Case cases[] = {
		{"whole record", d->dev(2), 16, false, 0, 16},
		{"longer len", d->dev(2), 100, false, 0, 16},
		{"numbers only", d->dev(2), 8, false, 0, 8},
		{"nothing", d->dev(2), 0, false, 0, 0},
		{"no file system", d->dev(0), 16, false, 8, 0},
		{"no device", d->dev(9), 16, false, 8, 0},
		{"unwritable", d->dev(2), 16, true, 7, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		int refs = bd_refs(c.dev);
		long status = 0;
		std::vector<uint8_t> out;
		as_agent([&] {
			uint32_t bs = emu::user_alloc(32);
			std::vector<uint8_t> fill(32, 0xEE);
			EXPECT_EQ(emu::user_write(bs, fill.data(), fill.size()), 0);
			GetBlockSize g = {c.dev >> 20, c.dev & 0xFFFFF, c.badAddress ? 0x1000u : bs, c.len};
			status = command(fd, KOR_IOCTL_GET_BLOCK_SIZE, g);
			out = user_bytes(bs, 32);
		});
		EXPECT_EQ(status, c.status);
		EXPECT_EQ(bd_refs(c.dev), refs);
		BlockSize want = {8, c.dev & 0xFFFFF, 4096, 4096};
		std::vector<uint8_t> expected(32, 0xEE);
		std::memcpy(expected.data(), &want, c.written);
		EXPECT_EQ(out, expected);
	}
	EXPECT_EQ(state(fd).state, 0u);
	close_handle(fd);
}

}  // namespace
