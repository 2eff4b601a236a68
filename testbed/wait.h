// Waiting in tests for what must happen: the condition is looked at until
// it holds or a deadline passes. The deadline is generous because a shared,
// loaded machine may leave a task unscheduled for seconds; a passing test
// waits only as long as the condition takes. (What must NOT happen is given
// a short, fixed chance instead.) Standard headers only: include it with
// them, before the kernel's.
#ifndef TESTBED_WAIT_H
#define TESTBED_WAIT_H
#include <chrono>
#include <thread>

namespace testbed {

// The bound on any wait for something that must happen.
constexpr int kWaitMs = 30000;

// True once cond() holds; false when it still does not at the deadline.
template <class Cond> bool wait_until(Cond cond, int timeout_ms = kWaitMs)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return cond();
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	return true;
}

}  // namespace testbed
#endif
