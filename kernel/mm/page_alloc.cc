// The page allocator. A block of 2^order pages is one piece of host
// memory, page aligned, with its struct page records beside it. A freed
// block is poisoned and held back, its records intact, so a late get_page
// or a second free is reported instead of touching reused memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "mm/internal.h"

#include "emu/emu.h"
#include "linux/gfp.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "host/book_lock.h"

namespace {

// The buddy allocator's limit: blocks of at most 2^10 pages.
constexpr unsigned int kMaxOrder = 11;

struct block {
	struct page *pages;
	unsigned int order;
	unsigned char *mem;
};

struct page_state {
	emu::book_lock lock;
	std::map<uintptr_t, block *> by_page;	// start of the struct page array
	std::map<uintptr_t, block *> by_mem;	// start of a low memory block's bytes
};

page_state &frames()
{
	emu::quiet_scope quiet;  // the first call's guard orders nothing
	static auto *s = new page_state;
	return *s;
}

size_t block_bytes(const block *b) { return PAGE_SIZE << b->order; }

template <typename Map>
block *lookup(Map &m, uintptr_t key, size_t (*extent)(const block *))
{
	auto it = m.upper_bound(key);
	if (it == m.begin())
		return nullptr;
	--it;
	return key < it->first + extent(it->second) ? it->second : nullptr;
}

size_t pages_extent(const block *b) { return sizeof(struct page) << b->order; }

// The block a struct page belongs to, freed or not.
block *block_of_page(const struct page *page)
{
	auto &f = frames();
	std::lock_guard<emu::book_lock> g(f.lock);
	return lookup(f.by_page, (uintptr_t)page, pages_extent);
}

// The low memory block holding addr.
block *block_of_addr(const void *addr)
{
	auto &f = frames();
	std::lock_guard<emu::book_lock> g(f.lock);
	return lookup(f.by_mem, (uintptr_t)addr, block_bytes);
}

// Leaves the quarantine: the host gets the block back.
void release_block(void *, void *arg)
{
	auto *b = static_cast<block *>(arg);
	{
		auto &f = frames();
		std::lock_guard<emu::book_lock> g(f.lock);
		f.by_page.erase((uintptr_t)b->pages);
		f.by_mem.erase((uintptr_t)b->mem);
	}
	if (PageHighMem(b->pages))
		mm::highmem_free(b->mem, block_bytes(b));
	else
		mm::host_free(b->mem);
	delete[] b->pages;
	delete b;
}

// The last reference is gone.
void free_block(block *b)
{
	unsigned int n = 1u << b->order;
	for (unsigned int i = 0; i < n; i++)
		if (PageHighMem(&b->pages[i]) && mm::kmap_forget(&b->pages[i]))
			emu::report_bug("freeing page %p while it is still kmapped", (void *)&b->pages[i]);
	mm::ledger_take(b->pages, emu::alloc_kind::pages, nullptr, nullptr);
	if (PageHighMem(b->pages))
		mm::highmem_uncharge(block_bytes(b));
	else
		mm::lowmem_uncharge(block_bytes(b));
	memset(b->mem, emu::kPoisonFree, block_bytes(b));
	mm::quarantine_put(b->mem, block_bytes(b), true, "alloc_pages(order " + std::to_string(b->order) + ")",
			   release_block, b, true);
}

// Drops one reference on the head of block b.
void drop_ref(block *b, const char *call)
{
	int c = atomic_dec_return(&b->pages[0]._count);
	if (c > 0)
		return;
	if (c < 0) {
		atomic_inc(&b->pages[0]._count);
		emu::report_bug("Bad page state: %s of page %p, which is free (double free)", call, (void *)b->pages);
		return;
	}
	free_block(b);
}

struct page *do_alloc_pages(gfp_t gfp, unsigned int order, unsigned long caller)
{
	if (gfp & __GFP_WAIT)
		might_sleep();
	mm::check_io_recursion(gfp, "alloc_pages");
	if (mm::fault_hit(emu::fault_class::pages, nullptr, caller)) {
		mm::fault_log("alloc_pages(order %u)", order);
		return nullptr;
	}
	if (order >= kMaxOrder)
		return nullptr;
	// High memory first, when asked; low memory when it is full.
	bool high = (gfp & __GFP_HIGHMEM) && mm::highmem_charge(PAGE_SIZE << order);
	if (!high && !mm::lowmem_charge(PAGE_SIZE << order, gfp, order))
		return nullptr;
	void *mem = high ? mm::highmem_alloc(PAGE_SIZE << order)
			 : mm::host_alloc(PAGE_SIZE << order, PAGE_SIZE, mm::refusable_for(caller));
	if (!mem) {
		mm::lowmem_refused(PAGE_SIZE << order, gfp, order);
		return nullptr;
	}
	unsigned int n = 1u << order;
	auto *b = new block;
	b->pages = new struct page[n]();
	b->order = order;
	b->mem = static_cast<unsigned char *>(mem);
	memset(b->mem, (gfp & __GFP_ZERO) ? 0 : emu::kPoisonNew, PAGE_SIZE << order);
	bool compound = order > 0 && (gfp & __GFP_COMP);
	for (unsigned int i = 0; i < n; i++) {
		struct page *p = &b->pages[i];
		p->mem = b->mem + i * PAGE_SIZE;
		INIT_LIST_HEAD(&p->lru);
		if (high)
			p->flags |= 1UL << PG_highmem;
		if (compound) {
			p->flags |= 1UL << PG_compound;
			p->first_page = i ? b->pages : nullptr;
		}
	}
	b->pages[0].order = order;
	atomic_set(&b->pages[0]._count, 1);
	{
		auto &f = frames();
		std::lock_guard<emu::book_lock> g(f.lock);
		f.by_page[(uintptr_t)b->pages] = b;
		// High memory is not in the kernel's direct map.
		if (!high)
			f.by_mem[(uintptr_t)b->mem] = b;
	}
	mm::ledger_add(emu::alloc_kind::pages, b->pages, PAGE_SIZE << order, order, nullptr, caller);
	return b->pages;
}

unsigned long do_get_free_pages(gfp_t gfp, unsigned int order, unsigned long caller)
{
	if (gfp & __GFP_HIGHMEM) {
		emu::report_bug("__get_free_pages with __GFP_HIGHMEM: high memory has no address");
		return 0;
	}
	struct page *page = do_alloc_pages(gfp, order, caller);
	return page ? (unsigned long)page->mem : 0;
}

// Checks that page starts a block of this order before it is freed.
block *block_to_free(const char *call, struct page *page, unsigned int order)
{
	block *b = page ? block_of_page(page) : nullptr;
	if (!b) {
		emu::report_bug("%s of %p, which the page allocator never gave", call, (void *)page);
		return nullptr;
	}
	if (page != b->pages) {
		emu::report_bug("%s of %p, a page inside an allocation of order %u", call, (void *)page, b->order);
		return nullptr;
	}
	if (order != b->order) {
		emu::report_bug("%s(order %u) of page %p, allocated with order %u", call, order, (void *)page, b->order);
		return nullptr;
	}
	return b;
}

}  // namespace

MM_EXPORT struct page *alloc_pages(gfp_t gfp, unsigned int order) { return do_alloc_pages(gfp, order, MM_CALLER); }

MM_EXPORT unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	return do_get_free_pages(gfp, order, MM_CALLER);
}

MM_EXPORT unsigned long get_zeroed_page(gfp_t gfp) { return do_get_free_pages(gfp | __GFP_ZERO, 0, MM_CALLER); }

void __free_pages(struct page *page, unsigned int order)
{
	if (block *b = block_to_free("__free_pages", page, order))
		drop_ref(b, "__free_pages");
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (!addr)
		return;
	block *b = block_of_addr((void *)addr);
	if (!b || (unsigned long)b->mem != addr) {
		emu::report_bug("free_pages of %#lx, which the page allocator never gave", addr);
		return;
	}
	if (block_to_free("free_pages", b->pages, order))
		drop_ref(b, "free_pages");
}

void get_page(struct page *page)
{
	struct page *head = compound_head(page);
	if (atomic_inc_return(&head->_count) <= 1) {
		atomic_dec(&head->_count);
		emu::report_bug("get_page on page %p, which is free", (void *)page);
	}
}

void put_page(struct page *page)
{
	struct page *head = compound_head(page);
	block *b = block_of_page(head);
	if (!b) {
		emu::report_bug("put_page of %p, which the page allocator never gave", (void *)page);
		return;
	}
	if (head != b->pages) {
		// A page inside a block that is not compound holds no count.
		emu::report_bug("put_page of page %p, which is free", (void *)page);
		return;
	}
	drop_ref(b, "put_page");
}

void *page_address(struct page *page)
{
	// A high memory page's address is its kmap address, while it has one.
	if (PageHighMem(page))
		return mm::kmap_address_of(page);
	return page->mem;
}

struct page *virt_to_page(const void *addr)
{
	block *b = block_of_addr(addr);
	if (!b) {
		emu::report_bug("virt_to_page(%p): not an address of a low memory page", addr);
		return nullptr;
	}
	return &b->pages[((uintptr_t)addr - (uintptr_t)b->mem) / PAGE_SIZE];
}
