// Driver tests through the agent's side: a process that opens the control
// device and issues commands exactly as a real agent would.
#ifndef TESTS_DRIVER_AGENT_FIXTURE_H
#define TESTS_DRIVER_AGENT_FIXTURE_H
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "emu/process.h"
#include "korvel.h"
#include "testbed/world.h"

class AgentTest : public testbed::DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		agent = emu::process_create("agent");
	}
	void TearDown() override
	{
		if (agent)
			emu::process_exit(agent);
		agent = nullptr;
		DriverTest::TearDown();
	}
	// Runs fn as the agent (its system calls act for the agent process).
	void as_agent(const std::function<void()> &fn) { emu::process_run(agent, fn); }

	// Called as the agent.
	static int open_korvel() { return emu::sys_open_chrdev(KOR_MAJOR, 0, 2 /* O_RDWR */); }
	// Copies rec into fresh agent memory and issues the command with its address.
	template <class T>
	static long command(int fd, unsigned int cmd, const T &rec)
	{
		uint32_t addr = emu::user_alloc(sizeof(T));
		EXPECT_EQ(emu::user_write(addr, &rec, sizeof(T)), 0);
		return emu::sys_ioctl(fd, cmd, addr);
	}
	static std::vector<uint8_t> user_bytes(uint32_t addr, size_t len)
	{
		std::vector<uint8_t> out(len);
		EXPECT_EQ(emu::user_read(addr, out.data(), len), 0);
		return out;
	}

	emu::process *agent = nullptr;
};
#endif
