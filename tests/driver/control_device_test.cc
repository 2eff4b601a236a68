// The control device: load and unload, handles, and the commands the
// dispatcher answers itself.
#include <cstdint>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "emu/loader.h"
#include "emu/process.h"
#include "tests/driver/agent_fixture.h"
#include "tests/probe/probe.h"

#include "linux/errno.h"
#include "linux/fs.h"
#include "linux/module.h"

namespace {

// Banner lines the module logs on load, failed load, unload request and exit.
const char kLoaded[] = "<6>korInit: korvel version 3.1.0 build 9504 loaded";
const char kLoadFailed[] = "<6>korInit: korvel version 3.1.0 build 9504 load FAILED";
const char kReady[] = "<6>korUnload: korvel version 3.1.0 build 9504 ready to be unloaded";
const char kExiting[] = "<6>korExit: korvel version 3.1.0 build 9504 exiting";
const char kNotFound[] = "<3>korIOCTL: ioctl command not found";

// Empty operations, enough to claim a major number in the driver's place.
struct file_operations dummy_fops = {};

TEST(ModuleLoad, load_fails_with_load_FAILED_when_major_120_is_taken)
{
	// Claiming the major first makes the driver's own registration fail with -EBUSY.
	ASSERT_EQ(register_chrdev(KOR_MAJOR, "other", &dummy_fops), 0);
	struct module *mod = nullptr;
	EXPECT_EQ(emu::insmod(testbed::module_path(), &mod), -EBUSY);
	EXPECT_TRUE(emu::klog_contains(kLoadFailed));
	EXPECT_FALSE(emu::klog_contains(kLoaded));
	EXPECT_EQ(emu::find_module("korvel"), nullptr);
	// A failed load leaves nothing for an unload to find, and reports no bugs.
	EXPECT_TRUE(emu::last_unload_leftovers().empty());
	unregister_chrdev(KOR_MAJOR, "other");
	EXPECT_TRUE(emu::bugs().empty());
}

class ControlDevice : public AgentTest {};

TEST_F(ControlDevice, load_logs_banner_and_registers_major_120)
{
	EXPECT_TRUE(emu::klog_contains(kLoaded));
	// The major is the driver's now.
	EXPECT_EQ(register_chrdev(KOR_MAJOR, "other", &dummy_fops), -EBUSY);
}

TEST_F(ControlDevice, unload_logs_ready_then_exiting_and_frees_the_major)
{
	size_t mark = emu::klog_mark();
	// Unload logs exactly the ready and exiting lines, in that order.
	ASSERT_EQ(unload(), 0);
	auto lines = emu::klog_since(mark);
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0], kReady);
	EXPECT_EQ(lines[1], kExiting);
	// The major can be registered again afterwards, so the driver let it go.
	ASSERT_EQ(register_chrdev(KOR_MAJOR, "other", &dummy_fops), 0);
	unregister_chrdev(KOR_MAJOR, "other");
}

TEST_F(ControlDevice, unload_refused_while_a_handle_is_open)
{
	int fd = -1;
	as_agent([&] { fd = open_korvel(); });
	ASSERT_GE(fd, 0);
	// An open handle holds the module: unload answers -EBUSY until the handle is closed.
	EXPECT_EQ(unload(), -EBUSY);
	as_agent([&] { EXPECT_EQ(emu::sys_close(fd), 0); });
	EXPECT_EQ(unload(), 0);
}

TEST_F(ControlDevice, open_racing_the_unload_either_wins_cleanly)
{
	// Whichever comes first, an open either gets a working handle (and the
	// unload is refused) or fails with an error (and the unload goes on).
	int fd = 0;
	struct task_struct *opener = emu::process_thread(agent, "opener", [&] { fd = open_korvel(); });
	// The opener runs in the agent's process alongside the unload; which one wins is left to
	// scheduling, so both outcomes are checked.
	int unloaded = unload();
	emu::task_join(opener);
	if (fd >= 0) {
		EXPECT_EQ(unloaded, -EBUSY);
		as_agent([&] { EXPECT_EQ(emu::sys_close(fd), 0); });
	} else {
		EXPECT_EQ(unloaded, 0);
	}
}

TEST_F(ControlDevice, each_handle_has_its_own_zeroed_backup_and_count)
{
	as_agent([&] {
		int a = open_korvel(), b = open_korvel();
		ASSERT_GE(a, 0);
		ASSERT_GE(b, 0);
		struct file *fa = emu::fd_file(a), *fb = emu::fd_file(b);
		ASSERT_NE(probe_backup(fa), nullptr);
		EXPECT_NE(probe_backup(fa), probe_backup(fb));
		EXPECT_EQ(probe_state(fa), 0u);
		uint32_t word = emu::user_alloc(4);
		// Each handle counts its own commands, whatever their outcome: a makes two calls, b one.
		EXPECT_EQ(emu::sys_ioctl(a, KOR_IOCTL_GET_VERSION_MAJOR, word), 0);
		// RESERVED answers status 3.
		EXPECT_EQ(emu::sys_ioctl(a, KOR_IOCTL_RESERVED, 0), 3);
		EXPECT_EQ(emu::sys_ioctl(b, KOR_IOCTL_RESERVED, 0), 3);
		EXPECT_EQ(probe_ioctl_count(fa), 2);
		EXPECT_EQ(probe_ioctl_count(fb), 1);
		EXPECT_EQ(emu::sys_close(a), 0);
		EXPECT_EQ(emu::sys_close(b), 0);
	});
}

// Values whose number matches a command, or is 11, but which are not
// commands: the whole value is compared.
TEST_F(ControlDevice, unknown_and_near_miss_commands_give_status_4_and_still_count)
{
	// The dispatcher compares the whole encoded value, direction, type, number and size, so each
	// of these misses every command and gets status 4 with one not-found line.
	const unsigned int near_misses[] = {
		_IOC(_IOC_WRITE, '*', 3, 16),					// number 3, size 16
		_IOR('*', 3, GetState),						// number 3, read direction
		_IOW('+', 3, GetState),						// other type
		_IO('*', 3),							// no size
		_IOW('*', 11, uint32_t),					// there is no command 11
		_IO('*', 11),
		0,
		0xFFFFFFFFu,
	};
	as_agent([&] {
		int fd = open_korvel();
		ASSERT_GE(fd, 0);
		int n = 0;
		for (unsigned int cmd : near_misses) {
			size_t mark = emu::klog_mark();
			EXPECT_EQ(emu::sys_ioctl(fd, cmd, 0), 4) << std::hex << cmd;
			EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>{kNotFound}) << std::hex << cmd;
			// Each call is counted, unknown ones included.
			EXPECT_EQ(probe_ioctl_count(emu::fd_file(fd)), ++n);
		}
		emu::sys_close(fd);
	});
}

TEST_F(ControlDevice, version_commands_write_3_and_1)
{
	as_agent([&] {
		int fd = open_korvel();
		uint32_t word = emu::user_alloc(8);
		uint32_t v = 0;
		EXPECT_EQ(emu::sys_ioctl(fd, KOR_IOCTL_GET_VERSION_MAJOR, word), 0);
		emu::user_read(word, &v, 4);
		EXPECT_EQ(v, 3u);
		EXPECT_EQ(emu::sys_ioctl(fd, KOR_IOCTL_GET_VERSION_MINOR, word + 4), 0);
		emu::user_read(word + 4, &v, 4);
		EXPECT_EQ(v, 1u);
		emu::sys_close(fd);
	});
}

TEST_F(ControlDevice, bad_addresses_give_6_silently_and_7_with_the_copy_message)
{
	const uint32_t unmapped = 0x00001000;  // below every mapping of the agent
	const std::string copy_failed_state = "<3>ioctlGetState: copy to user space failed";
	const std::string copy_failed_ioctl = "<3>korIOCTL: copy to user space failed";
	as_agent([&] {
		int fd = open_korvel();
		size_t mark = emu::klog_mark();
		// Here the argument itself is unmapped, so the GetState request cannot be read: status 6
		// and no message.
		EXPECT_EQ(emu::sys_ioctl(fd, KOR_IOCTL_GET_STATE, unmapped), 6);
		EXPECT_TRUE(emu::klog_since(mark).empty());

		// A readable request whose output address is unmapped fails at the copy out: status 7 and
		// a message.
		GetState gs = {unmapped, sizeof(State)};
		EXPECT_EQ(command(fd, KOR_IOCTL_GET_STATE, gs), 7);
		EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>{copy_failed_state});

		mark = emu::klog_mark();
		// The version commands write straight to their argument: an unmapped one gives 7 and the
		// dispatcher's own copy message.
		EXPECT_EQ(emu::sys_ioctl(fd, KOR_IOCTL_GET_VERSION_MAJOR, unmapped), 7);
		EXPECT_EQ(emu::sys_ioctl(fd, KOR_IOCTL_GET_VERSION_MINOR, unmapped), 7);
		EXPECT_EQ(emu::klog_since(mark), (std::vector<std::string>{copy_failed_ioctl, copy_failed_ioctl}));
		// All four calls count, failed ones included.
		EXPECT_EQ(probe_ioctl_count(emu::fd_file(fd)), 4);
		emu::sys_close(fd);
	});
}

// len bounds what command 3 writes: nothing for 0, exactly the record for
// anything larger.
TEST_F(ControlDevice, get_state_writes_at_most_len_bytes_and_zeros_before_start)
{
	struct Case {
		uint32_t len;
		size_t written;
	};
	// The state record is 20 bytes: len up to 20 writes len bytes, anything larger writes 20.
	const Case cases[] = {{0, 0}, {1, 1}, {19, 19}, {20, 20}, {21, 20}, {4096, 20}};
	as_agent([&] {
		int fd = open_korvel();
		for (const Case &c : cases) {
			uint32_t out = emu::user_alloc(64);
			std::vector<uint8_t> fill(64, 0xA5);
			emu::user_write(out, fill.data(), fill.size());
			// A fresh handle's state is all zero, so written bytes read 0 and the 0xA5 fill marks
			// what stayed untouched.
			GetState gs = {out, c.len};
			EXPECT_EQ(command(fd, KOR_IOCTL_GET_STATE, gs), 0) << c.len;
			auto bytes = user_bytes(out, 64);
			for (size_t i = 0; i < bytes.size(); i++)
				EXPECT_EQ(bytes[i], i < c.written ? 0 : 0xA5) << "len " << c.len << " byte " << i;
		}
		emu::sys_close(fd);
	});
}

TEST_F(ControlDevice, reserved_and_shutdown_ignore_their_argument)
{
	as_agent([&] {
		int fd = open_korvel();
		// RESERVED gives 3 and SHUTDOWN 0, silently, for an argument that is not a mapped address.
		EXPECT_EQ(emu::sys_ioctl(fd, KOR_IOCTL_RESERVED, 0xDEAD0000), 3);
		size_t mark = emu::klog_mark();
		EXPECT_EQ(emu::sys_ioctl(fd, KOR_IOCTL_SHUTDOWN, 0xDEAD0000), 0);
		EXPECT_TRUE(emu::klog_since(mark).empty());
		emu::sys_close(fd);
	});
}

TEST_F(ControlDevice, read_write_and_poll_transfer_nothing)
{
	as_agent([&] {
		int fd = open_korvel();
		uint32_t buf = emu::user_alloc(64);
		// Read and write return 0 bytes and poll reports no events.
		EXPECT_EQ(emu::sys_read(fd, buf, 64), 0);
		EXPECT_EQ(emu::sys_write(fd, buf, 64), 0);
		EXPECT_EQ(emu::sys_poll(fd), 0u);
		emu::sys_close(fd);
	});
}

}  // namespace
