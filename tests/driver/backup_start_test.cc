// Command 1 and the close: what a start builds, what each failure leaves,
// what the close gives back, and the one backup slot of the system.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "tests/kernel/block_util.h"

#include "emu/emu.h"
#include "emu/fault.h"
#include "emu/ledger.h"
#include "tests/driver/backup_fixture.h"

#include "linux/errno.h"
#include "linux/sched.h"

namespace {

class BackupStart : public BackupWorld {
protected:
	static size_t vazevaras() { return emu::find_tasks("vazevara").size(); }
	void *queue_fn(testbed::disk &d) { return reinterpret_cast<void *>(d.queue()->make_request_fn); }
};

TEST_F(BackupStart, start_builds_the_backup_for_each_block_size)
{
	struct Case {
		unsigned long blockSize;
		int maxVMPages;
	};
	const Case cases[] = {{512, 32}, {1024, 64}, {2048, 128}, {4096, 256}};
	int major = 8;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.blockSize);
		auto &d = disk_with_filesystems(c.blockSize, major++);
		int fd = open_handle();
		size_t mark = emu::klog_mark();
		ASSERT_EQ(start(fd, d.dev(2), 1000), 0);
		char suffix[8];
		snprintf(suffix, sizeof(suffix), "%02x02", major - 1);
		EXPECT_EQ(log_since(mark), std::vector<std::string>{"<6>ioctlStartBackup: backup started for device major=" +
								    std::to_string(major - 1) + " minor=2"});
		void *b = backup_of_fd(fd);
		State st = state(fd);
		EXPECT_EQ(st.state, 2u);
		EXPECT_EQ(st.mmapSize, c.maxVMPages * 4096);
		EXPECT_EQ(probe_max_vm_pages(b), c.maxVMPages);
		EXPECT_EQ(probe_active_session(), b);
		EXPECT_EQ(probe_busy(), 1);
		EXPECT_EQ(vazevaras(), 1u);
		EXPECT_EQ(probe_real_mrf(b), reinterpret_cast<void *>(&testbed::disk::make_request));
		EXPECT_TRUE(probe_has_read_requests(b));
		// The queue is not hooked before the snapshot.
		EXPECT_EQ(queue_fn(d), reinterpret_cast<void *>(&testbed::disk::make_request));
		// A cache-page record holds a CachePage: two pointers and a number.
		const size_t cachePage = sizeof(void *) == 8 ? 24 : 12;
		struct {
			int which;
			const char *prefix;
			size_t size;  // 0: the release's HashTable, not checked here
		} caches[] = {{0, "korHT", 0}, {1, "korCP", std::max<size_t>(8 + 4 * (4096 / c.blockSize), cachePage)},
			      {2, "korDC", c.blockSize}};
		for (auto &cache : caches) {
			std::string name = std::string(cache.prefix) + suffix;
			struct kmem_cache *kc = emu::find_cache(probe_cache_name(b, cache.which));
			ASSERT_NE(kc, nullptr) << name;
			EXPECT_EQ(emu::cache_name(kc), name);
			if (cache.size) {
				EXPECT_EQ(emu::cache_object_size(kc), cache.size) << name;
			}
		}
		close_handle(fd);
		EXPECT_EQ(probe_busy(), 0);
		EXPECT_EQ(probe_active_session(), nullptr);
	}
}

struct StepFailure {
	const char *what;
	emu::fault_rule rule;
	bool inject;
	uint32_t totalBlocks;
	long status;  // 1 stands for "the kernel's negative error"
	std::vector<std::string> tail;
};

// Every step of the start made to fail: its status and message, the state
// it leaves, the slot held until the close, and a close that frees all of
// it; then the next backup, on another handle, works.
TEST_F(BackupStart, failure_at_each_step_leaves_what_the_close_frees)
{
	auto &d = disk_with_filesystems(1024);
	const std::string noCache = "<3>ioctlStartBackup: kmem_cache_create failed during backup start major=8 minor=1";
	const StepFailure cases[] = {
		{"bucket cache", {.cls = emu::fault_class::cache_create, .cache = "korHT*"}, true, 4096, 5,
		 {"<3>newBlockTable: kmem_cache_create failed for HashTable structs during backup start major=8 minor=1"}},
		{"bucket table", {.cls = emu::fault_class::vmalloc, .owner = "korvel"}, true, 4096, 5, {}},
		{"a bucket", {.cls = emu::fault_class::cache_alloc, .nth = 1000, .cache = "korHT*"}, true, 4096, 5, {}},
		{"thread start", {.cls = emu::fault_class::kernel_thread}, true, 4096, 1,
		 {"<3>startWorkQueue: error starting cache thread"}},
		{"cache-page cache", {.cls = emu::fault_class::cache_create, .cache = "korCP*"}, true, 4096, 5, {noCache}},
		{"data cache", {.cls = emu::fault_class::cache_create, .cache = "korDC*"}, true, 4096, 5, {noCache}},
		{"cache map", {.cls = emu::fault_class::vmalloc, .nth = 2, .owner = "korvel"}, true, 4096, 5,
		 {"<3>newBlockMap: failed allocating (" + std::to_string(sizeof(void *)) +
			  ") bytes of memory for block map page array",
		  "<3>newCacheMap: error creating cache map of size=4096"}},
		{"cache map of no blocks", {}, false, 0, 2,
		 {"<3>newBlockMap: block size size=0 invalid", "<3>newCacheMap: error creating cache map of size=0"}},
		{"read-request table", {.cls = emu::fault_class::vmalloc, .nth = 3, .owner = "korvel"}, true, 4096, 5, {}},
	};
	int refs = bd_refs(d.dev(1));
	size_t held = emu::ledger_count("korvel");
	for (const StepFailure &c : cases) {
		SCOPED_TRACE(c.what);
		int fd = open_handle();
		void *b = backup_of_fd(fd);
		emu::fault_clear();
		if (c.inject)
			emu::fault_inject(c.rule);
		size_t mark = emu::klog_mark();
		long status = start(fd, d.dev(1), c.totalBlocks);
		emu::fault_clear();
		if (c.status == 1) {
			EXPECT_LT(status, 0);
		} else {
			EXPECT_EQ(status, c.status);
		}
		std::vector<std::string> lines;
		for (auto &l : log_since(mark))
			if (l.rfind("<4>FAULT_INJECTION", 0) != 0)
				lines.push_back(l);
		EXPECT_EQ(lines, c.tail);
		EXPECT_EQ(state(fd).state, 1u);
		EXPECT_EQ(probe_busy(), 1);
		EXPECT_TRUE(probe_took_busy(b));
		EXPECT_EQ(probe_active_session(), nullptr);
		// The running worker holds the count; a start that never got it
		// going, or failed to, leaves it at 1.
		EXPECT_EQ(probe_signal_thread_count(), probe_started_cache_thread(b) ? 0u : 1u);
		EXPECT_EQ(vazevaras(), probe_started_cache_thread(b) ? 1u : 0u);
		// Another handle cannot start meanwhile.
		int other = open_handle();
		EXPECT_EQ(start(other, d.dev(2), 4096), 9);
		close_handle(other);

		mark = emu::klog_mark();
		close_handle(fd);
		auto closing = log_since(mark);
		ASSERT_EQ(closing.size(), 27u);
		EXPECT_EQ(closing[1], "<6>printStats: state: 7");
		EXPECT_EQ(closing[8], "<6>printStats: current pages allocated: 0");
		EXPECT_TRUE(emu::wait_kernel_threads_gone(testbed::kWaitMs));
		EXPECT_EQ(probe_busy(), 0);
		EXPECT_EQ(probe_signal_thread_count(), 1u);
		EXPECT_EQ(emu::ledger_count("korvel"), held);
		EXPECT_EQ(bd_refs(d.dev(1)), refs);
		EXPECT_EQ(queue_fn(d), reinterpret_cast<void *>(&testbed::disk::make_request));

		int next = open_handle();
		EXPECT_EQ(start(next, d.dev(2), 4096), 0);
		EXPECT_EQ(vazevaras(), 1u);
		close_handle(next);
		EXPECT_EQ(emu::ledger_count("korvel"), held);
	}
}

TEST_F(BackupStart, handle_not_idle_and_slot_taken_are_refused)
{
	auto &d = disk_with_filesystems();
	int first = open_handle(), second = open_handle();
	ASSERT_EQ(start(first, d.dev(1), 1024), 0);
	void *b = backup_of_fd(first);

	size_t mark = emu::klog_mark();
	EXPECT_EQ(start(first, d.dev(2), 1024), 11);
	EXPECT_EQ(log_since(mark), std::vector<std::string>{"<3>ioctlStartBackup: tried to start backup on device "
							    "major=8 minor=2 that is already busy"});
	EXPECT_EQ(state(first).state, 2u);
	EXPECT_EQ(state(first).minor, 1u);

	mark = emu::klog_mark();
	EXPECT_EQ(start(second, d.dev(2), 1024), 9);
	EXPECT_EQ(log_since(mark), std::vector<std::string>{"<3>ioctlStartBackup: another backup operation is open "
							    "can't start backup on device major=8 minor=2"});
	EXPECT_EQ(state(second).state, 12u);
	EXPECT_EQ(start(second, d.dev(2), 1024), 11);
	EXPECT_EQ(state(second).state, 12u);

	// The refused handle's close leaves the running backup alone.
	mark = emu::klog_mark();
	close_handle(second);
	auto lines = log_since(mark);
	ASSERT_EQ(lines.size(), 29u);
	EXPECT_EQ(lines[0].rfind("<3>countQueueAMS: ", 0), 0u) << lines[0];
	EXPECT_EQ(lines[1].rfind("<3>unsetQueueMRFAMS: ", 0), 0u) << lines[1];
	EXPECT_EQ(lines[3], "<6>printStats: state: 12");
	EXPECT_EQ(lines[28], "<6>closeBackup: backup finished device major=0 minor=0");
	EXPECT_EQ(probe_busy(), 1);
	EXPECT_EQ(probe_active_session(), b);
	EXPECT_EQ(vazevaras(), 1u);
	EXPECT_EQ(snapshot(first), 0);
	EXPECT_EQ(state(first).state, 4u);
	close_handle(first);
	EXPECT_EQ(probe_busy(), 0);
}

// A start that failed in the geometry lookup leaves state 0 but holds the
// slot: its own next start is refused as busy, and its close frees the
// slot and the lookup's block-device reference.
TEST_F(BackupStart, geometry_failure_holds_the_slot_until_close)
{
	auto &d = disk_with_filesystems();
	int refs = bd_refs(d.dev(1));
	int fd = open_handle();
	size_t mark = emu::klog_mark();
	EXPECT_EQ(start(fd, d.dev(7), 1024), 8);
	EXPECT_EQ(log_since(mark), std::vector<std::string>{"<3>getDiskInfo: device major=8 minor=7 not found, getting "
							    "super block failed"});
	EXPECT_EQ(state(fd).state, 0u);
	EXPECT_EQ(probe_busy(), 1);
	EXPECT_EQ(start(fd, d.dev(1), 1024), 9);
	EXPECT_EQ(state(fd).state, 12u);
	close_handle(fd);
	EXPECT_EQ(probe_busy(), 0);
	EXPECT_EQ(bd_refs(d.dev(1)), refs);

	// Closed in state 0 straight after the failed lookup: nothing logged.
	fd = open_handle();
	EXPECT_EQ(start(fd, d.dev(7), 1024), 8);
	mark = emu::klog_mark();
	close_handle(fd);
	EXPECT_TRUE(log_since(mark).empty());
	EXPECT_EQ(probe_busy(), 0);
	fd = open_handle();
	EXPECT_EQ(start(fd, d.dev(1), 1024), 0);
	close_handle(fd);
}

// Up to 2.6.27 the start copies its disk's partitions, by which the hold
// knows the partition's own bios. A copy that cannot be made refuses the
// start with 5, as a failed geometry lookup, rather than a backup that
// holds less: state 0, the slot held until the close, nothing kept.
TEST_F(BackupStart, partition_copy_that_cannot_be_made_refuses_the_start)
{
#if EMU_PARTITION_TABLE
	GTEST_SKIP() << "from 2.6.28 the partitions are read where they are";
#endif
	auto &d = disk_with_filesystems();
	const emu::fault_rule cases[] = {{.cls = emu::fault_class::kmalloc, .nth = 1, .owner = "korvel"},
					 {.cls = emu::fault_class::kmalloc, .nth = 2, .owner = "korvel"}};
	int refs = bd_refs(d.dev(1));
	size_t held = emu::ledger_count("korvel");
	for (const emu::fault_rule &rule : cases) {
		SCOPED_TRACE(rule.nth);
		int fd = open_handle();
		emu::fault_clear();
		emu::fault_inject(rule);
		size_t mark = emu::klog_mark();
		EXPECT_EQ(start(fd, d.dev(1), 1024), 5);
		EXPECT_EQ(emu::fault_injected(), 1u);
		emu::fault_clear();
		auto lines = log_since(mark);
		ASSERT_EQ(lines.size(), 2u);
		EXPECT_EQ(lines[1], "<4>korCopyPartitions: no memory for the partitions of sd8");
		EXPECT_EQ(state(fd).state, 0u);
		EXPECT_EQ(probe_busy(), 1);
		EXPECT_EQ(probe_active_session(), nullptr);
		close_handle(fd);
		EXPECT_EQ(probe_busy(), 0);
		EXPECT_EQ(bd_refs(d.dev(1)), refs);
		EXPECT_EQ(emu::ledger_count("korvel"), held);
	}
	int fd = open_handle();
	EXPECT_EQ(start(fd, d.dev(1), 1024), 0);
	close_handle(fd);
	EXPECT_EQ(emu::ledger_count("korvel"), held);

	// The block-size command keeps nothing and needs no copy: it answers
	// while the driver can have no memory at all.
	fd = open_handle();
	BlockSize want{}, got{};
	ASSERT_EQ(on(fd).block_size(d.dev(1) >> 20, d.dev(1) & 0xFFFFF, want), 0);
	emu::fault_inject({.cls = emu::fault_class::kmalloc, .persistent = true, .owner = "korvel"});
	EXPECT_EQ(on(fd).block_size(d.dev(1) >> 20, d.dev(1) & 0xFFFFF, got), 0);
	EXPECT_EQ(emu::fault_injected(), 0u);
	emu::fault_clear();
	EXPECT_EQ(std::memcmp(&got, &want, sizeof(got)), 0);
	close_handle(fd);
}

TEST_F(BackupStart, two_handles_racing_to_start_one_wins)
{
	auto &d = disk_with_filesystems();
	for (int round = 0; round < 20; round++) {
		SCOPED_TRACE(round);
		int fds[2] = {open_handle(), open_handle()};
		long status[2] = {-1, -1};
		struct task_struct *t[2];
		for (int i = 0; i < 2; i++) {
			StartBackup sb = {8, (unsigned)(1 + i), 1024, 100};
			t[i] = emu::process_thread(agent, "starter", [&, i, sb] { status[i] = command(fds[i], KOR_IOCTL_START_BACKUP, sb); });
		}
		for (auto *task : t)
			emu::task_join(task);
		EXPECT_TRUE((status[0] == 0 && status[1] == 9) || (status[0] == 9 && status[1] == 0))
			<< status[0] << " " << status[1];
		int winner = status[0] == 0 ? 0 : 1;
		EXPECT_EQ(probe_active_session(), backup_of_fd(fds[winner]));
		EXPECT_EQ(state(fds[1 - winner]).state, 12u);
		close_handle(fds[0]);
		close_handle(fds[1]);
		EXPECT_EQ(probe_busy(), 0);
		EXPECT_EQ(probe_active_session(), nullptr);
	}
	(void)d;
}

// What the disk's queue keeps after a close, by the sessions on it.
TEST_F(BackupStart, close_leaves_the_queue_to_the_automaps_that_need_it)
{
	void *amrf = fn("korAMRF");
	void *real = reinterpret_cast<void *>(&testbed::disk::make_request);
	struct Case {
		const char *what;
		std::vector<int> sessions;	// partitions with a tracking session
		bool snapshot;			// the backup of partition 1 takes one
		void *fn;
		std::vector<int> tracking;	// partitions whose session tracks after the close
	};
	const Case cases[] = {
		{"own session tracking", {}, true, amrf, {1}},
		{"one other session", {2}, false, real, {}},
		{"two other sessions", {2, 3}, false, amrf, {2, 3}},
		{"no session, queue hooked before", {}, false, real, {}},
	};
	int major = 8;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		auto &d = disk_with_filesystems(4096, major++);
		for (int p : c.sessions) {
			void *b = backup_of(d.dev(p), 1024);
			session_of(b, 1);
			ASSERT_EQ(probe_setMRF(b, amrf), 0);
		}
		if (c.sessions.empty() && !c.snapshot) {
			void *b = backup_of(d.dev(3), 1024);
			ASSERT_EQ(probe_setMRF(b, amrf), 0);
		}
		int fd = open_handle();
		ASSERT_EQ(start(fd, d.dev(1), 1024), 0);
		if (c.snapshot) {
			ASSERT_EQ(snapshot(fd), 0);
		}
		close_handle(fd);
		EXPECT_EQ(queue_fn(d), c.fn);
		for (int p = 1; p <= 3; p++) {
			void *ams = probe_ams(d.dev(p));
			bool tracks = ams && probe_ams_state(ams) == 1;
			bool expected = std::find(c.tracking.begin(), c.tracking.end(), p) != c.tracking.end();
			EXPECT_EQ(tracks, expected) << "partition " << p;
		}
	}
}

// The shutdown command closes every session and unhooks every queue; it
// must never do so between a start and the snapshot that follows, or the
// snapshot would hook a queue and track with a session that are being
// taken away. A shutdown is held inside its run by a pinned session of
// another disk while a backup starts and snapshots.
TEST_F(BackupStart, shutdown_never_overlaps_a_start_and_its_snapshot)
{
	auto &other = disk_with_filesystems(4096, 8);
	auto &d = disk_with_filesystems(4096, 9);
	void *pinned = session_of(backup_of(other.dev(3), 1024), 1);
	probe_ams_pin(pinned);
	int shutter = open_handle(), fd = open_handle();
	long shutdown = -1, started = -1, snapped = -1;
	struct task_struct *t = emu::process_thread(agent, "shutter", [&] {
		shutdown = emu::sys_ioctl(shutter, KOR_IOCTL_SHUTDOWN, 0);
	});
	testbed::wait_until([&] { return probe_ams(other.dev(3)) == nullptr; });
	ASSERT_EQ(probe_ams(other.dev(3)), nullptr) << "the shutdown did not reach the pinned session";
	struct task_struct *s = emu::process_thread(agent, "starter", [&] {
		StartBackup sb = {9, 1, 1024, 100};
		started = command(fd, KOR_IOCTL_START_BACKUP, sb);
		uint32_t key = emu::user_alloc(KOR_AMS_KEY_LEN);
		snapped = command(fd, KOR_IOCTL_SNAPSHOT, SnapShot{key, 0});
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	probe_ams_unpin(pinned);
	emu::task_join(t);
	emu::task_join(s);
	EXPECT_EQ(shutdown, 0);
	EXPECT_EQ(started, 0);
	EXPECT_EQ(snapped, 0);
	ASSERT_EQ(state(fd).state, 4u);
	// The backup keeps its hook and its device's session, tracking.
	EXPECT_EQ(reinterpret_cast<void *>(d.queue()->make_request_fn), fn("korMRF"));
	void *ams = probe_ams(d.dev(1));
	ASSERT_NE(ams, nullptr);
	EXPECT_EQ(probe_ams_state(ams), 1u);
	// And the shutdown is refused while the backup runs.
	as_agent([&] { EXPECT_EQ(emu::sys_ioctl(shutter, KOR_IOCTL_SHUTDOWN, 0), 9); });
	close_handle(fd);
	close_handle(shutter);
}

// Sessions left tracking after a backup keep korAMRF on the queue until
// the unload, which gives the queue its own function back and leaves
// nothing behind.
TEST_F(BackupStart, unload_after_a_backup_unhooks_the_tracking_queue)
{
	auto &d = disk_with_filesystems();
	int fd = open_handle();
	ASSERT_EQ(start(fd, d.dev(2), 1024), 0);
	ASSERT_EQ(snapshot(fd), 0);
	close_handle(fd);
	EXPECT_EQ(queue_fn(d), fn("korAMRF"));
	char block[4096] = {7};
	EXPECT_EQ(fs(2).write(5, block, true), 0);
	ASSERT_EQ(unload(), 0);
	EXPECT_TRUE(emu::last_unload_leftovers().empty());
	EXPECT_EQ(queue_fn(d), reinterpret_cast<void *>(&testbed::disk::make_request));
}

// From 2.6.28 a partition beyond the disk's minors has an extended number
// that the request path never names: no bio would be matched to such a
// backup, so command 1 refuses it.
TEST_F(BackupStart, partition_with_an_extended_number_is_refused)
{
#if !EMU_EXT_DEVT
	GTEST_SKIP() << "no extended device numbers before 2.6.28";
#else
	auto &d = add_disk({.name = "sdx", .major = 8, .minors = 4, .sectors = 40000,
			    .partitions = {{64, 800}, {1000, 800}, {2000, 800}, {3000, 8192}}});
	dev_t ext = d.dev(4);
	ASSERT_EQ(MAJOR(ext), 259u);
	mount(ext, 4096);
	int refs = bd_refs(ext);
	int fd = open_handle();
	size_t mark = emu::klog_mark();
	EXPECT_EQ(start(fd, ext, 1024), 2);
	EXPECT_EQ(log_since(mark), std::vector<std::string>{"<3>ioctlStartBackup: device major=259 minor=" +
							    std::to_string(MINOR(ext)) +
							    " is not numbered within its disk, can't back it up"});
	EXPECT_EQ(state(fd).state, 0u);
	EXPECT_EQ(probe_busy(), 1);
	EXPECT_EQ(probe_active_session(), nullptr);
	close_handle(fd);
	EXPECT_EQ(probe_busy(), 0);
	EXPECT_EQ(bd_refs(ext), refs);
	EXPECT_EQ(queue_fn(d), reinterpret_cast<void *>(&testbed::disk::make_request));
#endif
}

// A close with held writes waits until "vazevara" has passed each of them
// on to the disk, one alone as well as several, and saves no more old
// contents meanwhile; the backup stays the active one while it waits.
TEST_F(BackupStart, close_drains_the_held_writes_before_it_returns)
{
	auto &d = disk_with_filesystems();
	struct block_device *raw = open(d, 1);
	const std::vector<std::vector<uint32_t>> cases = {{3}, {3, 4}};
	for (const auto &blocks : cases) {
		SCOPED_TRACE(blocks.size());
		const uint64_t gen = blocks.size();
		int fd = open_handle();
		ASSERT_EQ(start(fd, d.dev(1), 1024), 0);
		ASSERT_EQ(snapshot(fd, key_of(fd)), 0);
		ASSERT_EQ(state(fd).state, 4u);
		void *b = backup_of_fd(fd);
		d.hold_completions();
		std::atomic<int> written{0};
		std::vector<struct task_struct *> writers;
		for (uint32_t n : blocks) {
			writers.push_back(emu::task_start("writer", [&, n] {
				auto data = pattern(n, gen);
				EXPECT_EQ(testbed::bdev_write(raw, n * 8ull, data.data(), data.size()), 0);
				written++;
			}));
		}
		// The worker reads the first block's old content and waits on the
		// disk; every write is held.
		ASSERT_TRUE(d.wait_queued(1));
		ASSERT_TRUE(testbed::wait_until([&] { return probe_mr_in_queue(b) == int(blocks.size()); }));
		std::atomic<bool> closed{false};
		struct task_struct *closer = emu::process_thread(agent, "closer", [&] {
			EXPECT_EQ(emu::sys_close(fd), 0);
			closed = true;
		});
		ASSERT_TRUE(testbed::wait_until([&] { return probe_backup_state(b) == 7; }));
		// The close has the chance to go past its drain, which it must not.
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		EXPECT_FALSE(closed);
		EXPECT_EQ(written, 0);
		EXPECT_EQ(probe_active_session(), b);
		d.release_completions();
		emu::task_join(closer);
		for (auto *t : writers)
			emu::task_join(t);
		EXPECT_TRUE(closed);
		EXPECT_EQ(written, int(blocks.size()));
		EXPECT_EQ(probe_busy(), 0);
		EXPECT_EQ(vazevaras(), 0u);
		for (uint32_t n : blocks)
			EXPECT_EQ(d.read_raw(64 + n * 8ull, 4096), pattern(n, gen)) << "block " << n;
	}
}

// A write whose request function read the Backup from activeSession
// before the close took writers waits for writers through the close; the
// close must not free the Backup before that write has let go of it. Here
// a second holder of writers, queued between the close and the write,
// keeps the write waiting past the close's release of writers: the close
// is still there then.
TEST_F(BackupStart, close_frees_the_backup_only_after_a_request_function_let_go)
{
	auto &d = disk_with_filesystems();
	struct block_device *raw = open(d, 1);
	int fd = open_handle();
	ASSERT_EQ(start(fd, d.dev(1), 1024), 0);
	ASSERT_EQ(snapshot(fd), 0);
	void *b = backup_of_fd(fd);
	// Holders of writers, held until told. The second waits behind the
	// first: on the way out the first must let go first.
	HoldingTask second, first;
	auto hold = [b](HoldingTask &h) {
		h.start("holder", [b] { probe_writers_down(b); }, [b] { probe_writers_up(b); });
	};
	hold(first);
	ASSERT_TRUE(testbed::wait_until([&] { return first.holding(); }));
	std::atomic<bool> closed{false};
	struct task_struct *closer = emu::process_thread(agent, "closer", [&] {
		EXPECT_EQ(emu::sys_close(fd), 0);
		closed = true;
	});
	ASSERT_TRUE(testbed::wait_until([&] { return blocktest::asleep(closer); }));  // at writers
	hold(second);
	ASSERT_TRUE(testbed::wait_until([&] { return blocktest::asleep(second.task()); }));
	const auto data = pattern(5, 1);
	int written = -1;
	struct task_struct *writer = emu::task_start(
		"writer", [&] { written = testbed::bdev_write(raw, 5 * 8ull, data.data(), data.size()); });
	ASSERT_TRUE(testbed::wait_until([&] { return probe_mrf_users(b) == 1 && blocktest::asleep(writer); }));

	// The close runs whole and hands writers to the second holder.
	first.let_go();
	const bool handed = testbed::wait_until([&] { return second.holding(); });
	// The close has the chance to return, which it must not.
	if (handed)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	if (!handed || closed) {
		ADD_FAILURE() << "the close freed the Backup under a request function that read it";
		// Tasks wait inside the freed Backup: nothing can be ended cleanly.
		std::fflush(nullptr);
		std::_Exit(1);
	}
	second.let_go();
	first.join();
	second.join();
	emu::task_join(writer);
	emu::task_join(closer);
	EXPECT_TRUE(closed);
	EXPECT_EQ(written, 0);
	EXPECT_EQ(d.read_raw(64 + 5 * 8ull, 4096), data);
	EXPECT_EQ(probe_busy(), 0);
}

// A tracking device whose queue is gone by the close (its last opener has
// closed it) cannot keep korAMRF: the close puts out of sync the sessions
// of every device registered with it on the disk's queue.
TEST_F(BackupStart, close_without_a_queue_puts_the_disks_sessions_out_of_sync)
{
	auto &d = disk_with_filesystems();
	for (int p : {1, 3}) {
		int fd = open_handle();
		ASSERT_EQ(start(fd, d.dev(p), 1024), 0);
		ASSERT_EQ(snapshot(fd), 0);
		close_handle(fd);
	}
	ASSERT_EQ(queue_fn(d), fn("korAMRF"));
	for (int p : {1, 3})
		ASSERT_EQ(probe_ams_state(probe_ams(d.dev(p))), 1u) << "partition " << p;
	int fd = open_handle();
	ASSERT_EQ(start(fd, d.dev(3), 1024), 0);
	fs(3).unmount();
	close_handle(fd);
	for (int p : {1, 3})
		EXPECT_EQ(probe_ams_state(probe_ams(d.dev(p))), 0u) << "partition " << p;
}

// Numbers wider than their field of major << 20 | minor would name another
// device, and a file system stated larger than its partition would let
// reads run past the partition's end: commands 1 and 0 refuse them.
TEST_F(BackupStart, device_numbers_and_sizes_past_their_bounds_are_refused)
{
	auto &d = disk_with_filesystems();
	// A disk that 8:1 with a minor of 2^20 + 1 would alias.
	auto &alias = disk_with_filesystems(4096, 9);
	struct Case {
		const char *what;
		uint32_t major, minor, totalBlocks;
		long status;
		unsigned int state;
		int busy;
		std::vector<std::string> log;
	};
	const Case cases[] = {
		{"minor of 2^20 and more", 8, (1u << 20) + 1, 1024, 2, 0, 0, {}},
		{"major of 4096", 4096 + 9, 1, 1024, 2, 0, 0, {}},
		{"one block more than the partition", 8, 1, 1025, 2, 0, 1,
		 {"<3>ioctlStartBackup: file system size (1025 blocks) exceeds device major=8 minor=1 of (1024) blocks"}},
		{"the partition exactly", 8, 1, 1024, 0, 2, 1,
		 {"<6>ioctlStartBackup: backup started for device major=8 minor=1"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		int fd = open_handle();
		size_t mark = emu::klog_mark();
		EXPECT_EQ(on(fd).start(c.major, c.minor, c.totalBlocks, 100), c.status);
		EXPECT_EQ(log_since(mark), c.log);
		EXPECT_EQ(state(fd).state, c.state);
		EXPECT_EQ(probe_busy(), c.busy);
		// Command 0 refuses the same numbers and writes nothing.
		const bool wide = c.major >= 4096 || c.minor >= (1u << 20);
		as_agent([&] {
			uint32_t bs = emu::user_alloc(16);
			std::vector<uint8_t> fill(16, 0xEE);
			EXPECT_EQ(emu::user_write(bs, fill.data(), fill.size()), 0);
			GetBlockSize g = {c.major, c.minor, bs, 16};
			EXPECT_EQ(command(fd, KOR_IOCTL_GET_BLOCK_SIZE, g), wide ? 2 : 0);
			if (wide) {
				EXPECT_EQ(user_bytes(bs, 16), fill);
			}
		});
		close_handle(fd);
		EXPECT_EQ(probe_busy(), 0);
	}
	(void)d, (void)alias;
}

}  // namespace
