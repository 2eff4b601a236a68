// Plain allocators; accounting and fault injection come with the ledger.
#include <cstdlib>
#include <cstring>

#include "linux/highmem.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/vmalloc.h"

// Stands in for the kernel's allocators with the C heap: kmalloc, vmalloc and pages all come from
// malloc or calloc. A page block keeps its reference count and order on its head page, which
// get_page and put_page reach through compound_head. kmap only counts mappings, so page_address
// can tell when a highmem page has a kernel address.
extern "C" int emu_fault_kernel_thread(void) { return 0; }
extern "C" int emu_fault_register_chrdev(void) { return 0; }

void *kmalloc(size_t size, gfp_t flags)
{
	if (flags & __GFP_WAIT)
		might_sleep();
	// A zero size asks for one byte, so a successful call still returns a distinct pointer that
	// kfree can take.
	return std::malloc(size ? size : 1);
}
void *kzalloc(size_t size, gfp_t flags)
{
	void *p = kmalloc(size, flags);
	if (p)
		std::memset(p, 0, size);
	return p;
}
void kfree(const void *p) { std::free(const_cast<void *>(p)); }
void *vmalloc(unsigned long size)
{
	might_sleep();
	return std::malloc(size ? size : 1);
}
void vfree(const void *p) { std::free(const_cast<void *>(p)); }

struct page *alloc_pages(gfp_t gfp, unsigned int order)
{
	if (gfp & __GFP_WAIT)
		might_sleep();
	// Order 2 gives n = 4 page records sharing one zero-filled block of 4 * PAGE_SIZE bytes.
	unsigned n = 1u << order;
	auto *pages = new struct page[n]();
	char *mem = static_cast<char *>(std::calloc(n, PAGE_SIZE));
	for (unsigned i = 0; i < n; i++) {
		pages[i].mem = mem + i * PAGE_SIZE;
		// Tail pages point at the head, where the count and order live.
		pages[i].first_page = i ? &pages[0] : nullptr;
		if (gfp & __GFP_HIGHMEM)
			pages[i].flags |= 1UL << PG_highmem;
	}
	pages[0].order = order;
	atomic_set(&pages[0]._count, 1);
	return pages;
}

void __free_pages(struct page *page, unsigned int)
{
	if (!atomic_dec_and_test(&page->_count))
		return;
	// The head's mem is the start of the whole block, so this one free releases every page in it.
	std::free(page->mem);
	delete[] page;
}

void get_page(struct page *page) { atomic_inc(&compound_head(page)->_count); }
void put_page(struct page *page)
{
	struct page *head = compound_head(page);
	__free_pages(head, head->order);
}
void *page_address(struct page *page)
{
	// A highmem page has a kernel address only while some kmap holds it.
	return PageHighMem(page) && !page->kmapped ? nullptr : page->mem;
}
void *kmap(struct page *page)
{
	might_sleep();
	__atomic_fetch_add(&page->kmapped, 1, __ATOMIC_SEQ_CST);
	return page->mem;
}
void kunmap(struct page *page) { __atomic_fetch_sub(&page->kmapped, 1, __ATOMIC_SEQ_CST); }
