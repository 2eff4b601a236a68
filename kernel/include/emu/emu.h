// The test world's handle on the emulated kernel: its log, the bugs it
// caught, its tasks and its random source. Host-side code only; the driver
// never includes this.
#ifndef EMU_EMU_H
#define EMU_EMU_H
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct task_struct;
struct mm_struct;

namespace emu {

// Kernel log, one entry per line, level marker included.
std::vector<std::string> klog();
size_t klog_mark();
std::vector<std::string> klog_since(size_t mark);
bool klog_contains(const std::string &line);
size_t klog_count(const std::string &line);
void klog_clear();

// Bugs the kernel's checks reported ("scheduling while atomic" and the like).
std::vector<std::string> bugs();
void bugs_clear();

// Reports a kernel bug: logged at level 3 and remembered for the test.
void report_bug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The lock validator. Each test starts with no lock class known.
void lockdep_reset();
// Whether the lock `then` was taken while `first` was held, by class.
bool lock_order_seen(const void *first, const void *then);
// The locks the current task holds, as the validator counts them.
int locks_held();
// Every order between lock classes seen so far: (first, then) by class
// name (the initialiser's argument or the static lock's symbol, then where).
std::vector<std::pair<std::string, std::string>> lock_orders();

// Starts fn as a task of its own (a thread of a process when mm is given).
struct task_struct *task_start(const char *name, std::function<void()> fn, struct mm_struct *mm = nullptr);
// Waits for the task to end and drops the reference task_start handed out.
void task_join(struct task_struct *t);
bool task_exited(struct task_struct *t);
// Whether the task sleeps in io_schedule now: set before its sleep,
// cleared once the sleep returns.
bool task_in_iowait(struct task_struct *t);
// Live tasks whose name is comm.
std::vector<struct task_struct *> find_tasks(const char *comm);
size_t live_task_count();
// Runs fn in the completion context: it must not sleep.
void run_in_hardirq(const std::function<void()> &fn);
// The same on a processor that the interrupt took from another task: for
// the call, `current` shows the pid, name and address space of a task the
// seeded source picks among the live ones (or of the idle task, pid 0
// "swapper"), never the caller nor a task of its name (a disk's other
// completion contexts), so code that reads the task in the
// completion context reads a stranger.
void run_in_interrupt(const std::function<void()> &fn);
// Kernel threads that daemonize under this name are ones the writes of
// the system depend on (a driver's copy-on-write worker): they carry
// PF_MEMALLOC, so an allocation of theirs that may start I/O is reported.
void writeback_task_name(const char *comm);
// Waits until no task that the kernel started is left; false on time-out.
bool wait_kernel_threads_gone(int timeout_ms);

// One seeded random source for the whole world.
void seed(uint64_t s);
uint64_t seed_value();
uint64_t random_u64();

// Seeded preemption, armed at load by KORVEL_PREEMPT=<per mille> or here:
// at every lock acquire and release, atomic operation and barrier a task
// yields its host thread or sleeps it for up to a millisecond with this
// probability. The seed replays each task's choices (its stream is keyed
// by the seed and its place among the tasks started since arming), not
// the interleaving they produce. 0 turns it off.
void preempt_set(unsigned per_mille);
unsigned preempt_per_mille();
// The calling task's choices since arming or the last reseed.
struct preempt_choices {
	unsigned long points;	// preemption points passed
	unsigned long taken;	// of them, where it yielded or slept
	uint64_t digest;	// of every choice, in order
};
preempt_choices preempt_record();

// A pause at the same points: task t (the calling task when none is given)
// stops at its k-th preemption point passed after this call and stands
// there, its host thread waiting and never a kernel schedule (so it may
// hold a spinlock or have interrupts off), until pause_release. One pause
// at a time: arming anew lets a task stopped at the one before go on. A
// task that never passes k points never stops. The stop and the release
// order nothing between tasks for the thread sanitizer. k = 0 disarms.
void pause_at(unsigned long k, struct task_struct *t = nullptr);
// Whether the armed task has stopped at its point, now or before a release.
bool pause_stopped();
// Waits until it has stopped; false when it has not by the time-out.
bool pause_wait_stopped(int timeout_ms);
// Lets the stopped task go on, and disarms: no later point stops a task.
void pause_release();

}  // namespace emu
#endif
