// Failures injected into the kernel's allocators and services, as a test
// asks for them. The driver knows nothing of this: the allocators fail the
// way they could fail on a real machine. Every injected failure logs
// "<4>FAULT_INJECTION: <call> failed (injected)".
#ifndef EMU_FAULT_H
#define EMU_FAULT_H
#include <string>

namespace emu {

enum class fault_class {
	kmalloc,	// kmalloc, kzalloc
	vmalloc,
	pages,		// alloc_pages and the calls built on it
	cache_alloc,	// kmem_cache_alloc
	cache_create,	// kmem_cache_create
	kernel_thread,	// the start of a kernel thread
	register_chrdev,
	// bio_alloc. Off unless a rule asks. No other class fails a sleeping
	// bio_alloc, and this one only sends it to the bio reserve, where it
	// waits for a freed bio when the reserve is lent out.
	bio_alloc,
};

struct fault_rule {
	fault_class cls;
	// Fail the nth matching call counted from 1 since the rule was set.
	unsigned long nth = 1;
	// Fail every matching call from the nth on, not only the nth.
	bool persistent = false;
	// When above 0, each matching call fails with this probability (drawn
	// from the world's seeded random source) and nth is not used.
	double probability = 0;
	// For the cache classes: only the cache of this name, or of names
	// starting with it when it ends in '*'. Empty: every cache.
	std::string cache = {};
	// Only calls made by this module's code (e.g. "korvel"). Empty: every
	// caller, the kernel's own included.
	std::string owner = {};
};

// Adds a rule; a call fails when any rule says so.
void fault_inject(const fault_rule &rule);
// Drops every rule and zeroes the counts below.
void fault_clear();
// Calls of a class made since the start or the last fault_clear (of one
// cache or prefix as in fault_rule, for the cache classes).
unsigned long fault_calls(fault_class cls, const std::string &cache = "");
// Failures injected since the start or the last fault_clear.
unsigned long fault_injected();

}  // namespace emu
#endif
