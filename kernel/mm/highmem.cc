// High memory: a page allocated with __GFP_HIGHMEM has a kernel address
// only while it is kmap'ed, as on i386 where it lies outside the kernel's
// direct map. Low memory pages are always mapped.
#include "mm/internal.h"

#include "host/book_lock.h"

#include "emu/emu.h"
#include "linux/highmem.h"
#include "linux/sched.h"

void *kmap(struct page *page)
{
	might_sleep();
	if (!PageHighMem(page))
		return page_address(page);
	// The count of mappings is the kernel's record: it orders no tasks.
	emu::quiet_scope quiet;
	__atomic_fetch_add(&page->kmapped, 1, __ATOMIC_SEQ_CST);
	return page->mem;
}

void kunmap(struct page *page)
{
	if (in_interrupt())
		emu::report_bug("kunmap of page %p in interrupt context", (void *)page);
	if (!PageHighMem(page))
		return;
	emu::quiet_scope quiet;
	if (__atomic_sub_fetch(&page->kmapped, 1, __ATOMIC_SEQ_CST) < 0) {
		__atomic_fetch_add(&page->kmapped, 1, __ATOMIC_SEQ_CST);
		emu::report_bug("kunmap of page %p, which is not kmapped", (void *)page);
	}
}
