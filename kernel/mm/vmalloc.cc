// vmalloc: virtually contiguous memory, whole pages, for big tables.
#include <cstring>
#include <string>

#include "mm/internal.h"

#include "emu/emu.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "linux/vmalloc.h"

MM_EXPORT void *vmalloc(unsigned long size)
{
	// Taken before anything else, so the fault injection and the ledger both name the site that
	// called vmalloc.
	const unsigned long caller = MM_CALLER;
	might_sleep();
	// Its pages are allocated as GFP_KERNEL | __GFP_HIGHMEM.
	mm::check_io_recursion(GFP_KERNEL | __GFP_HIGHMEM, "vmalloc");
	// An injected failure comes before any charge, so nothing has to be undone.
	if (mm::fault_hit(emu::fault_class::vmalloc, nullptr, caller)) {
		mm::fault_log("vmalloc(%lu)", size);
		return nullptr;
	}
	// A size of 0 yields null. The charge is for whole pages: with 4096-byte pages, 5000 bytes
	// charges 8192, the amount uncharged on failure and in vfree.
	if (!size || !mm::vmalloc_charge(PAGE_ALIGN(size)))
		return nullptr;
	void *p = mm::host_alloc(PAGE_ALIGN(size), PAGE_SIZE, mm::refusable_for(caller));
	if (!p) {
		mm::vmalloc_uncharge(PAGE_ALIGN(size));
		printk("<4>vmalloc: allocation of %lu bytes failed: out of memory\n", size);
		return nullptr;
	}
	memset(p, emu::kPoisonNew, PAGE_ALIGN(size));
	// The ledger keeps the size as asked; vfree rounds it up again to uncharge and poison the
	// whole pages.
	mm::ledger_add(emu::alloc_kind::vmalloc, p, size, 0, nullptr, caller);
	return p;
}

void vfree(const void *addr)
{
	if (!addr)
		return;
	if (in_interrupt())
		emu::report_bug("vfree of %p in interrupt context", addr);
	mm::record seen;
	if (mm::ledger_take(addr, emu::alloc_kind::vmalloc, nullptr, &seen) != mm::take_result::taken) {
		if (mm::quarantine_holds(addr))
			emu::report_bug("vfree: double free of %p", addr);
		else
			emu::report_bug("Trying to vfree() nonexistent vm area (%p)", addr);
		return;
	}
	void *mem = const_cast<void *>(addr);
	unsigned long len = PAGE_ALIGN(seen.size);
	mm::vmalloc_uncharge(len);
	memset(mem, emu::kPoisonFree, len);
	// The poisoned memory goes to quarantine instead of back to the host, which lets a later vfree
	// of the same address be reported as a double free.
	mm::quarantine_put(mem, len, true, "vmalloc(" + std::to_string(seen.size) + ")", mm::host_free, nullptr,
			   true);
}
