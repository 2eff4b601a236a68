// Character devices and open files: registration, the open/ioctl/read/
// write/poll/close path, release at the last reference, the big kernel
// lock around the locked ioctl entry and module references through owner.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "emu/fault.h"
#include "emu/loader.h"
#include "tests/kernel/chrdev_fixture.h"

#include "linux/module.h"

namespace {

using chrdev_fixture::dev;
using chrdev_fixture::eventually;
using chrdev_fixture::kMajor;
using chrdev_fixture::task_sleeps;

class ChrdevTest : public chrdev_fixture::DeviceTest {};

// Where unregister_chrdev returns nothing, the wrapper reports 0, so tests compare one way on
// either interface.
int unregister(unsigned int major, const char *name)
{
#if EMU_UNREGISTER_CHRDEV_INT
	return unregister_chrdev(major, name);
#else
	unregister_chrdev(major, name);
	return 0;
#endif
}

TEST_F(ChrdevTest, taken_major_is_refused_until_unregistered)
{
	static const struct file_operations other = {};
	// A taken major is refused whatever the name or operations.
	EXPECT_EQ(register_chrdev(kMajor, "again", &chrdev_fixture::td_fops), -EBUSY);
	EXPECT_EQ(register_chrdev(kMajor, "other", &other), -EBUSY);
	// Major 256 is refused as invalid, while 255 is accepted further down.
	EXPECT_EQ(register_chrdev(256, "too_big", &other), -EINVAL);
	EXPECT_EQ(unregister(kMajor, "testdev"), 0);
#if EMU_UNREGISTER_CHRDEV_INT
	EXPECT_EQ(unregister_chrdev(kMajor, "testdev"), 0) << "these releases answer 0 for a free major too";
#endif
	// Once the major is unregistered, opening it gives -ENXIO and never reaches td_open.
	EXPECT_EQ(open(), -ENXIO) << "an unregistered major opens nothing";
	EXPECT_EQ(register_chrdev(kMajor, "other", &other), 0);
	EXPECT_EQ(unregister(kMajor, "other"), 0);
	// The device is registered again so that TearDown's unregister and the later open find it.
	EXPECT_EQ(register_chrdev(kMajor, "testdev", &chrdev_fixture::td_fops), 0);
	EXPECT_GE(open(), 0);
}

TEST_F(ChrdevTest, open_runs_under_the_big_kernel_lock_before_2_6_27)
{
	int fd = open();
	ASSERT_GE(fd, 0);
#if EMU_CHRDEV_OPEN_BKL
	// Lock depth 0 means the big kernel lock is held once, and -1 means it is not held.
	EXPECT_EQ(dev.lock_depth_in_open, 0);
#else
	EXPECT_EQ(dev.lock_depth_in_open, -1);
#endif
	int depth_after = 0;
	// The depth is read in a fresh call in the same process after open has returned.
	emu::process_run(p, [&] { depth_after = current->lock_depth; });
	EXPECT_EQ(depth_after, -1) << "open left the big kernel lock held";
}

TEST_F(ChrdevTest, registration_can_fail_for_memory)
{
	static const struct file_operations other = {};
	// Exactly one failure is injected, so the second registration of the same major must succeed.
	emu::fault_inject({emu::fault_class::register_chrdev});
	EXPECT_EQ(register_chrdev(kMajor + 1, "other", &other), -ENOMEM);
	EXPECT_EQ(register_chrdev(kMajor + 1, "other", &other), 0) << "the failure left the major taken";
	EXPECT_TRUE(emu::klog_contains("<4>FAULT_INJECTION: register_chrdev failed (injected)"));
	emu::fault_clear();
	unregister(kMajor + 1, "other");
}

TEST_F(ChrdevTest, major_zero_gives_free_majors_from_254_down)
{
	static const struct file_operations a = {}, b = {};
	static const struct file_operations top = {};
	// Taking 255 first shows that dynamic majors are not handed out from 255.
	EXPECT_EQ(register_chrdev(255, "top", &top), 0) << "255 is a major a driver may name";
	int ma = register_chrdev(0, "dyn_a", &a);
	int mb = register_chrdev(0, "dyn_b", &b);
	EXPECT_EQ(ma, 254) << "free majors are looked for from 254 down";
	EXPECT_EQ(mb, 253);
	unregister(255, "top");
	// A major handed out dynamically is taken like any named one.
	EXPECT_EQ(register_chrdev(ma, "taken", &b), -EBUSY);
	unregister(ma, "dyn_a");
	unregister(mb, "dyn_b");
}

TEST_F(ChrdevTest, open_hands_entry_an_inode_of_the_device_and_a_mode_from_the_flags)
{
	struct case_ {
		int flags;
		unsigned int mode;
	} cases[] = {{O_RDONLY, FMODE_READ}, {O_WRONLY, FMODE_WRITE}, {O_RDWR, FMODE_READ | FMODE_WRITE}};
	for (auto c : cases) {
		struct file *seen = nullptr;
		// The value 99 marks "ioctl never ran", since every case opens minor 7.
		unsigned int minor_seen = 99;
		dev.ioctl = [&](struct file *f, unsigned int, unsigned long) {
			seen = f;
			minor_seen = MINOR(f->f_inode->i_rdev);
			EXPECT_EQ(MAJOR(f->f_inode->i_rdev), kMajor);
			return 0L;
		};
		int fd = in([&] { return emu::sys_open_chrdev(kMajor, 7, c.flags); });
		ASSERT_GE(fd, 0);
		EXPECT_EQ(in([&] { return emu::sys_ioctl(fd, 1, 0); }), 0);
		ASSERT_NE(seen, nullptr);
		// The file handed to the entry is the same one the descriptor names.
		EXPECT_EQ(in([&] { return emu::fd_file(fd); }), seen);
		EXPECT_EQ(seen->f_mode, c.mode) << "flags " << c.flags;
		EXPECT_EQ(seen->private_data, &dev);
		// This is checked after the ioctl has returned, so only the descriptor's reference
		// remains.
		EXPECT_EQ(atomic_read(&seen->f_count), 1) << "the descriptor's reference alone";
		EXPECT_EQ(minor_seen, 7u);
		EXPECT_EQ(in([&] { return emu::sys_close(fd); }), 0);
	}
	// Each of the three cases opens once and is released once at its close.
	EXPECT_EQ(dev.opens, 3);
	EXPECT_EQ(dev.releases, 3);
}

TEST_F(ChrdevTest, failed_open_leaves_no_descriptor_and_no_release)
{
	dev.open_result = -EBUSY;
	EXPECT_EQ(open(), -EBUSY);
	EXPECT_EQ(dev.releases, 0);
	dev.open_result = 0;
	// Descriptor 0 is the lowest one, which shows that the failed open took none.
	EXPECT_EQ(open(), 0) << "the failed open took no descriptor";
}

TEST_F(ChrdevTest, ioctl_result_comes_back_unchanged_and_bad_descriptors_fail)
{
	int fd = open();
	ASSERT_GE(fd, 0);
	// The handler returns cmd minus arg: 12 - 0 = 12 and 3 - 5 = -2.
	dev.ioctl = [](struct file *, unsigned int cmd, unsigned long arg) { return long(cmd) - long(arg); };
	EXPECT_EQ(in([&] { return emu::sys_ioctl(fd, 12, 0); }), 12) << "positive statuses pass through";
	EXPECT_EQ(in([&] { return emu::sys_ioctl(fd, 3, 5); }), -2);
	// Descriptor fd + 1 was never opened in this process.
	EXPECT_EQ(in([&] { return emu::sys_ioctl(fd + 1, 3, 0); }), -EBADF);
	EXPECT_EQ(in([&] { return emu::sys_close(fd); }), 0);
	EXPECT_EQ(in([&] { return emu::sys_close(fd); }), -EBADF);
	EXPECT_EQ(in([&] { return emu::sys_ioctl(fd, 3, 0); }), -EBADF);
	// Poll reports a closed descriptor as POLLNVAL in its mask, not as an error return.
	EXPECT_EQ(in([&] { return emu::sys_poll(fd); }), unsigned(POLLNVAL));
}

TEST_F(ChrdevTest, read_write_and_poll_reach_the_entries)
{
	int fd = open();
	ASSERT_GE(fd, 0);
	// This allocates one page of the agent's memory to serve as the user buffer.
	uint32_t buf = in([] { return emu::user_alloc(PAGE_SIZE); });
	ASSERT_NE(buf, 0u);
	const char msg[] = "written by the agent";
	EXPECT_EQ(in([&] { return emu::user_write(buf, msg, sizeof(msg)); }), 0);
	// The message is 21 bytes with its NUL, under the 64-byte limit, so all of it is written.
	EXPECT_EQ(in([&] { return emu::sys_write(fd, buf, sizeof(msg)); }), long(sizeof(msg)));
	EXPECT_STREQ(dev.data, msg);

	std::strcpy(dev.data, "read by the agent");
	// "read by the agent" is 17 characters, and 18 bytes brings its NUL along for the string
	// comparison.
	EXPECT_EQ(in([&] { return emu::sys_read(fd, buf + 100, 18); }), 18);
	char back[18] = {};
	EXPECT_EQ(in([&] { return emu::user_read(buf + 100, back, 18); }), 0);
	EXPECT_STREQ(back, "read by the agent");

	EXPECT_EQ(in([&] { return emu::sys_read(fd, 0x1000, 18); }), -EFAULT) << "unmapped buffer";
	EXPECT_EQ(in([&] { return emu::sys_read(fd, 0xBFFFFFF0u, 64); }), -EFAULT) << "beyond the user limit";

	dev.poll_mask = POLLIN | POLLRDNORM;
	EXPECT_EQ(in([&] { return emu::sys_poll(fd); }), unsigned(POLLIN | POLLRDNORM));

	int rd = open(O_RDONLY);
	// The write on a read-only open fails with -EBADF before it reaches td_write.
	EXPECT_EQ(in([&] { return emu::sys_write(rd, buf, 4); }), -EBADF) << "file not open for writing";
}

TEST_F(ChrdevTest, file_without_poll_entry_is_always_ready)
{
	static struct file_operations plain = {};
	ASSERT_EQ(register_chrdev(kMajor + 1, "plain", &plain), 0);
	int fd = in([] { return emu::sys_open_chrdev(kMajor + 1, 0, O_RDWR); });
	ASSERT_GE(fd, 0);
	// Entries the device leaves out each get the kernel's default: a ready poll mask, -ENOTTY for
	// ioctl and -EINVAL for read.
	EXPECT_EQ(in([&] { return emu::sys_poll(fd); }), unsigned(DEFAULT_POLLMASK));
	EXPECT_EQ(in([&] { return emu::sys_ioctl(fd, 1, 0); }), -ENOTTY);
	EXPECT_EQ(in([&] { return emu::sys_read(fd, 0, 1); }), -EINVAL);
	in([&] { return emu::sys_close(fd); });
	unregister(kMajor + 1, "plain");
}

// Thread A's ioctl sleeps; thread B closes the descriptor meanwhile. The
// call in progress holds the file, so release waits for A to return.
TEST_F(ChrdevTest, close_during_ioctl_releases_after_the_ioctl_returns)
{
	int fd = open();
	ASSERT_GE(fd, 0);
	struct completion entered, go;
	init_completion(&entered);
	init_completion(&go);
	dev.ioctl = [&](struct file *, unsigned int, unsigned long) {
		complete(&entered);
		wait_for_completion(&go);
		return 0L;
	};
	std::atomic<long> result{-1};
	struct task_struct *a = emu::process_thread(p, "agent-a", [&] { result = emu::sys_ioctl(fd, 1, 0); });
	wait_for_completion(&entered);
	// The close drops only the descriptor's reference; the ioctl in progress keeps the file, so
	// release waits for it.
	EXPECT_EQ(in([&] { return emu::sys_close(fd); }), 0);
	EXPECT_EQ(dev.releases, 0) << "released under a call in progress";
	complete(&go);
	emu::task_join(a);
	EXPECT_EQ(result, 0);
	EXPECT_EQ(dev.releases, 1);
	// Release saw one finished ioctl, so it ran only after the sleeping ioctl had returned.
	EXPECT_EQ(dev.ioctls_done_at_release, 1) << "release ran before the ioctl returned";
}

// The locked ioctl entry runs with the big kernel lock, which its holder
// gives up while it sleeps: a second ioctl of the same file runs while the
// first sleeps, and wakes it.
TEST_F(ChrdevTest, ioctls_run_side_by_side_when_one_sleeps)
{
	int fd = open();
	ASSERT_GE(fd, 0);
	struct completion wake;
	init_completion(&wake);
	// The value -2 marks "ioctl not reached", apart from any real lock depth.
	std::atomic<int> depth_a{-2}, depth_b{-2};
	dev.ioctl = [&](struct file *, unsigned int cmd, unsigned long) {
		if (cmd == 1) {
			depth_a = current->lock_depth;
			wait_for_completion(&wake);
			return 10L;
		}
		depth_b = current->lock_depth;
		complete(&wake);
		return 20L;
	};
	std::atomic<long> ra{0}, rb{0};
	struct task_struct *a = emu::process_thread(p, "agent-a", [&] { ra = emu::sys_ioctl(fd, 1, 0); });
	// B starts only once A is inside its ioctl and sleeping uninterruptibly, when it has given up
	// the big kernel lock.
	ASSERT_TRUE(eventually([&] { return depth_a != -2 && task_sleeps(a); }));
	struct task_struct *b = emu::process_thread(p, "agent-b", [&] { rb = emu::sys_ioctl(fd, 2, 0); });
	// rb turns nonzero only when B's ioctl has returned 20.
	bool b_ran = eventually([&] { return rb.load() != 0; });
	EXPECT_TRUE(b_ran) << "the second ioctl could not run while the first slept";
	// A is woken by hand when B never ran, so that joining A cannot hang.
	if (!b_ran)
		complete(&wake);
	emu::task_join(a);
	emu::task_join(b);
	EXPECT_EQ(ra, 10);
	EXPECT_EQ(rb, 20);
	EXPECT_EQ(depth_a, 0) << "ioctl entry ran without the big kernel lock";
	EXPECT_EQ(depth_b, 0);
}

// Two ioctls that do not sleep do not overlap: the second waits for the
// lock until the first returns.
TEST_F(ChrdevTest, running_ioctls_exclude_each_other)
{
	int fd = open();
	ASSERT_GE(fd, 0);
	std::atomic<bool> a_inside{false}, b_calling{false}, b_entered{false}, overlap{false};
	dev.ioctl = [&](struct file *, unsigned int cmd, unsigned long) {
		if (cmd == 1) {
			a_inside = true;
			// A holds its ioctl until B announces it is calling, so B's attempt falls inside A's
			// busy window.
			while (!b_calling)
				std::this_thread::yield();
			// Busy for a while without sleeping: the lock stays held.
			auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
			// For 30 ms without sleeping, A watches for B entering the entry. Any entry during
			// that time is an overlap.
			while (std::chrono::steady_clock::now() < until)
				if (b_entered)
					overlap = true;
			a_inside = false;
		} else {
			b_entered = true;
			// B entering while A is still inside is the other way an overlap shows.
			if (a_inside)
				overlap = true;
		}
		return 0L;
	};
	struct task_struct *a = emu::process_thread(p, "agent-a", [&] { emu::sys_ioctl(fd, 1, 0); });
	ASSERT_TRUE(eventually([&] { return a_inside.load(); }));
	struct task_struct *b = emu::process_thread(p, "agent-b", [&] {
		b_calling = true;
		emu::sys_ioctl(fd, 2, 0);
	});
	emu::task_join(a);
	emu::task_join(b);
	EXPECT_TRUE(b_entered);
	EXPECT_FALSE(overlap) << "two ioctls ran under the big kernel lock at once";
}

TEST_F(ChrdevTest, each_open_is_released_once_at_its_own_last_close)
{
	int fd1 = open(), fd2 = open();
	ASSERT_GE(fd1, 0);
	ASSERT_GE(fd2, 0);
	EXPECT_NE(fd1, fd2);
	in([&] { return emu::sys_close(fd1); });
	EXPECT_EQ(dev.releases, 1);
	// The closed descriptor is the lowest free one, so the third open takes fd1 again.
	EXPECT_EQ(open(), fd1) << "the lowest free descriptor is reused";
	// p is cleared so that TearDown does not exit the process a second time.
	emu::process_exit(p);
	p = nullptr;
	EXPECT_EQ(dev.opens, 3);
	EXPECT_EQ(dev.releases, 3) << "exit closes every descriptor";
}

TEST_F(ChrdevTest, system_calls_outside_a_process_are_reported)
{
	// The call is made from the test's own thread, not a process task: it fails with -EBADF and is
	// recorded as one bug.
	EXPECT_EQ(emu::sys_open_chrdev(kMajor, 0, O_RDWR), -EBADF);
	EXPECT_EQ(emu::bugs().size(), 1u);
	emu::bugs_clear();
}

// ---- Module references through the operations' owner ----

class ChrdevModuleTest : public testbed::KernelTest {
protected:
	// This is the major the module's device answers on, as the opens and the leftover message
	// show.
	static constexpr unsigned int kModMajor = 232;

	void SetUp() override
	{
		ASSERT_EQ(emu::insmod(TEST_MODULE_DIR "/chrdev_test.ko", &mod), 0);
		p = emu::process_create("agent");
	}
	void TearDown() override
	{
		if (p)
			emu::process_exit(p);
		// Tests that unload the module themselves clear mod, so it is never removed twice.
		if (mod) {
			EXPECT_EQ(emu::rmmod(mod), 0);
		}
		testbed::KernelTest::TearDown();
	}
	// This looks up a symbol of the loaded module by name, to read or set its variables.
	template <class T> T *sym(const char *name) { return static_cast<T *>(dlsym(mod->handle, name)); }
	int open()
	{
		int fd = 0;
		emu::process_run(p, [&] { fd = emu::sys_open_chrdev(kModMajor, 0, O_RDWR); });
		return fd;
	}
	int close(int fd)
	{
		int ret = 0;
		emu::process_run(p, [&] { ret = emu::sys_close(fd); });
		return ret;
	}

	struct module *mod = nullptr;
	emu::process *p = nullptr;
};

TEST_F(ChrdevModuleTest, open_file_holds_the_module)
{
	int fd = open();
	ASSERT_GE(fd, 0);
	// An open file holds one module reference until its close.
	EXPECT_EQ(module_refcount(mod), 1u);
	EXPECT_EQ(emu::rmmod(mod), -EBUSY) << "unloaded under an open file";
	EXPECT_EQ(*sym<int>("chrdev_test_releases"), 0);
	EXPECT_EQ(close(fd), 0);
	EXPECT_EQ(*sym<int>("chrdev_test_releases"), 1);
	EXPECT_EQ(module_refcount(mod), 0u);
	EXPECT_EQ(emu::rmmod(mod), 0);
	mod = nullptr;
}

TEST_F(ChrdevModuleTest, failed_open_gives_the_module_reference_back)
{
	*sym<int>("chrdev_test_open_result") = -ENOMEM;
	// Afterwards the refcount is back to 0, so the failed open gave back the reference it took
	// before the module's open ran.
	EXPECT_EQ(open(), -ENOMEM);
	EXPECT_EQ(module_refcount(mod), 0u);
}

// These are globals because the exit hook is a plain function pointer and can carry no context.
emu::process *going_process;
std::atomic<int> open_while_going{1};
void open_during_exit()
{
	// Major 232 is kModMajor, written out because this free function has no access to the fixture.
	emu::process_run(going_process, [] { open_while_going = emu::sys_open_chrdev(232, 0, O_RDWR); });
}

TEST_F(ChrdevModuleTest, open_fails_once_the_module_is_going)
{
	going_process = p;
	*sym<void (*)()>("chrdev_test_exit_hook") = open_during_exit;
	EXPECT_EQ(emu::rmmod(mod), 0);
	mod = nullptr;
	// open_while_going starts at 1, so an open that was never tried fails this check as well.
	EXPECT_EQ(open_while_going, -ENXIO);
}

TEST_F(ChrdevModuleTest, device_left_registered_at_unload_is_reported)
{
	*sym<int>("chrdev_test_keep_registered") = 1;
	EXPECT_EQ(emu::rmmod(mod), 0);
	mod = nullptr;
	auto left = emu::last_unload_leftovers();
	ASSERT_EQ(left.size(), 1u);
	EXPECT_EQ(left[0], "character device 232 (chrdev_test) still registered");
	EXPECT_FALSE(emu::bugs().empty());
	// The bugs are cleared so that the reported leftover is not counted against the test again.
	emu::bugs_clear();
	// The kernel still holds the stale registration; drop it so the major
	// does not point into the unloaded module.
	unregister(kModMajor, "chrdev_test");
}

}  // namespace
