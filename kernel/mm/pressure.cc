// Memory pressure as an i386 machine meets it, and the allocations that
// could deadlock under it.
//
// An allocation that may start I/O or call into a file system (__GFP_IO,
// __GFP_FS: GFP_KERNEL, GFP_HIGHUSER, vmalloc) may, when memory is short,
// wait for dirty pages to be written. Made inside a queue's request
// function, or by a task the writes depend on, it can wait for itself. A
// task marks itself as one the writes depend on with PF_MEMALLOC, the flag
// the kernel's own writeback and reclaim tasks carry.
//
// The i386 kernel maps 896 MiB of low memory; kmalloc, the object caches
// and low pages come from it. This machine gives them 768 MiB: the rest
// goes to the kernel's image, the page array and the buffers and caches
// of the system around the module. High memory is what the machine has
// beyond that: 512 MiB here, so a 32-bit process holds it with room for
// the test world beside. A page asked from high memory comes from low
// memory once high memory is full, as the zone fallback gives it. vmalloc
// has its 128 MiB window, each area followed by an unmapped guard page.
// Native builds (the sanitizer builds) keep no limits but those set.
#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "mm/internal.h"

#include "emu/emu.h"
#include "emu/loader.h"
#include "emu/machine.h"
#include "linux/gfp.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "host/book_lock.h"
#include "host/host.h"

extern "C" int emu_in_request_fn(void);

namespace {

#ifdef __i386__
constexpr size_t kVmallocSpace = 128u << 20;
#else
constexpr size_t kVmallocSpace = ~size_t(0);
#endif

// A zone's size as the environment sets it, read the one way the main job
// reads it too. An invalid value is refused in one line, as a bad boot
// parameter is, and the zone keeps its default.
size_t boot_size(const emu::memory_variable &v)
{
	emu::memory_setting s = emu::read_memory_variable(v, host_getenv(v.name));
	if (s.state == emu::memory_setting::invalid) {
		if (v.fallback == ~size_t(0))
			printk("<4>%s: %s keeps its default, no limit\n", s.problem.c_str(), v.zone);
		else
			printk("<4>%s: %s keeps its default, %zu MiB\n", s.problem.c_str(), v.zone,
			       v.fallback / emu::kMiB);
	}
	return s.bytes;
}

struct zone {
	std::atomic<size_t> live{0};
	std::atomic<size_t> size;
};

zone &lowmem()
{
	emu::quiet_scope quiet;  // the first call's guard orders nothing
	static zone z{{0}, {boot_size(emu::kLowmemVariable)}};
	return z;
}

zone &highmem()
{
	emu::quiet_scope quiet;
	static zone z{{0}, {boot_size(emu::kHighmemVariable)}};
	return z;
}

std::atomic<size_t> vmalloc_live{0};

// The charges are the kernel's own counts: relaxed, so they order none of
// the allocating tasks' other accesses for the thread sanitizer.
constexpr auto kCount = std::memory_order_relaxed;

// Adds bytes to counter unless the total would pass limit.
bool charge(std::atomic<size_t> &counter, size_t bytes, size_t limit)
{
	size_t now = counter.load(kCount);
	do {
		if (bytes > limit || now > limit - bytes)
			return false;
	} while (!counter.compare_exchange_weak(now, now + bytes, kCount));
	return true;
}

}  // namespace

namespace mm {

void check_io_recursion(unsigned int gfp, const char *call)
{
	if (!(gfp & (__GFP_IO | __GFP_FS)))
		return;
	struct task_struct *t = current;
	if (emu_in_request_fn())
		emu::report_bug("%s with gfp %#x inside a request function: it may wait for the I/O it is "
				"passing on (use GFP_NOIO)",
				call, gfp);
	else if (t->flags & PF_MEMALLOC)
		emu::report_bug("%s with gfp %#x in %s/%d, which writes back (PF_MEMALLOC): it may wait for its "
				"own writes (use GFP_NOIO)",
				call, gfp, t->comm, t->pid);
}

namespace {

void allocation_failure(unsigned int gfp, unsigned int order)
{
	// Rate-limited: a task that retries in a loop must not flood the log.
	if (printk_ratelimit())
		printk("<4>%s: page allocation failure. order:%u, mode:%#x\n", current->comm, order, gfp);
}

}  // namespace

bool lowmem_charge(size_t bytes, unsigned int gfp, unsigned int order)
{
	zone &z = lowmem();
	if (charge(z.live, bytes, z.size.load(kCount)))
		return true;
	allocation_failure(gfp, order);
	return false;
}

void lowmem_refused(size_t bytes, unsigned int gfp, unsigned int order)
{
	lowmem_uncharge(bytes);
	allocation_failure(gfp, order);
}

bool refusable_for(unsigned long caller) { return pool_active() && emu::module_at(caller); }

void lowmem_uncharge(size_t bytes) { lowmem().live.fetch_sub(bytes, kCount); }

void lowmem_charge_reserved(size_t bytes) { lowmem().live.fetch_add(bytes, kCount); }

bool highmem_charge(size_t bytes)
{
	zone &z = highmem();
	return charge(z.live, bytes, z.size.load(kCount));
}

void highmem_uncharge(size_t bytes) { highmem().live.fetch_sub(bytes, kCount); }

bool vmalloc_charge(size_t bytes)
{
	if (charge(vmalloc_live, bytes + PAGE_SIZE, kVmallocSpace))
		return true;
	printk("<4>vmalloc: allocation of %zu bytes failed: out of vmalloc space\n", bytes);
	return false;
}

void vmalloc_uncharge(size_t bytes) { vmalloc_live.fetch_sub(bytes + PAGE_SIZE, kCount); }

}  // namespace mm

namespace emu {

memory_zones memory_size() { return {lowmem().size.load(kCount), highmem().size.load(kCount)}; }

void set_memory_size(memory_zones sizes)
{
	lowmem().size.store(sizes.low, kCount);
	highmem().size.store(sizes.high, kCount);
}

memory_zones memory_used() { return {lowmem().live.load(kCount), highmem().live.load(kCount)}; }

}  // namespace emu
