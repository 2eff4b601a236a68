// High memory: a page allocated with __GFP_HIGHMEM has a kernel address
// only while it is kmap'ed, as on i386 where it lies outside the kernel's
// direct map: a mapping of its own, torn down by the last kunmap (see
// guard.cc for what catches its use after that). Low memory pages are
// always mapped.
#include "mm/internal.h"

#include "emu/emu.h"
#include "linux/highmem.h"
#include "linux/sched.h"

void *kmap(struct page *page)
{
	might_sleep();
	if (!PageHighMem(page))
		return page_address(page);
	return mm::kmap_window(page);
}

void kunmap(struct page *page)
{
	if (in_interrupt())
		emu::report_bug("kunmap of page %p in interrupt context", (void *)page);
	if (!PageHighMem(page))
		return;
	if (!mm::kmap_window_put(page))
		emu::report_bug("kunmap of page %p, which is not kmapped", (void *)page);
}
