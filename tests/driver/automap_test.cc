// Automap sessions: made, closed, put out of sync and counted, and the
// commands that report them and steer the next snapshot.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emu/emu.h"
#include "emu/fault.h"
#include "emu/ledger.h"
#include "tests/driver/disk_fixture.h"

#include "linux/kernel.h"

namespace {

// Returns the queue's current make_request_fn. Tests compare it with amrf (the queue is hooked) or
// with the disk's own make_request (it is not).
void *queue_fn(struct request_queue *q) { return reinterpret_cast<void *>(q->make_request_fn); }

class Automap : public DiskWorldTest {
protected:
	void SetUp() override
	{
		DiskWorldTest::SetUp();
		// The address of the driver's korAMRF. probe_setMRF installs it in a queue, and queue_fn
		// shows whether it is still there.
		amrf = fn("korAMRF");
	}
	// A disk of three partitions, each with a 4096-byte file system.
	testbed::disk &disk_with_partitions(int major = 8)
	{
		// 8192 sectors with three partitions of 800 sectors each, starting at sectors 64, 1000 and
		// 2000. The default major 8 gives the disk the name "sd8".
		auto &d = add_disk({.name = "sd" + std::to_string(major), .major = major, .sectors = 8192,
				    .partitions = {{64, 800}, {1000, 800}, {2000, 800}}});
		for (int p = 1; p <= 3; p++)
			mount(d.dev(p), 4096);
		return d;
	}
	// Lines of the log since mark, the last one closed even when the
	// driver gave it no "\n".
	static std::vector<std::string> log_since(size_t mark)
	{
		// Ends a line the driver left open, so klog_since returns it. When the last line was
		// already closed, this leaves an empty line, which is dropped below.
		printk("\n");
		auto lines = emu::klog_since(mark);
		if (!lines.empty() && lines.back().empty())
			lines.pop_back();
		return lines;
	}
	void *amrf = nullptr;
};

TEST_F(Automap, new_session_copies_the_geometry_and_holds_a_zeroed_map)
{
	auto &d = disk_with_partitions();
	int refs = bd_refs(d.dev(1));
	void *b1 = backup_of(d.dev(1), 100000);
	// What the backup holds (up to 2.6.27 a copy of the partitions) is
	// not the session's.
	size_t held = emu::ledger_count("korvel");
	// The null start value shows that probe_newAMS filled in the session.
	void *ams = nullptr;
	ASSERT_EQ(probe_newAMS(b1, &ams), 0);
	ASSERT_NE(ams, nullptr);
	EXPECT_EQ(probe_ams(d.dev(1)), ams);
	EXPECT_EQ(probe_ams_state(ams), 0u);
	void *map = probe_ams_map(ams);
	EXPECT_EQ(probe_map_size(map), 100000u);
	// One bit per block: 100000 blocks need 100000 / 8 = 12500 bytes.
	EXPECT_EQ(probe_map_numBytes(map), 12500u);
	// The first and last bytes, and both sides of the first page boundary (4095 and 4096).
	for (unsigned int k : {0u, 4095u, 4096u, 12499u})
		EXPECT_EQ(probe_map_byte(map, k), 0) << k;
	// 12500 bytes over 4096-byte pages: three full pages hold 12288 bytes, and the remaining 212
	// bytes need a fourth.
	EXPECT_EQ(probe_cur_am_pages(), 4);  // 12500 bytes of bitmap

	probe_disk_info own, copy;
	probe_disk_info_read(probe_backup_disk_info(b1), &own);
	probe_disk_info_read(probe_ams_disk_info(ams), &copy);
	EXPECT_EQ(copy.kdev, own.kdev);
	EXPECT_EQ(copy.partitionStart, 64u);
	EXPECT_EQ(copy.partitionLen, 800u);
	// Blocks of 4096 bytes over 512-byte sectors give 8 sectors per block, a shift of 3.
	EXPECT_EQ(copy.sectorsPerBlockShift, 3);
	EXPECT_EQ(copy.numBlocks, 100000u);
	EXPECT_EQ(copy.bdev, own.bdev);
	EXPECT_EQ(copy.superBlock, nullptr);
	// The session outlives the backup, so it holds a reference of its own.
	EXPECT_EQ(bd_refs(d.dev(1)), refs + 2);

	size_t mark = emu::klog_mark();
	EXPECT_EQ(probe_closeAMS(b1), 0);
	EXPECT_EQ(probe_ams(d.dev(1)), nullptr);
	EXPECT_EQ(probe_cur_am_pages(), 0);
	EXPECT_EQ(bd_refs(d.dev(1)), refs + 1);
	// A second close finds no session and returns 2. It logs nothing, which the check below
	// confirms.
	EXPECT_EQ(probe_closeAMS(b1), 2);
	EXPECT_TRUE(emu::klog_since(mark).empty());
	EXPECT_EQ(emu::ledger_count("korvel"), held);
}

TEST_F(Automap, close_all_closes_every_session_with_its_pages)
{
	auto &d = disk_with_partitions();
	auto &other = disk_with_partitions(9);
	int refs = bd_refs(other.dev(3));
	// Pages are counted the same way: 100000 blocks take 4 pages, 40000 blocks (5000 bytes) take
	// 2, and 10 blocks (2 bytes) take 1, giving 7 in all.
	void *b1 = backup_of(d.dev(1), 100000), *b2 = backup_of(d.dev(2), 40000), *bo = backup_of(other.dev(3), 10);
	for (void *b : {b1, b2, bo})
		session_of(b, 1);
	EXPECT_EQ(probe_cur_am_pages(), 4 + 2 + 1);
	drop_backup(bo);  // the session outlives its backup
	probe_closeAllAMS();
	for (dev_t dev : {d.dev(1), d.dev(2), other.dev(3)})
		EXPECT_EQ(probe_ams(dev), nullptr);
	EXPECT_EQ(probe_cur_am_pages(), 0);
	// The reference the closed session held on the other disk's device is dropped, even though
	// that session's backup was gone first.
	EXPECT_EQ(bd_refs(other.dev(3)), refs);
	EXPECT_EQ(probe_am_list_users(), 1);
}

// Fails at each allocation of making a session, and for a map of no
// blocks: nothing is made, nothing is kept.
TEST_F(Automap, session_that_cannot_be_made_leaves_nothing_behind)
{
	auto &d = disk_with_partitions();
	void *full = backup_of(d.dev(1), 100000), *empty = backup_of(d.dev(2), 0);
	struct Case {
		const char *what;
		void *b;
		bool inject;
		emu::fault_class cls;
		unsigned long nth;
		int status;
		std::vector<std::string> tail;	// the log's last lines
	};
	const std::string no_map = "<3>newAMS: failed to create new device map";
	// The session's own kmalloc, then the vmalloc of a page array for 4 pages (4 pointers), then
	// the second page, which the driver counts from 0 as page 1. The last case is a backup of 0
	// blocks, which fails with status 2 without any injected fault.
	const Case cases[] = {
		{"the session itself", full, true, emu::fault_class::kmalloc, 1, 5, {}},
		{"the map's page array", full, true, emu::fault_class::vmalloc, 1, 5,
		 {"<3>newBlockMap: failed allocating (" + std::to_string(4 * sizeof(void *)) +
			  ") bytes of memory for block map page array",
		  no_map}},
		{"the map's second page", full, true, emu::fault_class::pages, 2, 5,
		 {"<3>newBlockMap: failed allocating page number (1) for block map",
		  "<3>newBlockMap: Out of Memory Error.", no_map}},
		{"a map of no blocks", empty, false, emu::fault_class::kmalloc, 0, 2,
		 {"<3>newBlockMap: block size size=0 invalid", no_map}},
	};
	int refs = bd_refs(d.dev(1));
	size_t held = emu::ledger_count("korvel");
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		emu::fault_clear();
		if (c.inject)
			emu::fault_inject({.cls = c.cls, .nth = c.nth});
		size_t mark = emu::klog_mark();
		// A non-null sentinel. It must survive every failure, which shows that the out pointer is
		// written only on success.
		void *ams = reinterpret_cast<void *>(1);
		EXPECT_EQ(probe_newAMS(c.b, &ams), c.status);
		EXPECT_EQ(ams, reinterpret_cast<void *>(1));
		auto lines = emu::klog_since(mark);
		// A failed kmalloc logs only the injection's warning; the driver adds no line of its own.
		if (c.cls == emu::fault_class::kmalloc && c.inject) {
			// No message of the driver's: only the injection's own.
			ASSERT_EQ(lines.size(), 1u);
			EXPECT_EQ(lines[0].rfind("<4>FAULT_INJECTION: kmalloc(", 0), 0u) << lines[0];
		} else {
			ASSERT_GE(lines.size(), c.tail.size());
			// Only the last lines are compared, since an injection's own warning precedes the
			// driver's messages.
			EXPECT_EQ(std::vector<std::string>(lines.end() - c.tail.size(), lines.end()), c.tail);
		}
		EXPECT_EQ(probe_ams(d.dev(1)), nullptr);
		EXPECT_EQ(probe_ams(d.dev(2)), nullptr);
		EXPECT_EQ(probe_cur_am_pages(), 0);
		EXPECT_EQ(emu::ledger_count("korvel"), held);
		// A session that could not be made keeps no reference on the device.
		EXPECT_EQ(bd_refs(d.dev(1)), refs);
	}
	emu::fault_clear();
	// Memory is back: the same device gets its session.
	void *ams = nullptr;
	EXPECT_EQ(probe_newAMS(full, &ams), 0);
	EXPECT_EQ(probe_ams(d.dev(1)), ams);
}

// A session cannot map blocks of size 0; the start never lets such a
// backup through, so meeting one is critical, and no session is made.
TEST_F(Automap, block_size_zero_makes_no_session)
{
	auto &d = disk_with_partitions();
	void *b = backup_of(d.dev(1), 800);
	// The block size is zeroed after the backup is made, so the size check in newAMS is reached.
	// It reports at level <2> and returns 2.
	probe_set_backup_block_size(b, 0);
	size_t held = emu::ledger_count("korvel");
	size_t mark = emu::klog_mark();
	void *ams = nullptr;
	EXPECT_EQ(probe_newAMS(b, &ams), 2);
	EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>{"<2>newAMS: Blocksize set to 0 when making automap"});
	EXPECT_EQ(ams, nullptr);
	EXPECT_EQ(probe_ams(d.dev(1)), nullptr);
	EXPECT_EQ(probe_cur_am_pages(), 0);
	EXPECT_EQ(emu::ledger_count("korvel"), held);
}

// A user still holding the session (a write being marked) keeps its map
// and memory: the close takes the session out of reach at once, and frees
// it only after the user has let go.
TEST_F(Automap, close_frees_the_session_only_after_its_last_user)
{
	auto &d = disk_with_partitions();
	void *b1 = backup_of(d.dev(1), 100000);
	void *ams = session_of(b1, 1);
	ASSERT_EQ(probe_setMRF(b1, amrf), 0);
	// The pin stands in for a user inside the session, such as a write being marked.
	probe_ams_pin(ams);
	int result = -1;
	// The close runs in its own task because it waits for the pin to be let go.
	struct task_struct *closer = emu::task_start("closer", [&] { result = probe_closeAMS(b1); });
	// The close first takes the session out of reach and empties the registry, and only then waits
	// for the user. The EXPECTs below report a time-out.
	testbed::wait_until([&] { return probe_ams(d.dev(1)) == nullptr && registry_entries() == 0; });
	EXPECT_EQ(probe_ams(d.dev(1)), nullptr);
	// With no other session on the disk, the queue gets the disk's own make_request back while the
	// close is still waiting.
	EXPECT_EQ(queue_fn(d.queue()), reinterpret_cast<void *>(testbed::disk::make_request));
	// A short, fixed chance for what must not happen: the closer finishing while the session is
	// still pinned.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(emu::task_exited(closer)) << "closed under its user";
	EXPECT_EQ(probe_cur_am_pages(), 4);
	// The map is still allocated, so a user that already holds it can still set a bit.
	EXPECT_EQ(probe_setBlock(probe_ams_map(ams), 7), 0);  // the user can still mark
	probe_ams_unpin(ams);
	// The unpin lets the waiting close free the 4 pages and finish.
	emu::task_join(closer);
	EXPECT_EQ(result, 0);
	EXPECT_EQ(probe_cur_am_pages(), 0);
}

TEST_F(Automap, closing_two_partitions_sessions_unhooks_only_after_the_second)
{
	auto &d = disk_with_partitions();
	void *b1 = backup_of(d.dev(1), 100), *b2 = backup_of(d.dev(2), 100);
	for (void *b : {b1, b2}) {
		session_of(b, 1);
		ASSERT_EQ(probe_setMRF(b, amrf), 0);
	}
	// The disk stays hooked while dev(2) is still registered; only dev(1) has left the registry.
	EXPECT_EQ(probe_closeAMS(b1), 0);
	EXPECT_EQ(queue_fn(d.queue()), amrf);
	EXPECT_EQ(devs_of(d.queue()), std::vector<unsigned int>{d.dev(2)});
	EXPECT_EQ(probe_closeAMS(b2), 0);
	EXPECT_EQ(queue_fn(d.queue()), reinterpret_cast<void *>(testbed::disk::make_request));
	EXPECT_EQ(registry_entries(), 0);
}

// The session's block device has lost its disk (the file system is
// unmounted and the device closed): the warning, and the device still
// leaves the registry entry that lists it.
TEST_F(Automap, session_whose_device_lost_its_disk_is_still_unregistered)
{
	// The default name and major. The expected log line below names MAJOR=8, MINOR=1.
	auto &d = add_disk({.sectors = 8192, .partitions = {{64, 800}, {1000, 800}}});
	auto &fs1 = mount(d.dev(1), 4096);
	mount(d.dev(2), 4096);
	void *b1 = backup_of(d.dev(1), 100), *b2 = backup_of(d.dev(2), 100);
	for (void *b : {b1, b2}) {
		session_of(b, 1);
		ASSERT_EQ(probe_setMRF(b, amrf), 0);
	}
	// Unmounting closes the device, so the close below cannot get dev(1)'s request queue.
	fs1.unmount();

	size_t mark = emu::klog_mark();
	EXPECT_EQ(probe_closeAMS(b1), 0);
	// log_since is used because the driver's warning may lack a closing newline.
	EXPECT_EQ(log_since(mark),
		  std::vector<std::string>{
			  "<4>unSetMRFDEV: Unable to get request queue for MAJOR=8, MINOR=1 while unsetting MRF."});
	// The registry entry still drops dev(1), and the queue stays hooked for dev(2).
	EXPECT_EQ(devs_of(d.queue()), std::vector<unsigned int>{d.dev(2)});
	EXPECT_EQ(queue_fn(d.queue()), amrf);
	EXPECT_EQ(probe_ams(d.dev(1)), nullptr);
	// dev(2)'s session of 100 blocks (13 bytes of map) still holds 1 page.
	EXPECT_EQ(probe_cur_am_pages(), 1);
}

TEST_F(Automap, error_invalidates_the_device_and_keeps_the_hook_for_other_sessions)
{
	struct Case {
		const char *what;
		bool own_session, other_session;
		bool hooked;
		unsigned int own_state, other_state;
	};
	// dev(1) is always registered. The cases vary whether it has a session, and whether dev(2) has
	// one and keeps the hook.
	const Case cases[] = {
		{"only session on the disk", true, false, false, 0, 0},
		{"no session, another partition tracks", false, true, true, 0, 1},
		{"both have sessions", true, true, true, 0, 1},
	};
	auto &d = disk_with_partitions();
	void *b1 = backup_of(d.dev(1), 100), *b2 = backup_of(d.dev(2), 100);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		void *own = c.own_session ? session_of(b1, 1) : nullptr;
		void *other = c.other_session ? session_of(b2, 1) : nullptr;
		ASSERT_EQ(probe_setMRF(b1, amrf), 0);  // as the snapshot does
		if (other) {
			ASSERT_EQ(probe_setMRF(b2, amrf), 0);
		}

		size_t mark = emu::klog_mark();
		// An error on dev(1) puts its session in state 0 but leaves it reachable. The disk stays
		// hooked only when another partition's session still needs the hook; dev(1) then stays in
		// the registry too.
		probe_errorAMS(b1);
		EXPECT_TRUE(emu::klog_since(mark).empty());
		if (own) {
			EXPECT_EQ(probe_ams_state(own), c.own_state);
			EXPECT_EQ(probe_ams(d.dev(1)), own);
		}
		if (other) {
			EXPECT_EQ(probe_ams_state(other), c.other_state);
		}
		if (c.hooked) {
			EXPECT_EQ(queue_fn(d.queue()), amrf);
			EXPECT_EQ(devs_of(d.queue()), (std::vector<unsigned int>{d.dev(1), d.dev(2)}));
		} else {
			EXPECT_EQ(queue_fn(d.queue()), reinterpret_cast<void *>(testbed::disk::make_request));
			EXPECT_EQ(registry_entries(), 0);
		}
		// The recorded original make_request is the disk's own, whether the queue was unhooked or
		// not.
		EXPECT_EQ(probe_getRealMRF(d.queue()), reinterpret_cast<void *>(testbed::disk::make_request));
		// Each case starts from no sessions and no hooked queues.
		probe_closeAllAMS();
		probe_unhookAllQueues();
	}
}

TEST_F(Automap, error_of_a_device_without_a_queue_unhooks_nothing)
{
	auto &d = add_disk({.sectors = 8192, .partitions = {{64, 800}}});
	auto &fs = mount(d.dev(1), 4096);
	void *b = backup_of(d.dev(1), 100);
	void *ams = session_of(b, 1);
	// Without a device the queue is null. The count and the unhook both log errors, but the
	// session still goes to state 0.
	fs.unmount();
	size_t mark = emu::klog_mark();
	probe_errorAMS(b);
	EXPECT_EQ(emu::klog_since(mark),
		  (std::vector<std::string>{
			  "<3>countQueueAMS: Could not count ams sessions for request queue because queue was null.",
			  "<3>unsetQueueMRFAMS: Could not unset MRFS for request queue because queue was null."}));
	EXPECT_EQ(probe_ams_state(ams), 0u);
}

TEST_F(Automap, error_of_a_device_stops_every_session_registered_with_it)
{
	auto &d = disk_with_partitions();
	auto &other = disk_with_partitions(9);
	void *b1 = backup_of(d.dev(1), 100), *b2 = backup_of(d.dev(2), 100), *b3 = backup_of(d.dev(3), 100);
	void *bo = backup_of(other.dev(1), 100);
	void *s1 = session_of(b1, 1), *s2 = session_of(b2, 1), *so = session_of(bo, 1);
	for (void *b : {b1, b2, b3, bo})
		ASSERT_EQ(probe_setMRF(b, amrf), 0);

	// MKDEV(8, 9) is in no registry entry, so every session keeps state 1.
	probe_errorAMSDEV(MKDEV(8u, 9u));  // registered nowhere
	for (void *s : {s1, s2, so})
		EXPECT_EQ(probe_ams_state(s), 1u);

	// dev(3) has no session, yet every session registered on its queue goes to state 0. The other
	// disk's session is untouched.
	probe_errorAMSDEV(d.dev(3));  // has no session of its own
	EXPECT_EQ(probe_ams_state(s1), 0u);
	EXPECT_EQ(probe_ams_state(s2), 0u);
	EXPECT_EQ(probe_ams_state(so), 1u);
	// Only the sessions change: the queue stays hooked for them.
	EXPECT_EQ(queue_fn(d.queue()), amrf);
	// The error leaves all three of the disk's devices registered.
	EXPECT_EQ(devs_of(d.queue()).size(), 3u);
}

TEST_F(Automap, count_is_of_sessions_in_either_state_on_the_queue)
{
	auto &d = disk_with_partitions();
	auto &other = add_disk({.name = "sdo", .major = 9, .sectors = 4096});
	void *b1 = backup_of(d.dev(1), 100), *b2 = backup_of(d.dev(2), 100), *b3 = backup_of(d.dev(3), 100);
	// Sessions in state 0 and state 1 both count. b3 is registered without a session and adds
	// nothing.
	session_of(b1, 0);
	session_of(b2, 1);
	for (void *b : {b1, b2, b3})
		ASSERT_EQ(probe_setMRF(b, amrf), 0);
	EXPECT_EQ(probe_countQueueAMS(d.queue()), 2);
	EXPECT_EQ(probe_countQueueAMS(other.queue()), 0);
	// A closed session no longer counts.
	probe_closeAMS(b2);
	EXPECT_EQ(probe_countQueueAMS(d.queue()), 1);

	size_t mark = emu::klog_mark();
	// A null queue counts 0 and logs the error.
	EXPECT_EQ(probe_countQueueAMS(nullptr), 0);
	EXPECT_EQ(emu::klog_since(mark),
		  std::vector<std::string>{
			  "<3>countQueueAMS: Could not count ams sessions for request queue because queue was null."});
	// The gates' user counts are back at 1 after the counts above, including the failed one.
	EXPECT_EQ(probe_queue_list_users(), 1);
	EXPECT_EQ(probe_am_list_users(), 1);
}

// ---- Commands ----

class AutomapCommands : public Automap {
protected:
	// Command 4 into a buffer of 128 bytes filled with 0xA5: the status
	// and the buffer.
	std::vector<uint8_t> get_state(int fd, uint32_t len, long *status)
	{
		// Bytes the command does not write keep the 0xA5 fill, so the test can see how far it
		// wrote.
		uint32_t out = emu::user_alloc(128);
		std::vector<uint8_t> fill(128, 0xA5);
		emu::user_write(out, fill.data(), fill.size());
		GetAutoMapState gs = {out, len};
		*status = command(fd, KOR_IOCTL_GET_AUTOMAP_STATE, gs);
		return user_bytes(out, 128);
	}
};

TEST_F(AutomapCommands, state_of_a_device_without_session_is_all_zeros)
{
	auto &d = disk_with_partitions();
	session_of(backup_of(d.dev(2), 100), 1);
	as_agent([&] {
		int fd = open_korvel();
		// With kdev 0, or a device with no session of its own (dev(2) has one), the reply is a
		// zeroed 76-byte record.
		for (dev_t dev : {dev_t(0), d.dev(1)}) {  // before command 1, then a device without one
			probe_set_backup_kdev(probe_backup(emu::fd_file(fd)), dev);
			long status = -1;
			auto bytes = get_state(fd, sizeof(AutoMapState), &status);
			EXPECT_EQ(status, 0);
			for (size_t i = 0; i < bytes.size(); i++)
				ASSERT_EQ(bytes[i], i < 76 ? 0 : 0xA5) << "device " << dev << " byte " << i;
		}
		emu::sys_close(fd);
	});
}

TEST_F(AutomapCommands, state_reports_the_session_within_len)
{
	auto &d = disk_with_partitions();
	void *ams = session_of(backup_of(d.dev(2), 100000), 1);
	unsigned char key[KOR_AMS_KEY_LEN];
	for (int i = 0; i < KOR_AMS_KEY_LEN; i++)
		key[i] = uint8_t(0x40 + i);
	probe_set_ams_key(ams, key);
	// Major 8, minor 2, state 1, 100000 blocks in the map, 12500 bytes of bitmap, then the key.
	AutoMapState want = {8, 2, 1, 100000, 12500, {}};
	std::memcpy(want.amsKey.key, key, sizeof(key));
	static_assert(sizeof(AutoMapState) == 76);

	as_agent([&] {
		int fd = open_korvel();
		probe_set_backup_kdev(probe_backup(emu::fd_file(fd)), d.dev(2));
		// The reply is cut at len: 0 writes nothing, 20 writes the five words, 75 stops one byte
		// into the key's end, and 76 or more write exactly 76 bytes.
		for (uint32_t len : {0u, 20u, 75u, 76u, 1000u}) {
			long status = -1;
			auto bytes = get_state(fd, len, &status);
			EXPECT_EQ(status, 0);
			size_t written = len < 76 ? len : 76;
			EXPECT_EQ(std::memcmp(bytes.data(), &want, written), 0) << "len " << len;
			for (size_t i = written; i < bytes.size(); i++)
				ASSERT_EQ(bytes[i], 0xA5) << "len " << len << " byte " << i;
		}
		// Out of sync: still the session's record, with state 0.
		probe_set_ams_state(ams, 0);
		want.state = 0;
		long status = -1;
		auto bytes = get_state(fd, 76, &status);
		EXPECT_EQ(status, 0);
		EXPECT_EQ(std::memcmp(bytes.data(), &want, 76), 0);

		const uint32_t unmapped = 0x00001000;
		size_t mark = emu::klog_mark();
		GetAutoMapState bad = {unmapped, 76};
		// A record pointing to unmapped memory fails the copy out with status 7 and logs it.
		EXPECT_EQ(command(fd, KOR_IOCTL_GET_AUTOMAP_STATE, bad), 7);
		EXPECT_EQ(emu::klog_since(mark),
			  std::vector<std::string>{"<3>ioctlGetAutoMapState: copy to user space failed"});
		// An unmapped address for the record itself returns 6, a status distinct from the failed
		// copy out.
		EXPECT_EQ(emu::sys_ioctl(fd, KOR_IOCTL_GET_AUTOMAP_STATE, unmapped), 6);
		emu::sys_close(fd);
	});
}

TEST_F(AutomapCommands, no_load_and_no_start_are_accepted_in_every_state_and_stay_set)
{
	as_agent([&] {
		int fd = open_korvel(), other = open_korvel();
		void *b = probe_backup(emu::fd_file(fd));
		int noLoad = -1, noStart = -1;
		probe_backup_flags(b, &noLoad, &noStart);
		EXPECT_EQ(noLoad, 0);
		EXPECT_EQ(noStart, 0);
		// In state 0, the no-load command leaves noStart clear. From the second round on, noStart
		// is already set by the previous round's command and stays set; neither command changes
		// the state.
		for (unsigned int state : {0u, 2u, 4u, 6u, 12u}) {
			probe_set_state(b, state);
			EXPECT_EQ(emu::sys_ioctl(fd, KOR_IOCTL_NO_LOAD_FROM_AUTOMAP, 0), 0) << state;
			probe_backup_flags(b, &noLoad, &noStart);
			EXPECT_EQ(noLoad, 1);
			EXPECT_EQ(noStart, state == 0 ? 0 : 1);
			EXPECT_EQ(emu::sys_ioctl(fd, KOR_IOCTL_NO_START_AUTOMAP, 0), 0) << state;
			probe_backup_flags(b, &noLoad, &noStart);
			EXPECT_EQ(noStart, 1);
			EXPECT_EQ(probe_backup_state(b), state);
		}
		probe_set_state(b, 0);
		// The flags belong to each open file: the second descriptor's backup still has both clear.
		probe_backup_flags(probe_backup(emu::fd_file(other)), &noLoad, &noStart);
		EXPECT_EQ(noLoad, 0);
		EXPECT_EQ(noStart, 0);
		emu::sys_close(fd);
		emu::sys_close(other);
	});
}

TEST_F(AutomapCommands, shutdown_closes_every_session_and_unhooks_every_queue)
{
	auto &d = disk_with_partitions();
	auto &other = disk_with_partitions(9);
	void *b1 = backup_of(d.dev(1), 100), *b2 = backup_of(d.dev(2), 100), *b3 = backup_of(d.dev(3), 100);
	void *bo = backup_of(other.dev(1), 100);
	int refs = bd_refs(d.dev(1));
	session_of(b1, 1);
	session_of(b2, 0);
	for (void *b : {b1, b2, b3, bo})  // b3 and bo are registered without a session
		ASSERT_EQ(probe_setMRF(b, amrf), 0);
	size_t held_pages = probe_cur_am_pages();
	// b1's and b2's maps of 100 blocks take one page each.
	ASSERT_EQ(held_pages, 2u);

	as_agent([&] {
		int fd = open_korvel();
		// Not while a backup is started: its hook would go.
		probe_set_active_session(b3);
		EXPECT_EQ(emu::sys_ioctl(fd, KOR_IOCTL_SHUTDOWN, 0), 9);
		probe_set_active_session(nullptr);
		EXPECT_NE(probe_ams(d.dev(1)), nullptr);
		EXPECT_EQ(registry_entries(), 2);
		EXPECT_EQ(queue_fn(d.queue()), amrf);

		size_t mark = emu::klog_mark();
		EXPECT_EQ(emu::sys_ioctl(fd, KOR_IOCTL_SHUTDOWN, 0), 0);
		EXPECT_TRUE(emu::klog_since(mark).empty());
		emu::sys_close(fd);
	});
	EXPECT_EQ(probe_ams(d.dev(1)), nullptr);
	EXPECT_EQ(probe_ams(d.dev(2)), nullptr);
	EXPECT_EQ(probe_cur_am_pages(), 0);
	// The device references fall back to the count taken before the sessions were made.
	EXPECT_EQ(bd_refs(d.dev(1)), refs);
	EXPECT_EQ(registry_entries(), 0);
	EXPECT_EQ(queue_fn(d.queue()), reinterpret_cast<void *>(testbed::disk::make_request));
	// The other disk is unhooked too, although its queue was registered only through bo, which had
	// no session.
	EXPECT_EQ(queue_fn(other.queue()), reinterpret_cast<void *>(testbed::disk::make_request));
}

}  // namespace
