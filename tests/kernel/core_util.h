// Handshakes for the kernel core's tests: waiting, with a bound, until
// another task reached a point, instead of sleeping and hoping. Brings in
// kernel headers: include it after every standard and host header.
#ifndef TESTS_KERNEL_CORE_UTIL_H
#define TESTS_KERNEL_CORE_UTIL_H
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testbed/wait.h"

#include "emu/emu.h"
#include "linux/sched.h"

namespace core_test {

// Waits until pred holds. A kernel that lost a wake-up leaves the other
// tasks stuck, so on time-out the test fails and the program ends here.
inline void await(const std::function<bool()> &pred, const std::string &what, int timeout_ms = testbed::kWaitMs)
{
	if (!testbed::wait_until(pred, timeout_ms)) {
		ADD_FAILURE() << "timed out waiting for: " << what;
		std::fprintf(stderr, "--- kernel log ---\n");
		for (auto &line : emu::klog())
			std::fprintf(stderr, "%s\n", line.c_str());
		std::fflush(stdout);
		std::fflush(stderr);
		std::_Exit(1);
	}
}

inline bool asleep(struct task_struct *t) { return __atomic_load_n(&t->state, __ATOMIC_SEQ_CST) != TASK_RUNNING; }

inline void await_asleep(struct task_struct *t, const std::string &what, int timeout_ms = testbed::kWaitMs)
{
	await([t] { return asleep(t); }, what + " asleep", timeout_ms);
}

// A busy wait's pause, for tasks that must not sleep while they wait.
inline void relax() { std::this_thread::yield(); }

// Gives a task that should stay blocked a moment to show it does not.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// The only live task named comm.
inline struct task_struct *task_named(const char *comm)
{
	auto tasks = emu::find_tasks(comm);
	return tasks.size() == 1 ? tasks[0] : nullptr;
}

}  // namespace core_test
#endif
