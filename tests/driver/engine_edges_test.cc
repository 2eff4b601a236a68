// The engine at the edges where a wrong bound, shift, format or lock
// variant would still pass the everyday cases: the device numbers at the
// ends of the session table, fields whose numbers differ under a wrong
// shift or divisor, names where hex and decimal differ, the caller's
// interrupt state, one bucket holding kept and dropped entries, the
// store's teardown with a bucket held elsewhere, and opens at the ends of
// the module's life.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "emu/emu.h"
#include "emu/ledger.h"
#include "emu/loader.h"
#include "tests/driver/backup_fixture.h"
#include "tests/probe/probe_edges.h"

#include "kernel/fs/file_table.h"

#include "linux/errno.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/spinlock.h"

namespace {

// Waits, up to a generous bound, for the task to end.
bool ends_soon(struct task_struct *t)
{
	return testbed::wait_until([t] { return emu::task_exited(t); });
}

class EngineEdges : public DiskWorldTest {
protected:
	void SetUp() override
	{
		DiskWorldTest::SetUp();
		amrf = fn("korAMRF");
	}
	// A disk of major whose partitions are minors first_minor + 1 ...,
	// with a 1024-byte file system on each partition listed in mounted
	// (1-based).
	testbed::disk &disk_of(int major, int first_minor, int minors, const std::vector<int> &mounted)
	{
		std::vector<emu::partition_entry> parts(minors - 1, emu::partition_entry{0, 0});
		for (int p : mounted)
			parts[p - 1] = {uint64_t(64 + 1000 * (p - 1)), 800};
		auto &d = add_disk({.name = "sd" + std::to_string(major) + "_" + std::to_string(first_minor),
				    .major = major, .first_minor = first_minor, .minors = minors,
				    .sectors = uint64_t(1000 * minors + 1000), .partitions = parts});
		for (int p : mounted)
			mount(d.dev(p), 1024);
		return d;
	}
	void *amrf = nullptr;
};

// The table has slots for majors and minors below 256. A device at 8:255
// gets the last slot of its row; 8:256 and 256:0 have none, so they are
// refused with 2 without touching the slot a wrong bound would give them
// (9:0, and past the table's end), and the unload finds no session left.
TEST_F(EngineEdges, session_table_edges_refuse_devices_above_255_and_keep_their_neighbours)
{
	auto &d = disk_of(8, 240, 32, {14, 15, 16});
	ASSERT_EQ(d.dev(15), MKDEV(8u, 255u));
	void *b254 = backup_of(d.dev(14), 100), *b255 = backup_of(d.dev(15), 100);
	void *b256 = backup_of(d.dev(16), 100);
	void *ams254 = session_of(b254, 1);
	ASSERT_NE(ams254, nullptr);

	void *ams255 = nullptr;
	ASSERT_EQ(probe_newAMS(b255, &ams255), 0);
	EXPECT_EQ(probe_ams(MKDEV(8u, 255u)), ams255);

	// A backup of a major above 255, on the disk of the test's own.
	void *b_major = backup_of(d.dev(14), 100);
	probe_set_backup_kdev(b_major, MKDEV(256u, 0u));
	struct Case {
		const char *what;
		void *b;
	};
	const Case refused[] = {{"8:256", b256}, {"256:0", b_major}};
	for (const Case &c : refused) {
		SCOPED_TRACE(c.what);
		int pages = probe_cur_am_pages();
		void *ams = reinterpret_cast<void *>(0x1);
		EXPECT_EQ(probe_newAMS(c.b, &ams), 2);
		EXPECT_EQ(ams, reinterpret_cast<void *>(0x1));
		EXPECT_EQ(probe_cur_am_pages(), pages);
		EXPECT_EQ(probe_closeAMS(c.b), 2);
		EXPECT_EQ(probe_ams(MKDEV(9u, 0u)), nullptr);
		EXPECT_EQ(probe_ams(MKDEV(8u, 254u)), ams254);
		EXPECT_EQ(probe_ams(MKDEV(8u, 255u)), ams255);
		EXPECT_EQ(probe_ams_state(ams254), 1u);
		EXPECT_EQ(probe_ams_state(ams255), 0u);
	}

	// The agent of such a device reads no session at all.
	as_agent([&] {
		int fd = open_korvel();
		for (dev_t dev : {MKDEV(8u, 256u), MKDEV(256u, 0u), MKDEV(8u, 255u)}) {
			probe_set_backup_kdev(probe_backup(emu::fd_file(fd)), dev);
			AutoMapState st;
			std::memset(&st, 0xA5, sizeof(st));
			uint32_t out = emu::user_alloc(sizeof(st));
			emu::user_write(out, &st, sizeof(st));
			GetAutoMapState gs = {out, sizeof(st)};
			EXPECT_EQ(command(fd, KOR_IOCTL_GET_AUTOMAP_STATE, gs), 0);
			emu::user_read(out, &st, sizeof(st));
			EXPECT_EQ(st.major, dev == MKDEV(8u, 255u) ? 8u : 0u) << dev;
			EXPECT_EQ(st.minor, dev == MKDEV(8u, 255u) ? 255u : 0u) << dev;
			EXPECT_EQ(st.mapLen, dev == MKDEV(8u, 255u) ? 100u : 0u) << dev;
		}
		probe_set_backup_kdev(probe_backup(emu::fd_file(fd)), 0);
		emu::sys_close(fd);
	});
	// Both sessions stay for the unload, which must close the one in the
	// last slot of its row too (TearDown checks nothing is left).
	EXPECT_EQ(probe_cur_am_pages(), 2);
}

// Command 3 for numbers a shift by 8 or a mask of 0xFF would change: a
// minor above 255, a block size and a window of pages other than one.
TEST_F(EngineEdges, state_reports_every_field_of_the_handle)
{
	struct Case {
		dev_t kdev;
		int blockSize;
		unsigned int maxVMPages;
		unsigned int state;
	};
	const Case cases[] = {
		{MKDEV(8u, 17u), 1024, 257, 4},
		{MKDEV(259u, 0x10001u), 4096, 3, 6},
		{MKDEV(1u, 0xFFFFFu), 512, 65537, 12},
	};
	as_agent([&] {
		int fd = open_korvel();
		void *b = probe_backup(emu::fd_file(fd));
		for (const Case &c : cases) {
			probe_set_backup_kdev(b, c.kdev);
			probe_set_backup_block_size(b, c.blockSize);
			probe_set_max_vm_pages(b, int(c.maxVMPages));
			probe_set_state(b, c.state);
			uint32_t out = emu::user_alloc(sizeof(State));
			GetState gs = {out, sizeof(State)};
			EXPECT_EQ(command(fd, KOR_IOCTL_GET_STATE, gs), 0);
			State st;
			emu::user_read(out, &st, sizeof(st));
			SCOPED_TRACE(c.kdev);
			EXPECT_EQ(st.major, c.kdev >> 20);
			EXPECT_EQ(st.minor, c.kdev & 0xFFFFFu);
			EXPECT_EQ(st.state, c.state);
			EXPECT_EQ(st.blockSize, c.blockSize);
			EXPECT_EQ(uint32_t(st.mmapSize), c.maxVMPages * 4096u);
		}
		// Back to a handle that never started, for the release.
		probe_set_state(b, 0);
		probe_set_backup_kdev(b, 0);
		probe_set_max_vm_pages(b, 0);
		emu::sys_close(fd);
	});
}

// Command 4 for 8:17 and maps whose bit count is not a multiple of 8:
// the byte count rounds up (7 blocks: 1 byte, 100001: 12501).
TEST_F(EngineEdges, automap_state_reports_every_field_of_the_session)
{
	auto &d = disk_of(8, 16, 16, {1});
	ASSERT_EQ(d.dev(1), MKDEV(8u, 17u));
	struct Case {
		uint64_t blocks;
		uint32_t mapSize;
		unsigned int state;
	};
	const Case cases[] = {{7, 1, 1}, {100001, 12501, 0}, {8, 1, 1}, {32769, 4097, 1}};
	as_agent([&] {
		int fd = open_korvel();
		probe_set_backup_kdev(probe_backup(emu::fd_file(fd)), d.dev(1));
		for (const Case &c : cases) {
			SCOPED_TRACE(c.blocks);
			void *b = backup_of(d.dev(1), c.blocks);
			void *ams = session_of(b, c.state);
			ASSERT_NE(ams, nullptr);
			unsigned char key[KOR_AMS_KEY_LEN];
			for (int i = 0; i < KOR_AMS_KEY_LEN; i++)
				key[i] = uint8_t(c.blocks + 3 * i);
			probe_set_ams_key(ams, key);

			uint32_t out = emu::user_alloc(sizeof(AutoMapState));
			GetAutoMapState gs = {out, sizeof(AutoMapState)};
			EXPECT_EQ(command(fd, KOR_IOCTL_GET_AUTOMAP_STATE, gs), 0);
			AutoMapState st;
			emu::user_read(out, &st, sizeof(st));
			EXPECT_EQ(st.major, 8u);
			EXPECT_EQ(st.minor, 17u);
			EXPECT_EQ(st.state, c.state);
			EXPECT_EQ(st.mapLen, uint32_t(c.blocks));
			EXPECT_EQ(st.mapSize, c.mapSize);
			EXPECT_EQ(std::memcmp(&st.amsKey, key, sizeof(key)), 0);
			EXPECT_EQ(probe_closeAMS(b), 0);
			drop_backup(b);
		}
		probe_set_backup_kdev(probe_backup(emu::fd_file(fd)), 0);
		emu::sys_close(fd);
	});
}

// The registry's readers run in the I/O path with whatever interrupt
// state the caller has, and take the queue's own lock: each must hand the
// caller back exactly the state it had, hooked queue or not.
TEST_F(EngineEdges, registry_reads_return_with_the_callers_interrupt_state)
{
	auto &d = add_disk({.name = "sdq", .major = 8, .sectors = 8192,
			    .partitions = {{64, 800}, {1000, 800}}, .queue_lock = true});
	mount(d.dev(1), 1024);
	void *b1 = backup_of(d.dev(1), 800);
	session_of(b1, 1);
	struct Reader {
		const char *name;
		std::function<int()> read;
		int unhooked, hooked;
	};
	const Reader readers[] = {
		{"getRealMRF",
		 [&] { return probe_getRealMRF(d.queue()) == reinterpret_cast<void *>(testbed::disk::make_request); }, 1, 1},
		{"isInQueueList", [&] { return probe_isInQueueList(d.queue(), d.dev(1)); }, 0, 1},
		{"countQueueAMS", [&] { return probe_countQueueAMS(d.queue()); }, 0, 1},
	};
	for (bool hooked : {false, true}) {
		if (hooked) {
			ASSERT_EQ(probe_setMRF(b1, amrf), 0);
		}
		for (const Reader &r : readers) {
			for (bool disabled : {false, true}) {
				SCOPED_TRACE(std::string(r.name) + (hooked ? ", hooked" : ", never hooked") +
					     (disabled ? ", interrupts disabled" : ", interrupts enabled"));
				if (disabled)
					local_irq_disable();
				int got = r.read();
				bool after = irqs_disabled() != 0;
				if (disabled)
					local_irq_enable();
				EXPECT_EQ(got, hooked ? r.hooked : r.unhooked);
				EXPECT_EQ(after, disabled);
			}
		}
	}
	probe_unsetQueueMRFAMS(d.queue());
}

// The object caches of a started backup carry the major and minor in two
// hex digits each: 8:17 is "0811", never the decimal "0817".
class StartedEdges : public BackupWorld {};

TEST_F(StartedEdges, store_caches_are_named_in_hex)
{
	struct Case {
		int major, first_minor;
		const char *names[3];
	};
	const Case cases[] = {
		{8, 16, {"korHT0811", "korCP0811", "korDC0811"}},
		{9, 170, {"korHT09ab", "korCP09ab", "korDC09ab"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.names[0]);
		auto &d = add_disk({.name = "sdh" + std::to_string(c.major), .major = c.major,
				    .first_minor = c.first_minor, .sectors = 20000, .partitions = {{64, 8192}}});
		mount(d.dev(1), 4096);
		int fd = open_handle();
		ASSERT_EQ(start(fd, d.dev(1), 1000), 0);
		void *b = backup_of_fd(fd);
		for (int i = 0; i < 3; i++) {
			EXPECT_STREQ(probe_cache_name(b, i), c.names[i]);
			EXPECT_NE(emu::find_cache(c.names[i]), nullptr) << c.names[i];
		}
		State st = state(fd);
		EXPECT_EQ(st.major, unsigned(c.major));
		EXPECT_EQ(st.minor, unsigned(c.first_minor + 1));
		close_handle(fd);
		for (const char *name : c.names)
			EXPECT_EQ(emu::find_cache(name), nullptr) << name;
	}
}

class StoreEdges : public testbed::DriverTest {
protected:
	static constexpr int kBlockSize = 1024;
	void TearDown() override
	{
		if (b)
			probe_store_free(b);
		DriverTest::TearDown();
	}
	static std::vector<uint8_t> block_of(unsigned int n)
	{
		std::vector<uint8_t> data(kBlockSize);
		for (size_t i = 0; i < data.size(); i++)
			data[i] = uint8_t(n * 13 + i);
		return data;
	}
	int save(unsigned int n)
	{
		auto data = block_of(n);
		return probe_saveBlock(b, data.data(), n);
	}
	void *b = nullptr;
};

// One bucket's list, newest first, alternates dropped and kept entries:
// the cleanup must unlink each dropped one from whichever entry precedes
// it, the head included, and leave every kept one reachable.
TEST_F(StoreEdges, clean_up_unlinks_dropped_entries_between_kept_ones_in_one_bucket)
{
	b = probe_store_backup(MKDEV(8u, 17u), kBlockSize, 100, 40000);
	std::vector<unsigned int> all, kept, dropped;
	for (unsigned int k = 0; k < 7; k++) {
		unsigned int n = 5 + k * 4096;  // all in one bucket
		all.push_back(n);
		(k % 2 ? kept : dropped).push_back(n);
		ASSERT_EQ(save(n), 0);
	}
	// The newest (k = 6) heads the list and is dropped; so is the oldest.
	ASSERT_EQ(probe_load_block_map(b, 40000, kept.data(), int(kept.size())), 0);
	probe_set_state(b, 6);
	EXPECT_EQ(probe_cleanUpCache(b), 0);
	EXPECT_EQ(probe_counter(b, "curCBs"), int(kept.size()));
	EXPECT_EQ(probe_counter(b, "totalCleanedCBs"), int(dropped.size()));
	EXPECT_EQ(probe_anyDirtyBlock(b), kept.back());
	std::vector<uint8_t> out(kBlockSize);
	for (unsigned int n : dropped)
		EXPECT_EQ(probe_cacheRead(b, out.data(), n), 0) << n;
	for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
		EXPECT_EQ(probe_anyDirtyBlock(b), *it);
		EXPECT_EQ(probe_cacheRead(b, out.data(), *it), kBlockSize) << *it;
		EXPECT_EQ(out, block_of(*it));
	}
	EXPECT_EQ(probe_anyDirtyBlock(b), 0xFFFFFFFFu);
	EXPECT_EQ(probe_counter(b, "curCBs"), 0);
	EXPECT_EQ(probe_counter(b, "curAllocCPs"), 0);
}

// A bucket's semaphore held by someone else: the close says so, waits for
// it and only then frees that bucket's entries.
TEST_F(StoreEdges, teardown_waits_for_a_bucket_held_elsewhere)
{
	b = probe_store_backup(MKDEV(8u, 17u), kBlockSize, 10, 100000);
	ASSERT_EQ(save(7), 0);
	ASSERT_EQ(save(7 + 4096), 0);
	ASSERT_EQ(save(6), 0);  // a bucket the close reaches first
	probe_bucket_down(b, 7);
	size_t mark = emu::klog_mark();
	std::atomic<bool> closed{false};
	struct task_struct *closer = emu::task_start("closer", [&] {
		probe_closeCache(b);
		closed = true;
	});
	testbed::wait_until([] { return emu::klog_contains("<3>closeCache: ht->sem contended"); });
	EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>{"<3>closeCache: ht->sem contended"});
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(closed);
	EXPECT_EQ(probe_counter(b, "curAllocCPs"), 3 - 1);  // bucket 7 is still whole
	probe_bucket_up(b, 7);
	emu::task_join(closer);
	EXPECT_TRUE(closed);
	EXPECT_EQ(probe_counter(b, "curAllocCPs"), 0);
	EXPECT_EQ(emu::find_cache("korCP0811"), nullptr);
	EXPECT_EQ(emu::find_cache("korDC0811"), nullptr);
}

// With nothing cached there is no block to look for: the answer comes at
// once, even while the close holds the store exclusively.
TEST_F(StoreEdges, no_dirty_block_is_answered_without_waiting_for_the_store)
{
	b = probe_store_backup(MKDEV(8u, 17u), kBlockSize, 10, 1000);
	probe_cache_users_down_write(b);
	std::atomic<unsigned int> answer{0};
	struct task_struct *asker = emu::task_start("asker", [&] { answer = probe_anyDirtyBlock(b); });
	EXPECT_TRUE(ends_soon(asker));
	probe_cache_users_up_write(b);
	emu::task_join(asker);
	EXPECT_EQ(answer, 0xFFFFFFFFu);
}

class OpenEdges : public AgentTest {};

// The open entry reached with the kernel's reference taken just before
// the module started going: the device is gone for it, and its Backup
// goes back, so nothing of the driver's stays allocated.
TEST_F(OpenEdges, open_while_the_module_is_going_keeps_nothing)
{
	const struct file_operations *fops = emu_chrdev_get(KOR_MAJOR);
	ASSERT_NE(fops, nullptr);
	struct file *f = emu_alloc_file(fops, MKDEV(KOR_MAJOR, 0u), 2 /* O_RDWR */);
	size_t held = emu::ledger_count("korvel");
	int ret = 0;
	mod->state = MODULE_STATE_GOING;
	as_agent([&] { ret = fops->open(f->f_inode, f); });
	mod->state = MODULE_STATE_LIVE;
	EXPECT_EQ(ret, -ENODEV);
	EXPECT_EQ(f->private_data, nullptr);
	EXPECT_EQ(emu::ledger_count("korvel"), held);
	EXPECT_EQ(module_refcount(mod), 1u);  // the kernel's own, given back below
	module_put(fops->owner);
	emu_free_file(f);
	// Through the system call the kernel refuses it before the driver.
	int fd = 0;
	mod->state = MODULE_STATE_GOING;
	as_agent([&] { fd = open_korvel(); });
	mod->state = MODULE_STATE_LIVE;
	EXPECT_EQ(fd, -ENXIO);
	EXPECT_EQ(emu::ledger_count("korvel"), held);
	EXPECT_EQ(module_refcount(mod), 0u);
}

// The moment of the load between the device's registration and its being
// ready, held open: an open there is refused with ENXIO and keeps
// nothing, and a command on a handle is refused with 1.
TEST_F(OpenEdges, open_between_registration_and_ready_is_refused_and_keeps_nothing)
{
	int *initDone = static_cast<int *>(probe_sym("initDone"));
	as_agent([&] {
		int fd = open_korvel();
		ASSERT_GE(fd, 0);
		size_t held = emu::ledger_count("korvel");
		unsigned int refs = module_refcount(mod);
		__atomic_store_n(initDone, 0, __ATOMIC_SEQ_CST);
		int late = open_korvel();
		uint32_t out = emu::user_alloc(4);
		long status = emu::sys_ioctl(fd, KOR_IOCTL_GET_VERSION_MAJOR, out);
		__atomic_store_n(initDone, 1, __ATOMIC_SEQ_CST);
		EXPECT_EQ(late, -ENXIO);
		EXPECT_EQ(status, 1);
		EXPECT_EQ(emu::ledger_count("korvel"), held);
		EXPECT_EQ(module_refcount(mod), refs);
		emu::sys_close(fd);
	});
	EXPECT_EQ(module_refcount(mod), 0u);
}

// Opens keep coming while the module loads: each is refused with ENXIO
// (no device yet, or not ready) or gets a working handle; none leaves
// anything behind, and the unload afterwards succeeds.
TEST_F(OpenEdges, opens_racing_the_load_are_refused_or_get_a_working_handle)
{
	for (int round = 0; round < 20; round++) {
		SCOPED_TRACE(round);
		ASSERT_EQ(unload(), 0);
		EXPECT_TRUE(emu::last_unload_leftovers().empty());
		std::atomic<bool> loaded{false};
		std::vector<int> refusals;
		int opened = 0;
		struct task_struct *opener = emu::process_thread(agent, "opener", [&] {
			for (;;) {
				bool last = loaded;
				int fd = open_korvel();
				if (fd >= 0) {
					uint32_t out = emu::user_alloc(4);
					EXPECT_EQ(emu::sys_ioctl(fd, KOR_IOCTL_GET_VERSION_MAJOR, out), 0);
					EXPECT_EQ(emu::sys_close(fd), 0);
					opened++;
				} else {
					refusals.push_back(fd);
				}
				if (last)
					break;
			}
		});
		ASSERT_EQ(emu::insmod(testbed::module_path(), &mod), 0);
		loaded = true;
		emu::task_join(opener);
		EXPECT_GE(opened, 1);
		for (int r : refusals)
			EXPECT_EQ(r, -ENXIO);
		EXPECT_EQ(module_refcount(mod), 0u);
	}
}

}  // namespace
