// Data breakpoints through perf events: a synchronous SIGTRAP to the
// accessing thread, delivered right after the access.
#include "tests/driver/breakpoint.h"

#include <atomic>
#include <csignal>
#include <cstring>

#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace breakpoint {
namespace {

// Phases go kIdle to kArmed in arm, kArmed to kStopped in the handler, to kReleased in release,
// and back to kIdle in disarm.
enum { kIdle, kArmed, kStopped, kReleased };
std::atomic<int> phase{kIdle};
// Per thread, as the event watches only the thread that opened it.
thread_local int event_fd = -1;
struct sigaction previous;

// Runs in the stopped thread; only atomics and a system call.
void on_trap(int, siginfo_t *, void *)
{
	// Only the first trap after arm stops and spins; in any other phase the handler returns at
	// once.
	int expected = kArmed;
	if (!phase.compare_exchange_strong(expected, kStopped))
		return;
	while (phase.load() != kReleased)
		sched_yield();
}

}  // namespace

bool arm(const volatile void *addr)
{
	struct sigaction sa;
	std::memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_trap;
	sa.sa_flags = SA_SIGINFO | SA_RESTART;
	sigemptyset(&sa.sa_mask);
	struct perf_event_attr attr;
	std::memset(&attr, 0, sizeof(attr));
	attr.type = PERF_TYPE_BREAKPOINT;
	attr.size = sizeof(attr);
	attr.bp_type = HW_BREAKPOINT_RW;
	attr.bp_addr = reinterpret_cast<unsigned long>(addr);
	attr.bp_len = HW_BREAKPOINT_LEN_4;
	// A period of 1 signals every access, and sigtrap sends SIGTRAP to the accessing thread
	// itself.
	attr.sample_period = 1;
	attr.exclude_kernel = 1;
	attr.exclude_hv = 1;
	attr.sigtrap = 1;
	attr.remove_on_exec = 1;
	// Set before the handler and event exist, so the first trap already finds kArmed.
	phase = kArmed;
	if (sigaction(SIGTRAP, &sa, &previous))
		return false;
	event_fd = int(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
	// On failure the previous handler and the idle phase come back.
	if (event_fd < 0) {
		sigaction(SIGTRAP, &previous, nullptr);
		phase = kIdle;
		return false;
	}
	return true;
}

void disarm()
{
	if (event_fd >= 0)
		close(event_fd);
	event_fd = -1;
	sigaction(SIGTRAP, &previous, nullptr);
	phase = kIdle;
}

bool wait_stopped(int timeout_ms)
{
	return testbed::wait_until([] { return phase.load() == kStopped; }, timeout_ms);
}

void release() { phase = kReleased; }

}  // namespace breakpoint
