// Command 2 and command 14: the settling of the device's automap session,
// the session key, the hook and the freeze, the hand-over of the map of
// changed blocks, and what each failing attempt leaves.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "tests/kernel/block_util.h"

#include "emu/emu.h"
#include "emu/fault.h"
#include "emu/ledger.h"
#include "tests/driver/backup_fixture.h"

#include "linux/errno.h"

namespace {

class Snapshot : public BackupWorld {
protected:
	void SetUp() override
	{
		BackupWorld::SetUp();
		d = &disk_with_filesystems();
		mrf = fn("korMRF");
		amrf = fn("korAMRF");
	}
	void *queue_fn() { return reinterpret_cast<void *>(d->queue()->make_request_fn); }
	// A first backup of partition 1 that leaves its session tracking; the
	// handle is closed.
	void first_backup(uint32_t totalBlocks = 1024, int partno = 1)
	{
		int fd = open_handle();
		ASSERT_EQ(start(fd, d->dev(partno), totalBlocks), 0);
		ASSERT_EQ(snapshot(fd), 0);
		close_handle(fd);
		ASSERT_EQ(queue_fn(), amrf);
	}
	// Writes block n of the partition through its file system, to the disk.
	void write_block(uint64_t n, int partno = 1)
	{
		std::vector<uint8_t> data(4096, static_cast<uint8_t>(n));
		ASSERT_EQ(fs(partno).write(n, data.data(), true), 0);
	}
	std::vector<uint8_t> session_map_bytes(dev_t dev)
	{
		void *map = probe_ams_map(probe_ams(dev));
		std::vector<uint8_t> out(probe_map_numBytes(map));
		for (unsigned k = 0; k < out.size(); k++)
			out[k] = probe_map_byte(map, k);
		return out;
	}
	// The next snapshot of the partition fails: partition 1's file system
	// refuses the freeze (from 2.6.29), partition 2 keeps its disk (held
	// open raw) without a file system to freeze, and partition 3 loses
	// its device and so its queue.
	void fail_next_snapshot(int partno)
	{
		if (partno == 1) {
			fs(1).refuse_next_freeze(-EBUSY);
			return;
		}
		if (partno == 2)
			open(*d, 2);
		fs(partno).unmount();
	}
	// Block n as the agent reads it, through a window of one page.
	std::vector<uint8_t> agent_block(int fd, uint32_t n)
	{
		int64_t w = map_window(fd, 1);
		EXPECT_GT(w, 0);
		if (w <= 0)
			return {};
		EXPECT_EQ(read_blocks(fd, n, 1, uint32_t(w)), 0);
		auto out = agent_bytes(uint32_t(w), 4096);
		EXPECT_EQ(agent_side().munmap(uint32_t(w), 4096), 0);
		return out;
	}
	testbed::disk *d = nullptr;
	void *mrf = nullptr, *amrf = nullptr;
};

TEST_F(Snapshot, first_snapshot_starts_a_session_with_a_drawn_key)
{
	int fd = open_handle();
	ASSERT_EQ(start(fd, d->dev(1), 1024), 0);
	EXPECT_EQ(automap_state(fd).state, 0u);
	size_t mark = emu::klog_mark();
	ASSERT_EQ(snapshot(fd, {}, 0), 0);
	EXPECT_EQ(log_since(mark), std::vector<std::string>{"<3>ioctlSnapShot: Going to freez: 8.1"});
	EXPECT_EQ(state(fd).state, 4u);
	EXPECT_EQ(queue_fn(), mrf);
	auto ams = automap_state(fd);
	EXPECT_EQ(ams.state, 1u);
	EXPECT_EQ(ams.mapLen, 1024u);
	EXPECT_EQ(ams.mapSize, 128u);
	Key key = key_of(fd), zeros = {}, ones;
	ones.fill(0xFF);
	EXPECT_NE(key, zeros);
	EXPECT_NE(key, ones);
	// No map was taken over.
	mark = emu::klog_mark();
	EXPECT_EQ(get_automap(fd, 1024), 2);
	EXPECT_EQ(log_since(mark), std::vector<std::string>{"<3>ioctlGetAutoMap: backup error automap is NULL "});
	int toFreeze[2], frozen[2];
	probe_freeze_times(backup_of_fd(fd), toFreeze, frozen);
	EXPECT_GE(toFreeze[0], 0);
	EXPECT_TRUE(frozen[0] > toFreeze[0] || (frozen[0] == toFreeze[0] && frozen[1] >= toFreeze[1]));
	EXPECT_LT(frozen[0], 10);
	// A second snapshot, and one on an idle handle: 2 without a message.
	int idle = open_handle();
	mark = emu::klog_mark();
	EXPECT_EQ(snapshot(fd), 2);
	EXPECT_EQ(snapshot(idle), 2);
	EXPECT_TRUE(log_since(mark).empty());
	EXPECT_EQ(state(idle).state, 0u);
	close_handle(idle);
	close_handle(fd);
}

// The incremental road: with the key of the previous snapshot the backup
// takes over exactly the blocks written since, through the file system
// and raw, and the session tracks on from an empty map with a new key.
TEST_F(Snapshot, key_holder_gets_exactly_the_blocks_written_since_the_last_snapshot)
{
	first_backup();
	const std::vector<uint64_t> written = {0, 3, 77, 511, 1000, 1023};
	for (uint64_t n : written)
		write_block(n);
	struct block_device *raw = open(*d, 1);
	std::vector<uint8_t> data(8192, 0xAB);
	ASSERT_EQ(testbed::bdev_write(raw, 600 * 8, data.data(), data.size()), 0);  // blocks 600 and 601

	int fd = open_handle();
	ASSERT_EQ(start(fd, d->dev(1), 1024), 0);
	Key old = key_of(fd);
	ASSERT_EQ(snapshot(fd, old), 0);
	EXPECT_EQ(state(fd).state, 4u);
	Key renewed = key_of(fd);
	EXPECT_NE(renewed, old);
	EXPECT_EQ(automap_state(fd).state, 1u);
	EXPECT_EQ(session_map_bytes(d->dev(1)), std::vector<uint8_t>(128, 0));

	EXPECT_EQ(changed_blocks(fd, 1024), (std::vector<uint32_t>{0, 3, 77, 511, 600, 601, 1000, 1023}));
	// Fetched once: the map is gone, the state stays 4.
	EXPECT_EQ(get_automap(fd, 1024), 2);
	EXPECT_EQ(state(fd).state, 4u);
	close_handle(fd);

	// Writes after this snapshot go to the next backup's map.
	write_block(9);
	fd = open_handle();
	ASSERT_EQ(start(fd, d->dev(1), 1024), 0);
	ASSERT_EQ(snapshot(fd, renewed), 0);
	EXPECT_EQ(changed_blocks(fd, 1024), std::vector<uint32_t>{9});
	close_handle(fd);
}

// A key that is not the session's is refused with status 0 and changes
// nothing: no hook, no freeze, no new key, the map as it was.
TEST_F(Snapshot, wrong_key_is_refused_and_changes_nothing)
{
	first_backup();
	write_block(42);
	int fd = open_handle();
	ASSERT_EQ(start(fd, d->dev(1), 1024), 0);
	Key key = key_of(fd);
	struct Case {
		const char *what;
		Key presented;
		uint32_t len;
	};
	Key flipped = key, tail_cut = key;
	flipped[55] ^= 1;
	std::fill(tail_cut.begin() + 20, tail_cut.end(), 0);
	tail_cut[55] = 0x5A;  // beyond len: not read
	const Case cases[] = {
		{"one bit off", flipped, KOR_AMS_KEY_LEN},
		{"no key at all", key, 0},
		{"only 20 bytes of it", tail_cut, 20},
	};
	std::vector<uint8_t> before = session_map_bytes(d->dev(1));
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		size_t mark = emu::klog_mark();
		EXPECT_EQ(snapshot(fd, c.presented, c.len), 0);
		EXPECT_EQ(log_since(mark), std::vector<std::string>{"<3>ioctlSnapShot: session key mismatch"});
		EXPECT_EQ(state(fd).state, 2u);
		EXPECT_EQ(key_of(fd), key);
		EXPECT_EQ(automap_state(fd).state, 1u);
		EXPECT_EQ(session_map_bytes(d->dev(1)), before);
		EXPECT_EQ(queue_fn(), amrf);
	}
	// A length above 56 presents the 56 bytes.
	EXPECT_EQ(snapshot(fd, key, 1000), 0);
	EXPECT_EQ(state(fd).state, 4u);
	EXPECT_EQ(changed_blocks(fd, 1024), std::vector<uint32_t>{42});
	close_handle(fd);
}

// Commands 5 and 6, a session that stopped tracking and a changed size:
// the session is replaced or closed whatever key is presented, and the
// backup gets no changed-block map.
TEST_F(Snapshot, steering_and_stale_sessions_give_no_changed_map)
{
	struct Case {
		const char *what;
		unsigned int cmd;	// issued before the snapshot, 0 for none
		uint32_t totalBlocks;
		bool stopTracking;
		bool sessionAfter;
		std::vector<std::string> log;
	};
	const std::string freezing = "<3>ioctlSnapShot: Going to freez: 8.1";
	const Case cases[] = {
		{"command 5", KOR_IOCTL_NO_LOAD_FROM_AUTOMAP, 1024, false, true, {freezing}},
		{"command 6", KOR_IOCTL_NO_START_AUTOMAP, 1024, false, false, {freezing}},
		{"not tracking", 0, 1024, true, true, {freezing}},
		{"resized", 0, 900, false, true,
		 {"<4>ioctlSnapShot: device resize detected, device has (900) blocks and automap has (1024), resetting automap",
		  freezing}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		first_backup();
		write_block(5);
		Key wrong = {};
		wrong[0] = 1;
		Key before;
		{
			int fd = open_handle();
			ASSERT_EQ(start(fd, d->dev(1), c.totalBlocks), 0);
			before = key_of(fd);
			if (c.cmd) {
				EXPECT_EQ(simple(fd, c.cmd), 0);
			}
			if (c.stopTracking)
				probe_set_ams_state(probe_ams(d->dev(1)), 0);
			size_t mark = emu::klog_mark();
			// A resize is looked at only once the key is accepted.
			ASSERT_EQ(snapshot(fd, c.totalBlocks == 1024 ? wrong : before), 0);
			EXPECT_EQ(log_since(mark), c.log);
			EXPECT_EQ(state(fd).state, 4u);
			EXPECT_EQ(get_automap(fd, c.totalBlocks), 2);
			auto ams = automap_state(fd);
			if (c.sessionAfter) {
				EXPECT_EQ(ams.state, 1u);
				EXPECT_EQ(ams.mapLen, c.totalBlocks);
				EXPECT_NE(key_of(fd), before);
				EXPECT_EQ(session_map_bytes(d->dev(1)), std::vector<uint8_t>((c.totalBlocks + 7) / 8, 0));
			} else {
				EXPECT_EQ(probe_ams(d->dev(1)), nullptr);
				EXPECT_EQ(ams.state, 0u);
				EXPECT_EQ(ams.mapLen, 0u);
			}
			close_handle(fd);
		}
		// Start the next case from no session.
		probe_closeAllAMS();
		probe_unhookAllQueues();
	}
}

// A reused session whose tracking stops between its settling and the
// frozen instant (the freeze writes back a block beyond the stated size)
// missed writes: the backup then has no changed-block map, and the
// session starts afresh from the frozen instant.
TEST_F(Snapshot, session_that_stops_tracking_during_the_snapshot_gives_no_map)
{
	first_backup(512);
	int fd = open_handle();
	ASSERT_EQ(start(fd, d->dev(1), 512), 0);
	std::vector<uint8_t> data(4096, 1);
	ASSERT_EQ(fs(1).write(5, data.data()), 0);
	ASSERT_EQ(fs(1).write(700, data.data()), 0);  // dirty: written back by the freeze
	size_t mark = emu::klog_mark();
	ASSERT_EQ(snapshot(fd, key_of(fd)), 0);
	EXPECT_TRUE(logged(mark, "<4>updateAM: device resize detected (block 700 in size 512) in automap update, automap "
				 "not in sync"));
	EXPECT_EQ(state(fd).state, 4u);
	mark = emu::klog_mark();
	EXPECT_EQ(get_automap(fd, 512), 2);
	EXPECT_EQ(log_since(mark), std::vector<std::string>{"<3>ioctlGetAutoMap: backup error automap is NULL "});
	EXPECT_EQ(automap_state(fd).state, 1u);
	EXPECT_EQ(session_map_bytes(d->dev(1)), std::vector<uint8_t>(64, 0));
	EXPECT_EQ(probe_counter(backup_of_fd(fd), "curAllocPages"), 1);  // the cache map only
	close_handle(fd);
}

// An attempt that fails at the hook or at the freeze keeps state 2, has
// renewed the key, and gives back the map it made for the reused session;
// a failed freeze leaves the queue hooked. After a refused freeze a retry
// with the old key is refused, with the new one it works.
TEST_F(Snapshot, failed_hook_or_freeze_keeps_state_2_and_renews_the_key)
{
	struct Case {
		const char *what;
		int partno;
		std::string message;
		bool hooked;
	};
	std::vector<Case> cases = {
		{"device closed under the backup", 3, "<3>ioctlSnapShot: device major=8 minor=3 not valid", false},
		{"no file system to freeze", 2, "<3>ioctlSnapShot: freeze_bdev could not freeze the device.", true},
	};
#if EMU_FREEZE_NESTS
	cases.push_back({"freeze refused", 1, "<3>ioctlSnapShot: freeze_bdev could not freeze the device.", true});
#endif
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		first_backup(1024, c.partno);
		write_block(8, c.partno);
		int fd = open_handle();
		ASSERT_EQ(start(fd, d->dev(c.partno), 1024), 0);
		void *b = backup_of_fd(fd);
		Key old = key_of(fd);
		int pages = probe_counter(b, "curAllocPages");
		fail_next_snapshot(c.partno);
		size_t mark = emu::klog_mark();
		EXPECT_EQ(snapshot(fd, old), 2);
		auto lines = log_since(mark);
		ASSERT_FALSE(lines.empty());
		EXPECT_EQ(lines.back(), c.message);
		EXPECT_EQ(state(fd).state, 2u);
		EXPECT_EQ(queue_fn(), c.hooked ? mrf : amrf);
		EXPECT_NE(key_of(fd), old);
		EXPECT_EQ(probe_counter(b, "curAllocPages"), pages);
		int toFreeze[2], frozen[2];
		probe_freeze_times(b, toFreeze, frozen);
		EXPECT_EQ(frozen[0] | frozen[1] | toFreeze[0] | toFreeze[1], 0);
		if (c.partno == 1) {
			// Nothing was frozen, so nothing was thawed: writes pass, and
			// the retry's freeze and thaw pair up.
			write_block(9);
			EXPECT_EQ(snapshot(fd, old), 0);
			EXPECT_EQ(state(fd).state, 2u);
			ASSERT_EQ(snapshot(fd, key_of(fd)), 0);
			EXPECT_EQ(state(fd).state, 4u);
			EXPECT_EQ(changed_blocks(fd, 1024), (std::vector<uint32_t>{8, 9}));
			write_block(10);  // the file system is thawed
		}
		close_handle(fd);
		probe_closeAllAMS();
		probe_unhookAllQueues();
	}
}

// A write through the file system that the freeze held belongs after the
// snapshot: the agent reads the block's old content, and the block is not
// in this backup's changed-block map but in the next one's. The thaw waits
// until the write is done, so a write let go before the switch to state 4
// or before the maps are handed over would show.
TEST_F(Snapshot, write_held_by_the_freeze_lands_after_the_snapshot)
{
	const uint32_t held = 7, before = 3;
	auto old = pattern(held, 1), fresh = pattern(held, 2);
	ASSERT_EQ(fs(1).write(held, old.data(), true), 0);  // no session tracks yet
	first_backup();
	write_block(before);
	int fd = open_handle();
	ASSERT_EQ(start(fd, d->dev(1), 1024), 0);
	Key key = key_of(fd);

	std::atomic<bool> done{false};
	int result = -1;
	struct task_struct *writer = nullptr;
	fs(1).on_frozen([&] {
		writer = emu::task_start("writer", [&] {
			result = fs(1).write(held, fresh.data(), true);
			done = true;
		});
		EXPECT_TRUE(testbed::wait_until([&] { return blocktest::asleep(writer); }));  // at the freeze's gate
	});
	fs(1).on_thawed([&] { EXPECT_TRUE(testbed::wait_until([&] { return done.load(); })); });
	ASSERT_EQ(snapshot(fd, key), 0);
	fs(1).on_frozen(nullptr);
	fs(1).on_thawed(nullptr);
	ASSERT_NE(writer, nullptr);
	emu::task_join(writer);
	EXPECT_EQ(result, 0);
	EXPECT_EQ(d->read_raw(64 + held * 8ull, 4096), fresh);

	EXPECT_EQ(agent_block(fd, held), old);
	EXPECT_EQ(changed_blocks(fd, 1024), std::vector<uint32_t>{before});
	Key renewed = key_of(fd);
	close_handle(fd);
	fd = open_handle();
	ASSERT_EQ(start(fd, d->dev(1), 1024), 0);
	ASSERT_EQ(snapshot(fd, renewed), 0);
	EXPECT_EQ(changed_blocks(fd, 1024), std::vector<uint32_t>{held});
	close_handle(fd);
}

// The frozen time runs to the end of the thaw: a thaw that takes 200 ms
// shows in it beyond the time to freeze.
TEST_F(Snapshot, frozen_time_covers_the_thaw)
{
	int fd = open_handle();
	ASSERT_EQ(start(fd, d->dev(1), 1024), 0);
	// The slow thaw itself, not a wait for anything.
	fs(1).on_thawed([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
	ASSERT_EQ(snapshot(fd), 0);
	fs(1).on_thawed(nullptr);
	int toFreeze[2], frozen[2];
	probe_freeze_times(backup_of_fd(fd), toFreeze, frozen);
	const long long beyond =
		(long long)(frozen[0] - toFreeze[0]) * 1000000000LL + (long long)(frozen[1] - toFreeze[1]);
	EXPECT_GE(beyond, 200000000LL) << toFreeze[0] << "." << toFreeze[1] << " " << frozen[0] << "." << frozen[1];
	close_handle(fd);
}

// An attempt that fails at the hook or at the freeze lets go of the
// session it pinned, a fresh one as well as a reused one: nobody is left
// inside the session's gate, so it can be closed.
TEST_F(Snapshot, failed_attempt_leaves_the_session_gate_free)
{
	struct Case {
		const char *what;
		int partno;
		bool reused;
	};
	std::vector<Case> cases;
#if EMU_FREEZE_NESTS
	cases.push_back({"fresh session, freeze refused", 1, false});
	cases.push_back({"reused session, freeze refused", 1, true});
#endif
	cases.push_back({"fresh session, no file system to freeze", 2, false});
	cases.push_back({"reused session, device closed under the backup", 3, true});
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.reused)
			first_backup(1024, c.partno);
		int fd = open_handle();
		ASSERT_EQ(start(fd, d->dev(c.partno), 1024), 0);
		fail_next_snapshot(c.partno);
		EXPECT_EQ(snapshot(fd, key_of(fd)), 2);
		EXPECT_EQ(state(fd).state, 2u);
		void *ams = probe_ams(d->dev(c.partno));
		ASSERT_NE(ams, nullptr);
		EXPECT_EQ(probe_ams_state(ams), c.reused ? 1u : 0u);
		int users = probe_ams_users(ams);
		EXPECT_EQ(users, 1);
		// A pin left behind would keep the session's close waiting forever.
		for (; users > 1; users--)
			probe_ams_unpin(ams);
		close_handle(fd);
		probe_closeAllAMS();
		probe_unhookAllQueues();
	}
}

// A freeze the file system refuses froze nothing, so the snapshot thaws
// nothing: another task's freeze, taken right after the refusal, stands
// until its own thaw.
TEST_F(Snapshot, refused_freeze_is_not_thawed)
{
#if !EMU_FREEZE_NESTS
	GTEST_SKIP() << "a freeze is never refused before 2.6.29";
#else
	int fd = open_handle();
	ASSERT_EQ(start(fd, d->dev(1), 1024), 0);
	struct block_device *bdev = fs(1).bdev();
	struct super_block *other = nullptr;
	struct task_struct *freezer = nullptr;
	// The other freezer waits for the freeze's lock while the refusal is
	// given, so it is the next to take it.
	fs(1).refuse_next_freeze(-EBUSY, [&] {
		freezer = emu::task_start("freezer", [&, bdev] { other = freeze_bdev(bdev); });
		EXPECT_TRUE(testbed::wait_until([&] { return blocktest::asleep(freezer); }));
	});
	size_t mark = emu::klog_mark();
	EXPECT_EQ(snapshot(fd), 2);
	EXPECT_TRUE(logged(mark, "<3>ioctlSnapShot: freeze_bdev could not freeze the device."));
	ASSERT_NE(freezer, nullptr);
	emu::task_join(freezer);
	ASSERT_EQ(other, fs(1).sb());
	int thawed = thaw_bdev(bdev, other);
	EXPECT_EQ(thawed, 0) << "the other freezer's freeze was thawed by the snapshot";
	if (thawed) {
		// Set the file system going again and drop the reference that
		// the lost thaw kept.
		ASSERT_EQ(freeze_bdev(bdev), other);
		EXPECT_EQ(thaw_bdev(bdev, other), 0);
		drop_super(other);
	}
	write_block(9);
	EXPECT_EQ(state(fd).state, 2u);
	close_handle(fd);
#endif
}

// Memory for the session or for the reused session's map runs out: the
// status of making it, state 2; the reused session keeps its map and key.
TEST_F(Snapshot, allocation_failures_leave_state_2)
{
	int fd = open_handle();
	ASSERT_EQ(start(fd, d->dev(1), 1024), 0);
	emu::fault_inject({.cls = emu::fault_class::kmalloc, .owner = "korvel"});
	size_t mark = emu::klog_mark();
	EXPECT_EQ(snapshot(fd), 5);
	emu::fault_clear();
	EXPECT_TRUE(logged(mark, "<3>ioctlSnapShot: new automap failed"));
	EXPECT_EQ(state(fd).state, 2u);
	EXPECT_EQ(probe_ams(d->dev(1)), nullptr);
	close_handle(fd);

	first_backup();
	write_block(3);
	fd = open_handle();
	ASSERT_EQ(start(fd, d->dev(1), 1024), 0);
	Key key = key_of(fd);
	std::vector<uint8_t> before = session_map_bytes(d->dev(1));
	emu::fault_inject({.cls = emu::fault_class::vmalloc, .owner = "korvel"});
	mark = emu::klog_mark();
	EXPECT_EQ(snapshot(fd, key), 5);
	emu::fault_clear();
	EXPECT_TRUE(logged(mark, "<3>ioctlSnapShot: failed to create new device map"));
	EXPECT_EQ(state(fd).state, 2u);
	EXPECT_EQ(key_of(fd), key);
	EXPECT_EQ(session_map_bytes(d->dev(1)), before);
	EXPECT_EQ(automap_state(fd).state, 1u);
	ASSERT_EQ(snapshot(fd, key), 0);
	EXPECT_EQ(changed_blocks(fd, 1024), std::vector<uint32_t>{3});
	close_handle(fd);
}

TEST_F(Snapshot, time_difference_borrows_once)
{
	struct Case {
		int start[2], end[2], diff[2];
	};
	const Case cases[] = {
		{{100, 900000000}, {101, 100000000}, {0, 200000000}},
		{{100, 900000000}, {101, 400000000}, {0, 500000000}},
		{{7, 5}, {7, 5}, {0, 0}},
		{{5, 0}, {7, 999999999}, {2, 999999999}},
		{{1, 999999999}, {2, 0}, {0, 1}},
	};
	for (const Case &c : cases) {
		int diff[2];
		probe_calcTimeDiff(c.start, c.end, diff);
		EXPECT_EQ(diff[0], c.diff[0]) << c.start[0] << "." << c.start[1];
		EXPECT_EQ(diff[1], c.diff[1]) << c.start[0] << "." << c.start[1];
	}
}

TEST_F(Snapshot, sync_writes_back_in_every_state)
{
	int fd = open_handle();
	std::vector<uint8_t> data(4096, 3);
	ASSERT_EQ(fs(1).write(4, data.data()), 0);
	EXPECT_EQ(simple(fd, KOR_IOCTL_SYNC), 0);  // idle: no device yet
	EXPECT_EQ(fs(1).dirty_blocks(), 1u);
	ASSERT_EQ(start(fd, d->dev(1), 1024), 0);
	EXPECT_EQ(simple(fd, KOR_IOCTL_SYNC), 0);
	EXPECT_EQ(fs(1).dirty_blocks(), 0u);
	ASSERT_EQ(snapshot(fd), 0);
	ASSERT_EQ(fs(1).write(6, data.data()), 0);
	EXPECT_EQ(simple(fd, KOR_IOCTL_SYNC), 0);
	EXPECT_EQ(fs(1).dirty_blocks(), 0u);
	close_handle(fd);
}

}  // namespace
