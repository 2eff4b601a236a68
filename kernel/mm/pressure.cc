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
// goes to the kernel's image, the page array of a 4 GiB machine and the
// buffers and caches of the system around the module. vmalloc has its
// 128 MiB window, each area followed by an unmapped guard page. Native
// builds (the sanitizer builds) keep no limits.
#include <atomic>
#include <cstddef>

#include "mm/internal.h"

#include "emu/emu.h"
#include "linux/gfp.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/sched.h"

extern "C" int emu_in_request_fn(void);

namespace {

#ifdef __i386__
constexpr size_t kLowmemLimit = 768u << 20;
constexpr size_t kVmallocSpace = 128u << 20;
#else
constexpr size_t kLowmemLimit = ~size_t(0);
constexpr size_t kVmallocSpace = ~size_t(0);
#endif

std::atomic<size_t> lowmem_live{0};
std::atomic<size_t> vmalloc_live{0};

// Adds bytes to counter unless the total would pass limit.
bool charge(std::atomic<size_t> &counter, size_t bytes, size_t limit)
{
	size_t now = counter.load();
	do {
		if (bytes > limit || now > limit - bytes)
			return false;
	} while (!counter.compare_exchange_weak(now, now + bytes));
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

bool lowmem_charge(size_t bytes, unsigned int gfp, unsigned int order)
{
	if (charge(lowmem_live, bytes, kLowmemLimit))
		return true;
	struct task_struct *t = current;
	printk("<4>%s: page allocation failure. order:%u, mode:%#x\n", t->comm, order, gfp);
	return false;
}

void lowmem_uncharge(size_t bytes) { lowmem_live -= bytes; }

void lowmem_charge_reserved(size_t bytes) { lowmem_live += bytes; }

bool vmalloc_charge(size_t bytes)
{
	if (charge(vmalloc_live, bytes + PAGE_SIZE, kVmallocSpace))
		return true;
	printk("<4>vmalloc: allocation of %zu bytes failed: out of vmalloc space\n", bytes);
	return false;
}

void vmalloc_uncharge(size_t bytes) { vmalloc_live -= bytes + PAGE_SIZE; }

}  // namespace mm
