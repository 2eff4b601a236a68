// The registry of hooked request queues: one entry per queue with the
// queue's own function, the devices it was hooked for, and the rule that
// a queue carries one of the driver's functions only while it has an
// entry.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "emu/fault.h"
#include "emu/ledger.h"
#include "tests/driver/disk_fixture.h"

#include "linux/sched.h"
#include "linux/spinlock.h"

namespace {

// A function some other driver might have put in a queue.
int other_fn(struct request_queue *q, struct bio *bio) { return testbed::disk::make_request(q, bio); }

make_request_fn *queue_fn(struct request_queue *q) { return q->make_request_fn; }

void set_queue_fn(struct request_queue *q, make_request_fn *f) { q->make_request_fn = f; }

class QueueRegistry : public DiskWorldTest {
protected:
	// A disk of three partitions, each with a 1024-byte file system.
	testbed::disk &disk_with_partitions(int major = 8, int first_minor = 0, bool queue_lock = false)
	{
		auto &d = add_disk({.name = "sd" + std::to_string(major) + "_" + std::to_string(first_minor), .major = major, .first_minor = first_minor,
				    .sectors = 8192, .partitions = {{64, 800}, {1000, 800}, {2000, 800}},
				    .queue_lock = queue_lock});
		for (int p = 1; p <= 3; p++)
			mount(d.dev(p), 1024);
		return d;
	}
	void SetUp() override
	{
		DiskWorldTest::SetUp();
		amrf = reinterpret_cast<make_request_fn *>(fn("korAMRF"));
	}
	make_request_fn *amrf = nullptr;
};

TEST_F(QueueRegistry, partitions_of_one_disk_share_one_entry_with_the_disks_own_function)
{
	auto &d = disk_with_partitions();
	void *b1 = backup_of(d.dev(1), 800), *b2 = backup_of(d.dev(2), 800);
	struct request_queue *q = d.queue();

	EXPECT_EQ(probe_setMRF(b1, fn("korAMRF")), 0);
	EXPECT_EQ(queue_fn(q), amrf);
	EXPECT_EQ(probe_setMRF(b2, fn("korAMRF")), 0);
	// The same device again is listed once; the function is written again.
	set_queue_fn(q, other_fn);
	EXPECT_EQ(probe_setMRF(b1, fn("korAMRF")), 0);
	EXPECT_EQ(queue_fn(q), amrf);

	void *queues[4], *reals[4];
	ASSERT_EQ(probe_registry_queues(queues, reals, 4), 1);
	EXPECT_EQ(queues[0], q);
	EXPECT_EQ(reals[0], reinterpret_cast<void *>(testbed::disk::make_request));
	EXPECT_EQ(devs_of(q), (std::vector<unsigned int>{d.dev(1), d.dev(2)}));
	EXPECT_EQ(probe_isInQueueList(q, d.dev(2)), 1);
	EXPECT_EQ(probe_isInQueueList(q, d.dev(3)), 0);
	EXPECT_EQ(probe_isInQueueList(nullptr, d.dev(1)), 0);
	EXPECT_EQ(probe_queue_list_users(), 1);
}

TEST_F(QueueRegistry, device_without_a_queue_is_neither_registered_nor_hooked)
{
	auto &d2 = add_disk({.name = "sdq", .major = 8, .first_minor = 32, .sectors = 4096});
	auto &gone = mount(d2.dev(0), 1024);
	void *b = backup_of(d2.dev(0), 100);
	gone.unmount();  // the device is closed: no disk, so no queue

	size_t mark = emu::klog_mark();
	EXPECT_EQ(probe_setMRF(b, fn("korAMRF")), 1);
	EXPECT_TRUE(emu::klog_since(mark).empty());
	EXPECT_EQ(registry_entries(), 0);
	EXPECT_EQ(queue_fn(d2.queue()), testbed::disk::make_request);
}

TEST_F(QueueRegistry, real_function_is_the_captured_one_or_the_queues_current_one)
{
	auto &d = disk_with_partitions();
	auto &other = add_disk({.name = "sdo", .major = 9, .sectors = 4096});
	void *b1 = backup_of(d.dev(1), 800);

	// Never registered: whatever the queue carries now.
	EXPECT_EQ(probe_getRealMRF(d.queue()), reinterpret_cast<void *>(testbed::disk::make_request));
	set_queue_fn(other.queue(), other_fn);
	EXPECT_EQ(probe_getRealMRF(other.queue()), reinterpret_cast<void *>(other_fn));

	// Registered: the function captured, while the queue carries the hook.
	ASSERT_EQ(probe_setMRF(b1, fn("korAMRF")), 0);
	EXPECT_EQ(probe_getRealMRF(d.queue()), reinterpret_cast<void *>(testbed::disk::make_request));
	EXPECT_EQ(probe_getRealMRF(other.queue()), reinterpret_cast<void *>(other_fn));
	set_queue_fn(other.queue(), testbed::disk::make_request);

	// None: a warning, and the gate is left as it was for later writers.
	size_t mark = emu::klog_mark();
	EXPECT_EQ(probe_getRealMRF(nullptr), nullptr);
	EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>{"<4>getRealMRF: Can't get MRF on NULL queue."});
	EXPECT_EQ(probe_queue_list_users(), 1);

	probe_unsetQueueMRFAMS(d.queue());
	EXPECT_EQ(queue_fn(d.queue()), testbed::disk::make_request);
	EXPECT_EQ(probe_getRealMRF(d.queue()), reinterpret_cast<void *>(testbed::disk::make_request));
}

TEST_F(QueueRegistry, unset_restores_the_function_and_stops_every_listed_session_once)
{
	auto &d = disk_with_partitions();
	auto &other = disk_with_partitions(9, 0);
	void *b1 = backup_of(d.dev(1), 800), *b2 = backup_of(d.dev(2), 800), *b3 = backup_of(d.dev(3), 800);
	void *bo = backup_of(other.dev(1), 800);
	void *ams1 = session_of(b1, 1), *ams2 = session_of(b2, 1), *amso = session_of(bo, 1);
	for (void *b : {b1, b2, b3, bo})
		ASSERT_EQ(probe_setMRF(b, fn("korAMRF")), 0);
	// Whatever the queue carries at the time is replaced by its own function.
	set_queue_fn(d.queue(), other_fn);

	size_t mark = emu::klog_mark();
	probe_unsetQueueMRFAMS(d.queue());
	EXPECT_TRUE(emu::klog_since(mark).empty());
	EXPECT_EQ(queue_fn(d.queue()), testbed::disk::make_request);
	EXPECT_EQ(devs_of(d.queue()), kNoEntry);
	EXPECT_EQ(probe_ams_state(ams1), 0u);
	EXPECT_EQ(probe_ams_state(ams2), 0u);
	// The sessions stay; the other disk is untouched.
	EXPECT_EQ(probe_ams(d.dev(1)), ams1);
	EXPECT_EQ(probe_ams(d.dev(2)), ams2);
	EXPECT_EQ(probe_ams_state(amso), 1u);
	EXPECT_EQ(queue_fn(other.queue()), amrf);
	EXPECT_EQ(devs_of(other.queue()), std::vector<unsigned int>{other.dev(1)});

	// A second time: nothing left to change.
	probe_set_ams_state(ams1, 1);
	set_queue_fn(d.queue(), other_fn);
	probe_unsetQueueMRFAMS(d.queue());
	EXPECT_EQ(queue_fn(d.queue()), other_fn);
	EXPECT_EQ(probe_ams_state(ams1), 1u);
	EXPECT_TRUE(emu::klog_since(mark).empty());
	set_queue_fn(d.queue(), testbed::disk::make_request);

	probe_unsetQueueMRFAMS(nullptr);
	EXPECT_EQ(emu::klog_since(mark),
		  std::vector<std::string>{
			  "<3>unsetQueueMRFAMS: Could not unset MRFS for request queue because queue was null."});
	EXPECT_EQ(probe_queue_list_users(), 1);
	EXPECT_EQ(probe_am_list_users(), 1);
}

// Both take the registry's spinlock with interrupts disabled; each must
// give its caller back the state the caller had.
TEST_F(QueueRegistry, unset_and_add_return_with_the_callers_interrupt_state)
{
	auto &d = disk_with_partitions();
	void *b1 = backup_of(d.dev(1), 800);
	session_of(b1, 1);
	for (bool disabled : {false, true}) {
		SCOPED_TRACE(disabled ? "interrupts disabled" : "interrupts enabled");
		ASSERT_EQ(probe_setMRF(b1, fn("korAMRF")), 0);
		if (disabled)
			local_irq_disable();
		probe_unsetQueueMRFAMS(d.queue());  // with an entry
		EXPECT_EQ(irqs_disabled() != 0, disabled);
		probe_unsetQueueMRFAMS(d.queue());  // without
		EXPECT_EQ(irqs_disabled() != 0, disabled);
		if (disabled)
			local_irq_enable();
	}
	// Adding allocates and may sleep: its callers run with interrupts on.
	for (int round = 0; round < 2; round++) {  // makes the entry, then finds it
		probe_addQueueToList(d.queue(), d.dev(2 + round));
		EXPECT_EQ(irqs_disabled(), 0);
	}
	EXPECT_EQ(devs_of(d.queue()), (std::vector<unsigned int>{d.dev(2), d.dev(3)}));
	// Registering alone does not hook.
	EXPECT_EQ(queue_fn(d.queue()), testbed::disk::make_request);
	size_t mark = emu::klog_mark();
	probe_addQueueToList(nullptr, d.dev(1));
	EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>{"<3>addQueueToList: Could not add queue to list (null)."});
}

// Minor 260 would index the slot of 9:4 if the bound were not kept.
TEST_F(QueueRegistry, device_with_minor_256_or_more_is_registered_without_a_session)
{
	std::vector<emu::partition_entry> parts(20, emu::partition_entry{0, 0});
	parts[2] = {1000, 800};	  // minor 243
	parts[19] = {4000, 800};  // minor 260
	auto &d = add_disk({.name = "sdw", .major = 8, .first_minor = 240, .minors = 32, .sectors = 65536,
			    .partitions = parts});
	auto &neighbour = add_disk({.name = "sdn", .major = 9, .first_minor = 0, .sectors = 8192,
				    .partitions = {{64, 800}, {1000, 800}, {2000, 800}, {3000, 800}}});
	mount(d.dev(3), 1024);
	mount(d.dev(20), 1024);
	mount(neighbour.dev(4), 1024);
	ASSERT_EQ(d.dev(20), MKDEV(8u, 260u));
	void *small = backup_of(d.dev(3), 800), *large = backup_of(d.dev(20), 800);
	void *bn = backup_of(neighbour.dev(4), 800);
	void *ams_small = session_of(small, 1), *ams_n = session_of(bn, 1);
	ASSERT_EQ(probe_setMRF(bn, fn("korAMRF")), 0);

	ASSERT_EQ(probe_setMRF(large, fn("korAMRF")), 0);
	ASSERT_EQ(probe_setMRF(small, fn("korAMRF")), 0);
	EXPECT_EQ(devs_of(d.queue()), (std::vector<unsigned int>{MKDEV(8u, 260u), MKDEV(8u, 243u)}));
	EXPECT_EQ(probe_countQueueAMS(d.queue()), 1);
	EXPECT_EQ(probe_closeAMS(large), 2);
	probe_unsetQueueMRFAMS(d.queue());
	EXPECT_EQ(queue_fn(d.queue()), testbed::disk::make_request);
	EXPECT_EQ(probe_ams_state(ams_small), 0u);
	EXPECT_EQ(probe_ams_state(ams_n), 1u);
	EXPECT_EQ(probe_ams(MKDEV(9u, 4u)), ams_n);
}

// The registry's memory comes from the I/O path's class and is retried,
// so an allocation that fails once changes nothing but the time taken;
// and only what is missing is allocated: hooking a registered device again
// (as the error path does right after a failed no-I/O allocation) asks for
// no memory at all.
TEST_F(QueueRegistry, registry_allocates_only_what_is_missing_and_retries_a_failure)
{
	auto &d = disk_with_partitions();
	void *b1 = backup_of(d.dev(1), 800), *b2 = backup_of(d.dev(2), 800);
	struct Case {
		const char *what;
		void *b;
		unsigned long nth;
		unsigned long calls, injected;
		std::vector<unsigned int> devs;
	};
	const Case cases[] = {
		{"new entry, its allocation failing", b1, 1, 3, 1, {d.dev(1)}},
		{"listed device", b1, 1, 0, 0, {d.dev(1)}},
		{"new node on an entry, failing", b2, 1, 2, 1, {d.dev(1), d.dev(2)}},
		{"listed device again", b2, 1, 0, 0, {d.dev(1), d.dev(2)}},
	};
	size_t held = emu::ledger_count("korvel");
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		emu::fault_clear();
		emu::fault_inject({.cls = emu::fault_class::kmalloc, .nth = c.nth});
		size_t mark = emu::klog_mark();
		EXPECT_EQ(probe_setMRF(c.b, fn("korAMRF")), 0);
		EXPECT_EQ(emu::fault_injected(), c.injected);
		EXPECT_EQ(emu::fault_calls(emu::fault_class::kmalloc), c.calls);
		auto lines = emu::klog_since(mark);
		ASSERT_EQ(lines.size(), c.injected);
		if (c.injected) {
			EXPECT_EQ(lines[0].rfind("<4>FAULT_INJECTION: kmalloc(", 0), 0u) << lines[0];
		}
		EXPECT_EQ(devs_of(d.queue()), c.devs);
		EXPECT_EQ(queue_fn(d.queue()), amrf);
		EXPECT_EQ(emu::ledger_count("korvel"), held + 1 + c.devs.size());
	}
	// The node's allocation failing once, on a fresh entry.
	emu::fault_clear();
	probe_unsetQueueMRFAMS(d.queue());
	emu::fault_inject({.cls = emu::fault_class::kmalloc, .nth = 2});
	EXPECT_EQ(probe_setMRF(b1, fn("korAMRF")), 0);
	EXPECT_EQ(emu::fault_injected(), 1u);
	EXPECT_EQ(devs_of(d.queue()), std::vector<unsigned int>{d.dev(1)});
	emu::fault_clear();
	probe_unsetQueueMRFAMS(d.queue());
	EXPECT_EQ(emu::ledger_count("korvel"), held);
}

// The close of the device's session (by the shutdown command on another
// handle, or by a snapshot replacing it) takes the device's registry
// entry away while the device is being hooked again and again. Whatever
// the order, the queue may carry korAMRF only while it has an entry, and
// the entry's real function is the disk's: a hook written over a vanished
// entry would be captured as the real function by the next registration.
TEST_F(QueueRegistry, hook_never_outlives_its_entry_when_a_close_races_it)
{
	auto &d = disk_with_partitions(8, 0, /*queue_lock=*/true);
	void *b1 = backup_of(d.dev(1), 800);
	struct request_queue *q = d.queue();
	void *real = reinterpret_cast<void *>(testbed::disk::make_request);
	int fd = -1;
	as_agent([&] { fd = open_korvel(); });
	ASSERT_GE(fd, 0);

	int stop = 0;
	std::atomic<int> ready{0}, broken{0};
	std::atomic<bool> go{false};
	void *amrf_ptr = fn("korAMRF");
	// Raw writes keep the disk's queue lock busy, as a disk in use does;
	// each of them meets whichever function the queue carries.
	struct block_device *raw = open(d, 3);
	std::vector<uint8_t> data(4096, 0x3c);
	testbed::writer io("raw", [&](uint64_t n) { return testbed::bdev_write(raw, (n % 100) * 8, data.data(), 4096); });
	struct task_struct *hooker = emu::task_start("hooker", [&] {
		ready++;
		while (!go)
			yield();
		probe_setMRF_until(b1, amrf_ptr, &stop);
	});
	struct task_struct *watcher = emu::task_start("watcher", [&] {
		while (!__atomic_load_n(&stop, __ATOMIC_SEQ_CST)) {
			void *now = nullptr;
			if (!probe_registry_look(q, &now) && now == amrf_ptr)
				broken++;
			yield();
		}
	});
	struct task_struct *closer = emu::process_thread(agent, "closer", [&] {
		ready++;
		while (!go)
			yield();
		for (int i = 0; i < 300; i++) {
			void *ams = nullptr;
			if (probe_newAMS(b1, &ams) != 0) {
				broken++;
				break;
			}
			probe_set_ams_state(ams, 1);
			if (i % 10 == 0) {
				if (emu::sys_ioctl(fd, KOR_IOCTL_SHUTDOWN, 0) != 0)
					broken++;
			} else {
				probe_closeAMS(b1);
			}
		}
		__atomic_store_n(&stop, 1, __ATOMIC_SEQ_CST);
	});
	while (ready < 2)
		yield();
	EXPECT_TRUE(io.wait_rounds(1)) << "the raw writer made no progress";
	go = true;
	emu::task_join(closer);
	emu::task_join(hooker);
	emu::task_join(watcher);
	io.stop();
	EXPECT_EQ(io.error(), 0);
	EXPECT_GT(io.rounds(), 0u);
	EXPECT_EQ(broken, 0);

	void *now = nullptr;
	int listed = probe_registry_look(q, &now);
	EXPECT_EQ(now == amrf_ptr, listed == 1);
	EXPECT_EQ(probe_getRealMRF(q), real);
	if (listed) {
		EXPECT_EQ(devs_of(q), std::vector<unsigned int>{d.dev(1)});
	}
	probe_unhookAllQueues();
	EXPECT_EQ(queue_fn(q), testbed::disk::make_request);
	as_agent([&] { emu::sys_close(fd); });
}

}  // namespace
