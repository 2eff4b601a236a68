// Copies between the kernel and a process's memory: partial copies, bad
// and read-only addresses, faults taken on the way, and tasks without an
// address space.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kernel/chrdev_fixture.h"

#include "linux/spinlock.h"

namespace {

using chrdev_fixture::dev;
using chrdev_fixture::eventually;
using chrdev_fixture::task_sleeps;

// Widens a 32-bit user address through uintptr_t into a __user pointer, so every test names
// process memory by the same numbers the process uses.
void __user *uptr(uint32_t addr) { return (void __user *)(uintptr_t)addr; }

class UaccessTest : public chrdev_fixture::DeviceTest {
protected:
	// Runs body as the kernel side of an ioctl of the agent.
	long kernel(const std::function<long()> &body)
	{
		// The handler captures the reference `body`, which is only valid during this call; each
		// call to kernel() installs its own handler before the ioctl, so an older one is never
		// run.
		dev.ioctl = [&](struct file *, unsigned int, unsigned long) { return body(); };
		// The device is opened once and the descriptor reused; tests that open it themselves to
		// map it get their ioctls on that same open file.
		if (fd < 0)
			fd = open();
		// The ioctl runs in the process, so `body` runs with the process's address space, and its
		// return value comes back as the ioctl's result.
		return in([&] { return emu::sys_ioctl(fd, 0, 0); });
	}
	int fd = -1;
};

TEST_F(UaccessTest, copies_stop_at_the_first_unmapped_page)
{
	uint32_t a = in([] { return emu::user_alloc(3 * PAGE_SIZE); });
	ASSERT_EQ(in([&] { return emu::sys_munmap(a + PAGE_SIZE, PAGE_SIZE); }), 0);
	std::vector<char> src(300);
	for (size_t i = 0; i < src.size(); i++)
		src[i] = char('a' + i % 26);
	// 100 bytes fit before the unmapped middle page, so a 300-byte copy moves 100 and reports the
	// other 200 as not copied.
	uint32_t at = a + PAGE_SIZE - 100;
	EXPECT_EQ(kernel([&] { return long(copy_to_user(uptr(at), src.data(), src.size())); }), 200);
	char head[100];
	EXPECT_EQ(in([&] { return emu::user_read(at, head, 100); }), 0);
	EXPECT_EQ(std::memcmp(head, src.data(), 100), 0);

	std::vector<char> dst(300, 'X');
	EXPECT_EQ(kernel([&] { return long(copy_from_user(dst.data(), uptr(at), dst.size())); }), 200);
	EXPECT_EQ(std::memcmp(dst.data(), src.data(), 100), 0);
	// The destination starts as 'X', so 200 zeros after the first 100 bytes show that
	// copy_from_user zeroed exactly the part it could not copy.
	EXPECT_EQ(std::count(dst.begin() + 100, dst.end(), 0), 200) << "the uncopied tail is not zeroed";

	// A copy starting in the unmapped page copies none of its 10 bytes, the third page is still
	// mapped, and a zero-length copy reports nothing left.
	EXPECT_EQ(kernel([&] { return long(copy_to_user(uptr(a + PAGE_SIZE), src.data(), 10)); }), 10);
	EXPECT_EQ(kernel([&] { return long(copy_to_user(uptr(a + 2 * PAGE_SIZE), src.data(), 10)); }), 0);
	EXPECT_EQ(kernel([&] { return long(copy_to_user(uptr(a), src.data(), 0)); }), 0);
}

TEST_F(UaccessTest, copy_into_a_read_only_mapping_fails)
{
	fd = open();
	// A two-page read-only window; only the first page is present, and the device's first page
	// begins with 'A'.
	uint32_t win = map(fd, 2);
	EXPECT_EQ(peek(win), 'A');
	char buf[8] = "written";
	EXPECT_EQ(kernel([&] { return long(copy_to_user(uptr(win), buf, 8)); }), 8) << "present page";
	EXPECT_EQ(kernel([&] { return long(copy_to_user(uptr(win + PAGE_SIZE), buf, 8)); }), 8) << "absent page";
	EXPECT_EQ(kernel([&] { return long(put_user(7u, (u32 __user *)uptr(win))); }), -EFAULT);
	EXPECT_EQ(static_cast<char *>(page_address(dev.pages[0]))[0], 'A');
	char back[4] = {};
	// Reading the absent page faults it in, and the read succeeds where the writes above could
	// not.
	EXPECT_EQ(kernel([&] { return long(copy_from_user(back, uptr(win + PAGE_SIZE), 3)); }), 0);
	EXPECT_STREQ(back, "BBB");
}

TEST_F(UaccessTest, put_user_and_get_user_fail_on_bad_addresses)
{
	uint32_t a = in([] { return emu::user_alloc(PAGE_SIZE); });
	EXPECT_EQ(kernel([&] { return long(put_user(0x12345678u, (u32 __user *)uptr(a + 8))); }), 0);
	u32 seen = 0;
	EXPECT_EQ(in([&] { return emu::user_read(a + 8, &seen, 4); }), 0);
	EXPECT_EQ(seen, 0x12345678u);
	u32 got = 0;
	EXPECT_EQ(kernel([&] { return long(get_user(got, (u32 __user *)uptr(a + 8))); }), 0);
	EXPECT_EQ(got, 0x12345678u);

	const uint32_t page = PAGE_SIZE;
	// The cases are the null page, an unmapped address, the word just past the page, a word
	// straddling the page end (2 bytes in, 2 out), and words at the top of the user range and of
	// the 32-bit space.
	const uint32_t bad[] = {0, 0x10000000u, a + page, a + page - 2, 0xBFFFFFFEu, 0xFFFFFFFCu};
	for (uint32_t addr : bad) {
		SCOPED_TRACE(testing::Message() << std::hex << addr);
		EXPECT_EQ(kernel([&] { return long(put_user(1u, (u32 __user *)uptr(addr))); }), -EFAULT);
		// got is set to 99 first, so the 0 expected below proves that a failed get_user zeroed it.
		got = 99;
		EXPECT_EQ(kernel([&] { return long(get_user(got, (u32 __user *)uptr(addr))); }), -EFAULT);
		EXPECT_EQ(got, 0u);
	}
}

TEST_F(UaccessTest, access_ok_checks_the_user_limit_only)
{
	struct case_ {
		unsigned long addr, size;
		int ok;
	} cases[] = {
		{0, 0, 1},
		{0x10000000, 4096, 1},		// not mapped, still below the limit
		{TASK_SIZE - 4, 4, 1},
		{TASK_SIZE - 4, 5, 0},
		{TASK_SIZE, 0, 1},
		{TASK_SIZE, 1, 0},
		{0xFFFFFFFFUL, 2, 0},
		{4096, ~0UL - 100, 0},		// wraps around
	};
	// Each case checks only whether addr + size stays within TASK_SIZE; {TASK_SIZE - 4, 5} ends
	// one byte past the limit.
	for (auto c : cases)
		EXPECT_EQ(access_ok(VERIFY_WRITE, (void __user *)c.addr, c.size), c.ok)
			<< std::hex << c.addr << " + " << c.size;
}

// A copy that meets an absent page faults it in through the mapping's
// fault entry, holding mmap_sem for reading.
TEST_F(UaccessTest, copy_faults_device_pages_in)
{
	fd = open();
	// One page more than the device has; the copy lands at offset 10 of page 1, which is not yet
	// present.
	uint32_t win = map(fd, chrdev_fixture::kPages + 1, emu::PROT_READ | emu::PROT_WRITE, emu::MAP_SHARED);
	EXPECT_EQ(kernel([&] { return long(copy_to_user(uptr(win + PAGE_SIZE + 10), "hello", 5)); }), 0);
	EXPECT_EQ(std::memcmp(static_cast<char *>(page_address(dev.pages[1])) + 10, "hello", 5), 0);
	EXPECT_GT(dev.mmap_sem_in_fault, 0);
	EXPECT_EQ(dev.nopage_calls + dev.fault_calls, 1);
	// The fault entry refuses the last page: the copy stops there.
	uint32_t last = win + chrdev_fixture::kPages * PAGE_SIZE;
	// `last` is the extra page past the device's: 2 bytes land at the end of the device's last
	// page and 2 stay uncopied.
	EXPECT_EQ(kernel([&] { return long(copy_to_user(uptr(last - 2), "abcd", 4)); }), 2);
}

TEST_F(UaccessTest, copy_to_a_mapped_page_does_not_take_mmap_sem_but_a_fault_does)
{
	uint32_t a = in([] { return emu::user_alloc(2 * PAGE_SIZE); });
	EXPECT_EQ(poke(a, 'x'), 0);
	struct mm_struct *mm = emu::process_mm(p);
	// The copying task itself holds mmap_sem for writing: a copy to a
	// mapped page needs no fault and so no lock.
	EXPECT_EQ(kernel([&] {
		// If copying to the page already touched by poke took mmap_sem, this task would wait on
		// its own write lock and never return.
		down_write(&mm->mmap_sem);
		long left = long(copy_to_user(uptr(a), "y", 1));
		up_write(&mm->mmap_sem);
		return left;
	}),
		  0);
	EXPECT_EQ(peek(a), 'y');

	// Another task holds it for writing: a copy to an absent page waits.
	struct completion held, go;
	init_completion(&held);
	init_completion(&go);
	struct task_struct *writer = emu::process_thread(p, "writer", [&] {
		down_write(&mm->mmap_sem);
		complete(&held);
		wait_for_completion(&go);
		up_write(&mm->mmap_sem);
	});
	wait_for_completion(&held);
	std::atomic<long> left{-1};
	// The copy goes to the second page, which nothing has touched, so it must fault and wait for
	// the read lock; left starts at -1 so a finished copy shows.
	struct task_struct *copier = emu::process_thread(p, "copier", [&] {
		left = long(copy_to_user(uptr(a + PAGE_SIZE), "z", 1));
	});
	EXPECT_TRUE(eventually([&] { return task_sleeps(copier); }));
	EXPECT_EQ(left, -1) << "the copy faulted without mmap_sem";
	complete(&go);
	emu::task_join(writer);
	emu::task_join(copier);
	EXPECT_EQ(left, 0);
	EXPECT_EQ(peek(a + PAGE_SIZE), 'z');
}

TEST_F(UaccessTest, copy_under_a_spinlock_is_reported_as_sleeping_while_atomic)
{
	uint32_t a = in([] { return emu::user_alloc(PAGE_SIZE); });
	DEFINE_SPINLOCK(lock);
	// copy_to_user may sleep, and doing so with the spinlock held is what the kernel records as a
	// bug.
	kernel([&] {
		spin_lock(&lock);
		long left = long(copy_to_user(uptr(a), "q", 1));
		spin_unlock(&lock);
		return left;
	});
	auto bugs = emu::bugs();
	ASSERT_FALSE(bugs.empty());
	EXPECT_NE(bugs[0].find("scheduling while atomic"), std::string::npos) << bugs[0];
	emu::bugs_clear();
}

// before and after start at -1, so a copy that never ran is told apart from one that copied
// everything (0) or nothing (1).
struct kthread_copy {
	uint32_t addr;
	long before, after;
	struct completion done;
};

int copy_in_kernel_thread(void *arg)
{
	auto *k = static_cast<kthread_copy *>(arg);
	// Before daemonize the thread still uses its starter's address space, so this copy can reach
	// the process's memory.
	k->before = long(copy_to_user(uptr(k->addr), "k", 1));
	daemonize("copier");
	k->after = long(copy_to_user(uptr(k->addr), "l", 1));
	complete(&k->done);
	return 0;
}

// A kernel thread shares its starter's address space until daemonize
// drops it; without one, a user copy copies nothing.
TEST_F(UaccessTest, kernel_thread_copies_nothing_once_it_has_no_address_space)
{
	uint32_t a = in([] { return emu::user_alloc(PAGE_SIZE); });
	kthread_copy k = {a, -1, -1, {}};
	init_completion(&k.done);
	// Started inside the process, so the thread shares the process's address space until
	// daemonize: before is 0 and after is 1.
	EXPECT_GT(in([&] { return kernel_thread(copy_in_kernel_thread, &k, CLONE_KERNEL); }), 0);
	wait_for_completion(&k.done);
	EXPECT_EQ(k.before, 0);
	EXPECT_EQ(k.after, 1);
	EXPECT_EQ(peek(a), 'k');
	// Waiting until the thread is gone keeps it from overlapping the next case.
	EXPECT_TRUE(emu::wait_kernel_threads_gone(testbed::kWaitMs));

	kthread_copy orphan = {a, -1, -1, {}};
	init_completion(&orphan.done);
	// Started from outside any process, the thread has no address space from the start, so both
	// copies leave their byte uncopied.
	EXPECT_GT(kernel_thread(copy_in_kernel_thread, &orphan, CLONE_KERNEL), 0) << "started by no process";
	wait_for_completion(&orphan.done);
	EXPECT_EQ(orphan.before, 1);
	EXPECT_EQ(orphan.after, 1);
	EXPECT_TRUE(emu::wait_kernel_threads_gone(testbed::kWaitMs));
}

}  // namespace
