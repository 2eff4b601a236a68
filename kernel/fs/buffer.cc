// Buffer heads: allocation, references, the I/O lock and waiting on it.
// A buffer head freed while referenced or locked is reported and kept, so
// the I/O still in flight on it finds valid memory; one used after its
// free is reported.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "kernel/owners.h"
#include "emu/block.h"
#include "emu/emu.h"
#include "emu/loader.h"
#include "linux/buffer_head.h"
#include "linux/errno.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/wait.h"
#include "host/book_lock.h"


namespace {

emu::book_lock live_lock;
std::unordered_set<const struct buffer_head *> live;
emu::owners allocated;

// Waiters on buffers sleep on a queue chosen by the buffer's address.
constexpr int wait_table_size = 64;
wait_queue_head_t wait_table[wait_table_size];
struct wait_table_init {
	wait_table_init()
	{
		for (auto &q : wait_table)
			init_waitqueue_head(&q);
	}
} wait_table_init_once;

wait_queue_head_t *bh_waitq(const struct buffer_head *bh)
{
	unsigned long h = reinterpret_cast<unsigned long>(bh) / sizeof(struct buffer_head);
	return &wait_table[(h ^ (h >> 7)) % wait_table_size];
}

bool check_live(const struct buffer_head *bh, const char *op)
{
	{
		std::lock_guard<emu::book_lock> l(live_lock);
		if (live.count(bh))
			return true;
	}
	emu::report_bug("%s of a freed buffer head %p", op, (const void *)bh);
	return false;
}

// Pairs with the release of the unlock, so a waiter sees what the I/O's
// completion wrote before it unlocked.
bool locked(const struct buffer_head *bh)
{
	return (__atomic_load_n(&bh->b_state, __ATOMIC_ACQUIRE) >> BH_Lock) & 1;
}

void check_unload(struct module *, unsigned long start, unsigned long end, std::vector<std::string> &leftovers)
{
	std::lock_guard<emu::book_lock> l(live_lock);
	for (const struct buffer_head *bh : live) {
		unsigned long fn = reinterpret_cast<unsigned long>(bh->b_end_io);
		if (fn >= start && fn < end) {
			char line[128];
			snprintf(line, sizeof(line), "a buffer head (%p) still completes into the module", (const void *)bh);
			leftovers.push_back(line);
		}
	}
}

struct register_check {
	register_check() { emu::register_unload_check(check_unload); }
} register_check_once;

}  // namespace

// The caller's address says which module owns the buffer head.
__attribute__((__noinline__)) struct buffer_head *alloc_buffer_head(gfp_t gfp)
{
	const unsigned long caller = (unsigned long)__builtin_return_address(0);
	auto *bh = static_cast<struct buffer_head *>(kmalloc(sizeof(struct buffer_head), gfp));
	if (!bh)
		return nullptr;
	std::memset(static_cast<void *>(bh), 0, sizeof(*bh));
	INIT_LIST_HEAD(&bh->b_assoc_buffers);
	char what[96];
	snprintf(what, sizeof(what), "a buffer head (%p) it allocated was not freed", (void *)bh);
	allocated.take(bh, caller, what);
	std::lock_guard<emu::book_lock> l(live_lock);
	live.insert(bh);
	return bh;
}

void free_buffer_head(struct buffer_head *bh)
{
	if (!check_live(bh, "free_buffer_head"))
		return;
	int count = __atomic_load_n(&bh->b_count.counter, __ATOMIC_ACQUIRE);
	if (count > 0 || locked(bh)) {
		emu::report_bug("free_buffer_head of a buffer head %p still in use (b_count %d%s)", (void *)bh, count,
				locked(bh) ? ", locked for I/O" : "");
		return;
	}
	if (!list_empty(&bh->b_assoc_buffers))
		emu::report_bug("free_buffer_head of a buffer head %p still on an associated list", (void *)bh);
	{
		std::lock_guard<emu::book_lock> l(live_lock);
		live.erase(bh);
	}
	allocated.forget(bh);
	std::memset(static_cast<void *>(bh), 0x6b, sizeof(*bh));
	kfree(bh);
}

void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset)
{
	if (offset >= PAGE_SIZE)
		emu::report_bug("set_bh_page at offset %lu beyond the page", offset);
	bh->b_page = page;
	// A high memory page has no lasting address: b_data holds the offset.
	if (PageHighMem(page))
		bh->b_data = reinterpret_cast<char *>(offset);
	else
		bh->b_data = static_cast<char *>(page_address(page)) + offset;
}

void get_bh(struct buffer_head *bh)
{
	if (check_live(bh, "get_bh"))
		atomic_inc(&bh->b_count);
}

void put_bh(struct buffer_head *bh)
{
	if (!check_live(bh, "put_bh"))
		return;
	if (atomic_dec_return(&bh->b_count) < 0)
		emu::report_bug("put_bh of a buffer head %p without a reference", (void *)bh);
}

void lock_buffer(struct buffer_head *bh)
{
	might_sleep();
	if (!check_live(bh, "lock_buffer"))
		return;
	while (test_and_set_bit(BH_Lock, &bh->b_state))
		wait_event(*bh_waitq(bh), !locked(bh));
}

void unlock_buffer(struct buffer_head *bh)
{
	if (!check_live(bh, "unlock_buffer"))
		return;
	clear_bit(BH_Lock, &bh->b_state);
	wake_up(bh_waitq(bh));
}

void wait_on_buffer(struct buffer_head *bh)
{
	might_sleep();
	if (!check_live(bh, "wait_on_buffer"))
		return;
	wait_event(*bh_waitq(bh), !locked(bh));
}

namespace emu {

size_t live_buffer_heads()
{
	std::lock_guard<emu::book_lock> l(live_lock);
	return live.size();
}

}  // namespace emu
