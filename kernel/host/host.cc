/*
 * Host primitives the emulated kernel is built on: parkers (a mutex with a condition variable),
 * threads, plain mutexes, ThreadSanitizer annotations for quiet regions and handoffs, clocks,
 * stderr, abort, the environment and one out-of-memory exit. A parker is locked by its caller,
 * waited on with that lock held, and notified by another thread. Without ThreadSanitizer, the four
 * annotation functions do nothing. A failed operator new and a failed thread creation both end in
 * host_out_of_memory, which prints, runs the registered handler if there is one, and aborts.
 */
#include "host/host.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "emu/ledger.h"
#include "emu/machine.h"

struct host_parker {
	std::mutex m;
	std::condition_variable cv;
};

struct host_parker *host_parker_new(void) { return new host_parker; }
void host_parker_free(struct host_parker *p) { delete p; }
void host_parker_lock(struct host_parker *p) { p->m.lock(); }
void host_parker_unlock(struct host_parker *p) { p->m.unlock(); }

void host_parker_wait(struct host_parker *p)
{
	// The caller already holds p->m through host_parker_lock, so the unique_lock adopts it rather
	// than locking again. wait gives the mutex up while it sleeps and takes it back before
	// returning. It has no predicate, so a spurious wakeup also returns, and the caller must check
	// its condition again.
	std::unique_lock<std::mutex> l(p->m, std::adopt_lock);
	p->cv.wait(l);
	// Detaches without unlocking, so the caller still holds the mutex and gives it back with
	// host_parker_unlock.
	l.release();
}

void host_parker_notify(struct host_parker *p) { p->cv.notify_all(); }

struct host_thread {
	pthread_t t;
	void (*fn)(void *);
	void *arg;
};

namespace {

void *thread_body(void *arg)
{
	auto *t = static_cast<host_thread *>(arg);
	t->fn(t->arg);
	return nullptr;
}

}  // namespace

struct host_thread *host_thread_start(void (*fn)(void *), void *arg)
{
	// The record is passed to thread_body and is freed only by host_thread_join.
	auto *t = new host_thread{{}, fn, arg};
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	// A zero size keeps the pthread default stack.
	if (emu::kTaskStackBytes)
		pthread_attr_setstacksize(&attr, emu::kTaskStackBytes);
	int err = pthread_create(&t->t, &attr, thread_body, t);
	pthread_attr_destroy(&attr);
	// Every pthread_create error is treated as lack of memory, and the process aborts.
	if (err)
		host_out_of_memory("a thread's stack", emu::kTaskStackBytes);
	return t;
}

void host_thread_join(struct host_thread *t)
{
	// A thread cannot join itself, so it is detached instead and its resources go when it exits.
	// Deleting the record is still sound, because thread_body does not touch it after fn returns.
	if (pthread_equal(t->t, pthread_self()))
		pthread_detach(t->t);
	else
		pthread_join(t->t, nullptr);
	delete t;
}

struct host_mutex {
	std::mutex m;
};
struct host_mutex *host_mutex_new(void) { return new host_mutex; }
void host_mutex_lock(struct host_mutex *m) { m->m.lock(); }
void host_mutex_unlock(struct host_mutex *m) { m->m.unlock(); }

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's annotation interface, served by its runtime.
extern "C" {
void AnnotateIgnoreSyncBegin(const char *file, int line);
void AnnotateIgnoreSyncEnd(const char *file, int line);
void AnnotateIgnoreReadsBegin(const char *file, int line);
void AnnotateIgnoreReadsEnd(const char *file, int line);
void AnnotateIgnoreWritesBegin(const char *file, int line);
void AnnotateIgnoreWritesEnd(const char *file, int line);
void __tsan_acquire(void *addr);
void __tsan_release(void *addr);
}

void host_quiet_begin(void)
{
	AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
	AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
	AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
}

void host_quiet_end(void)
{
	AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
	AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
	AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
}

// A release on x paired with an acquire on the same x orders the giver's earlier accesses before
// the taker's later ones.
void host_handoff_give(const void *x) { __tsan_release(const_cast<void *>(x)); }
void host_handoff_take(const void *x) { __tsan_acquire(const_cast<void *>(x)); }
#else
void host_quiet_begin(void) {}
void host_quiet_end(void) {}
void host_handoff_give(const void *) {}
void host_handoff_take(const void *) {}
#endif

void host_yield(void) { std::this_thread::yield(); }

void host_sleep_us(unsigned int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// The steady clock never goes back, so it suits intervals. The realtime clock below can jump.
unsigned long long host_monotonic_ns(void)
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(
		       std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

unsigned long long host_realtime_ns(void)
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(
		       std::chrono::system_clock::now().time_since_epoch())
		.count();
}

void host_write_stderr(const char *text, size_t len)
{
	fwrite(text, 1, len, stderr);
}

void host_abort(void)
{
	fflush(stderr);
	std::abort();
}

const char *host_getenv(const char *name) { return std::getenv(name); }

namespace {

std::atomic<void (*)()> out_of_memory_handler{nullptr};

// Whatever runs out of host memory in this process, the kernel's own
// records or the program around it, ends the same way.
void new_failed() { host_out_of_memory("an object", 0); }
// The comma expression installs the handler during static initialisation and yields a bool that
// host_out_of_memory refers to.
const bool new_handler_set = (std::set_new_handler(new_failed), true);

}  // namespace

void host_out_of_memory(const char *what, size_t bytes)
{
	(void)new_handler_set;
	char line[160];
	int n = bytes ? snprintf(line, sizeof(line), "korvel kernel: the host process is out of memory (%s of %zu bytes)\n",
				 what, bytes)
		      : snprintf(line, sizeof(line), "korvel kernel: the host process is out of memory (%s)\n", what);
	// snprintf returns the untruncated length. If that reaches 160, only the 159 bytes before the
	// terminator are written.
	fwrite(line, 1, n < int(sizeof(line)) ? size_t(n) : sizeof(line) - 1, stderr);
	fflush(stderr);
	// If the handler returns, abort still follows.
	if (void (*handler)() = out_of_memory_handler.load())
		handler();
	std::abort();
}

namespace emu {

// A null handler clears it. The atomic store lets this race with a failing allocation.
void on_host_out_of_memory(void (*handler)()) { out_of_memory_handler.store(handler); }

}  // namespace emu
