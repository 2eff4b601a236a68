// Seeded preemption. A race window of a few instructions almost never
// opens by itself in a test run of seconds; with the mode armed, a task
// at a lock's acquire or release, an atomic operation or a barrier gives
// up its CPU now and then: it yields the host thread or sleeps it for a
// moment. Only the host thread waits, never a kernel schedule, so a point
// may sit where the kernel forbids sleeping without changing what the
// kernel does there.
//
// Each task draws from a stream of its own, keyed by the world's seed and
// the task's place among the tasks started since the mode was armed, so
// KORVEL_SEED replays the choices every task makes at its n-th point. It
// does not replay the interleaving: what the other tasks do meanwhile is
// still the host scheduler's.
//
// A test may also stop one task at a point of its choosing (emu::pause_at)
// and act while the task stands there: the same points, so a window of a
// few instructions between a kernel call and the next can be held open.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "emu/emu.h"
#include "linux/sched.h"

#include "host/book_lock.h"
#include "kernel/internal.h"

namespace {

// The longest sleep at a point: longer than a task's start, so a window
// in one task stays open while the next one starts.
constexpr unsigned kMaxSleepUs = 1000;

std::atomic<unsigned> per_mille{0};
// Changes whenever the streams must be keyed again: the mode armed anew,
// the world reseeded.
std::atomic<unsigned> generation{1};
std::atomic<pid_t> armed_after{0};

struct stream {
	unsigned generation;	// the keying it follows; 0 for none yet
	uint64_t state;
	emu::preempt_choices made;
};
thread_local stream mine;

uint64_t splitmix(uint64_t &state)
{
	uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

void rekey(stream &s, unsigned gen, struct task_struct *t)
{
	uint64_t key = emu::seed_value() ^ (uint64_t(t->pid - armed_after.load(std::memory_order_relaxed)) << 32);
	s.generation = gen;
	s.state = key;
	splitmix(s.state);
	s.made = {};
	s.made.digest = 0xcbf29ce484222325ULL;
}

unsigned parse_setting()
{
	const char *v = host_getenv("KORVEL_PREEMPT");
	if (!v || !*v)
		return 0;
	unsigned long pm = std::strtoul(v, nullptr, 0);
	return pm > 1000 ? 1000 : unsigned(pm);
}

struct from_environment {
	from_environment() { per_mille.store(parse_setting(), std::memory_order_relaxed); }
} armed_at_load;

// The pause. One at a time; each arming has a number of its own, so a
// task stopped at an older one is let go by the new one. The arming, the
// stop and the release are bookkeeping: done in quiet regions, they order
// nothing between tasks for the thread sanitizer.
std::atomic<struct task_struct *> pause_task{nullptr};	// the task armed for; none when off
std::atomic<pid_t> pause_pid{0};	// its pid: a later task at a freed one's address is another
std::atomic<unsigned long> pause_left{0};	// its points to pass, the one it stops at included
std::atomic<unsigned> pause_arming{0};
std::atomic<unsigned> pause_reached{0};	// the arming at whose point a task stopped
std::atomic<unsigned> pause_released{0};	// the arming released

// How often a stopped task looks whether it may go on.
constexpr unsigned kPausePollUs = 50;

void pause_point(void)
{
	struct task_struct *t = emu_current_if_any();
	if (!t || pause_task.load(std::memory_order_relaxed) != t)
		return;
	emu::quiet_scope quiet;
	if (pause_task.load() != t || pause_pid.load() != t->pid || pause_left.fetch_sub(1) != 1)
		return;
	unsigned arming = pause_arming.load();
	pause_reached.store(arming);
	while (pause_released.load() != arming && pause_arming.load() == arming)
		host_sleep_us(kPausePollUs);
}

}  // namespace

// Relaxed loads only: the mode itself must order no task after another.
void __emu_preempt_point(void)
{
	if (pause_task.load(std::memory_order_relaxed))
		pause_point();
	unsigned pm = per_mille.load(std::memory_order_relaxed);
	if (!pm)
		return;
	struct task_struct *t = emu_current_if_any();
	if (!t)
		return;  // a host thread being made a task
	stream &s = mine;
	unsigned gen = generation.load(std::memory_order_relaxed);
	if (s.generation != gen)
		rekey(s, gen, t);
	uint64_t r = splitmix(s.state);
	s.made.points++;
	// 0: run on; 1: yield; 2 and up: sleep that many microseconds less one.
	unsigned choice = 0;
	if (r % 1000 < pm)
		choice = 1 + unsigned((r >> 32) % (kMaxSleepUs + 2));
	s.made.digest = (s.made.digest ^ choice) * 0x100000001b3ULL;
	if (!choice)
		return;
	s.made.taken++;
	if (choice == 1)
		host_yield();
	else
		host_sleep_us(choice - 1);
}

void emu_preempt_reseed(void) { generation.fetch_add(1, std::memory_order_relaxed); }

namespace emu {

void preempt_set(unsigned pm)
{
	armed_after.store(emu_last_pid(), std::memory_order_relaxed);
	generation.fetch_add(1, std::memory_order_relaxed);
	per_mille.store(pm > 1000 ? 1000 : pm, std::memory_order_relaxed);
}

unsigned preempt_per_mille() { return per_mille.load(std::memory_order_relaxed); }

void pause_at(unsigned long k, struct task_struct *t)
{
	if (!t)
		t = current;
	quiet_scope quiet;
	pause_task.store(nullptr);
	pause_arming.fetch_add(1);
	pause_left.store(k);
	pause_pid.store(t->pid);
	if (k)
		pause_task.store(t);
}

bool pause_stopped()
{
	quiet_scope quiet;
	unsigned arming = pause_arming.load();
	return arming && pause_reached.load() == arming;
}

bool pause_wait_stopped(int timeout_ms)
{
	unsigned long long end = host_monotonic_ns() + (unsigned long long)timeout_ms * 1000000;
	while (!pause_stopped()) {
		if (host_monotonic_ns() > end)
			return pause_stopped();
		host_sleep_us(200);
	}
	return true;
}

void pause_release()
{
	quiet_scope quiet;
	pause_task.store(nullptr);
	pause_released.store(pause_arming.load());
}

preempt_choices preempt_record()
{
	const stream &s = mine;
	if (s.generation != generation.load(std::memory_order_relaxed))
		return {};
	return s.made;
}

}  // namespace emu
