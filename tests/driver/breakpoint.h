// A data breakpoint of the processor's, set by a test on a word of the
// driver's: the calling thread stops right after its first access to the
// word and waits there until the test lets it go, so a window of a few
// instructions between a test and a store can be held open. Host-side
// only; the driver knows nothing of it.
#ifndef TESTS_DRIVER_BREAKPOINT_H
#define TESTS_DRIVER_BREAKPOINT_H
#include "testbed/wait.h"

namespace breakpoint {

// Arms the breakpoint on the 4 bytes at addr for the calling thread:
// false when the machine gives user space no data breakpoints.
bool arm(const volatile void *addr);
// Drops it; the calling thread must be the one that armed it.
void disarm();
// Waits (bounded) until the armed thread has stopped at its first access.
bool wait_stopped(int timeout_ms = testbed::kWaitMs);
// Lets the stopped thread go on; later accesses do not stop it.
void release();

}  // namespace breakpoint
#endif
