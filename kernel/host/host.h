// The one seam between the emulated kernel and the host: threads, a
// parking place for each task, plain mutexes, time and yielding. Kernel
// sources call these; nothing of the host's types crosses this line.
#ifndef EMU_HOST_H
#define EMU_HOST_H
#include <stddef.h>

struct host_parker;
struct host_thread;
struct host_mutex;

/* Where a task sleeps. The parker's lock orders the sleeper's look at its
 * own state against a waker's change of it, so no wake-up is lost. */
struct host_parker *host_parker_new(void);
void host_parker_free(struct host_parker *p);
void host_parker_lock(struct host_parker *p);
void host_parker_unlock(struct host_parker *p);
/* Called with the parker locked: sleeps until notified, the lock released
 * meanwhile. May return without a notification; callers check again. */
void host_parker_wait(struct host_parker *p);
/* Called with the parker locked. */
void host_parker_notify(struct host_parker *p);

struct host_thread *host_thread_start(void (*fn)(void *), void *arg);
void host_thread_join(struct host_thread *t);

struct host_mutex *host_mutex_new(void);
void host_mutex_lock(struct host_mutex *m);
void host_mutex_unlock(struct host_mutex *m);

/* ThreadSanitizer sees only the kernel's real synchronisation. The
 * kernel's own record keeping (ledger, log, fault rules, lists of live
 * objects) runs between these two calls: its host locks and atomics then
 * order nothing between tasks and its own memory accesses go unchecked.
 * They nest. No module code and no real kernel primitive may run in
 * between. No-ops outside the ThreadSanitizer build. */
void host_quiet_begin(void);
void host_quiet_end(void);
/* A hand-off the sanitizer is told of where no kernel primitive carries
 * it: what a task did before host_handoff_give(x) is ordered before what
 * another does after host_handoff_take(x). No-ops outside that build. */
void host_handoff_give(const void *x);
void host_handoff_take(const void *x);

void host_yield(void);
/* Sleeps the host thread: a delay, not a kernel schedule. */
void host_sleep_us(unsigned int us);
unsigned long long host_monotonic_ns(void);
unsigned long long host_realtime_ns(void);
/* Writes to the host's standard error, for the kernel log's echo. */
void host_write_stderr(const char *text, size_t len);
[[noreturn]] void host_abort(void);
/* The host refused memory (bytes of it, 0 when unknown) or a thread: says
 * so in one line, runs the handler emu::on_host_out_of_memory set, and
 * aborts if it returns. */
[[noreturn]] void host_out_of_memory(const char *what, size_t bytes);
const char *host_getenv(const char *name);
#endif
