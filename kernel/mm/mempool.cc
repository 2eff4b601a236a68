// Memory pools: an allocator with a reserve set aside at creation, for
// the allocations that must succeed in the end (an I/O path's records).
// Everything a pool takes, its record and its elements, is memory of the
// code that created it, whichever kernel function does the allocating.
#include <cstdio>

#include "mm/internal.h"

#include "kernel/owners.h"
#include "emu/emu.h"
#include "emu/loader.h"
#include "linux/mempool.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/wait.h"

struct mempool_s {
	unsigned int magic;		/* kPoolMagic while the pool lives */
	spinlock_t lock;
	int min_nr;			/* the reserve's size */
	int curr_nr;			/* elements in the reserve; read unlocked, atomically */
	void **elements;		/* the reserve, a stack */
	void *pool_data;
	mempool_alloc_t *alloc;
	mempool_free_t *free;
	wait_queue_head_t wait;		/* allocations waiting for an element to come back */
	unsigned long caller;		/* the creator's call: the pool's memory is its */
	long lent;			/* elements handed out and not given back */
};

namespace {

constexpr unsigned int kPoolMagic = 0x6d656d70;

thread_local unsigned long on_behalf_of;

emu::owners created;

bool live(mempool_t *pool, const char *call)
{
	if (pool && pool->magic == kPoolMagic)
		return true;
	emu::report_bug("%s of %p, which is not a live memory pool", call, (void *)pool);
	return false;
}

int reserve_count(mempool_t *pool) { return __atomic_load_n(&pool->curr_nr, __ATOMIC_RELAXED); }

// The reserve changes under the pool's lock (or before the pool is
// shared); its count is also read without it.
void reserve_push(mempool_t *pool, void *element)
{
	pool->elements[pool->curr_nr] = element;
	__atomic_store_n(&pool->curr_nr, pool->curr_nr + 1, __ATOMIC_RELAXED);
}

void *reserve_pop(mempool_t *pool)
{
	__atomic_store_n(&pool->curr_nr, pool->curr_nr - 1, __ATOMIC_RELAXED);
	return pool->elements[pool->curr_nr];
}

// The count of lent elements is the kernel's record, not an ordering
// between the tasks that allocate and free.
void count_lent(mempool_t *pool, long delta)
{
	emu::quiet_scope quiet;
	__atomic_fetch_add(&pool->lent, delta, __ATOMIC_RELAXED);
}

long lent_now(mempool_t *pool)
{
	emu::quiet_scope quiet;
	return __atomic_load_n(&pool->lent, __ATOMIC_RELAXED);
}

// An element from the pool's allocator, on the creator's behalf.
void *alloc_element(mempool_t *pool, gfp_t gfp)
{
	mm::owner_scope scope(pool->caller);
	return pool->alloc(gfp, pool->pool_data);
}

// Gives back what a pool holds, the record last.
void free_pool(mempool_t *pool)
{
	while (pool->curr_nr)
		pool->free(reserve_pop(pool), pool->pool_data);
	pool->magic = 0;
	kfree(pool->elements);
	kfree(pool);
}

}  // namespace

namespace mm {

owner_scope::owner_scope(unsigned long caller) : saved_(on_behalf_of) { on_behalf_of = caller; }

owner_scope::~owner_scope() { on_behalf_of = saved_; }

unsigned long caller_of(unsigned long ret)
{
	if (!on_behalf_of || emu::module_at(ret))
		return ret;
	return on_behalf_of;
}

}  // namespace mm

MM_EXPORT mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data)
{
	const unsigned long caller = MM_CALLER;
	might_sleep();
	if (min_nr < 0 || !alloc_fn || !free_fn) {
		emu::report_bug("mempool_create: bad pool of %d elements", min_nr);
		return nullptr;
	}
	mm::owner_scope scope(caller);
	auto *pool = static_cast<mempool_t *>(kzalloc(sizeof(mempool_t), GFP_KERNEL));
	if (!pool)
		return nullptr;
	if (min_nr) {
		pool->elements = static_cast<void **>(kmalloc(min_nr * sizeof(void *), GFP_KERNEL));
		if (!pool->elements) {
			kfree(pool);
			return nullptr;
		}
	}
	spin_lock_init(&pool->lock);
	init_waitqueue_head(&pool->wait);
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	pool->caller = caller;
	pool->magic = kPoolMagic;
	while (pool->curr_nr < min_nr) {
		void *element = alloc_element(pool, GFP_KERNEL);
		if (!element) {
			free_pool(pool);
			return nullptr;
		}
		reserve_push(pool, element);
	}
	char what[96];
	std::snprintf(what, sizeof(what), "a memory pool (%p) it created was not destroyed", (void *)pool);
	created.take(pool, caller, what);
	return pool;
}

void mempool_destroy(mempool_t *pool)
{
	if (!live(pool, "mempool_destroy"))
		return;
	long out = lent_now(pool);
	if (pool->min_nr - reserve_count(pool) > out)
		out = pool->min_nr - reserve_count(pool);
	if (out > 0) {
		// As the kernel stops there, the pool stays: its elements may
		// still come back to it.
		emu::report_bug("mempool_destroy of pool %p with %ld elements still lent out", (void *)pool, out);
		return;
	}
	created.forget(pool);
	free_pool(pool);
}

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
	if (gfp_mask & __GFP_WAIT)
		might_sleep();
	// Once it has waited, it asks the allocator with the caller's class.
	mm::check_io_recursion(gfp_mask, "mempool_alloc");
	if (!live(pool, "mempool_alloc"))
		return nullptr;
	gfp_t gfp_temp = gfp_mask & ~(__GFP_WAIT | __GFP_IO);
	for (;;) {
		void *element = alloc_element(pool, gfp_temp);
		if (!element) {
			unsigned long flags;
			spin_lock_irqsave(&pool->lock, flags);
			if (pool->curr_nr)
				element = reserve_pop(pool);
			spin_unlock_irqrestore(&pool->lock, flags);
		}
		if (element) {
			count_lent(pool, 1);
			return element;
		}
		if (!(gfp_mask & __GFP_WAIT))
			return nullptr;
		gfp_temp = gfp_mask;
		wait_queue_t wait = {current, {&wait.task_list, &wait.task_list}};
		prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
		// Queued before the look: an element given back after it wakes us.
		smp_mb();
		if (!reserve_count(pool))
			io_schedule();
		finish_wait(&pool->wait, &wait);
	}
}

void mempool_free(void *element, mempool_t *pool)
{
	if (!element)
		return;
	if (!live(pool, "mempool_free"))
		return;
	count_lent(pool, -1);
	// A full reserve is the common case: no lock for it.
	smp_rmb();
	if (reserve_count(pool) < pool->min_nr) {
		unsigned long flags;
		spin_lock_irqsave(&pool->lock, flags);
		if (pool->curr_nr < pool->min_nr) {
			reserve_push(pool, element);
			spin_unlock_irqrestore(&pool->lock, flags);
			wake_up(&pool->wait);
			return;
		}
		spin_unlock_irqrestore(&pool->lock, flags);
	}
	pool->free(element, pool->pool_data);
}

MM_EXPORT void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	mm::owner_scope scope(MM_CALLER);
	return kmem_cache_alloc(static_cast<struct kmem_cache *>(pool_data), gfp_mask);
}

void mempool_free_slab(void *element, void *pool_data)
{
	kmem_cache_free(static_cast<struct kmem_cache *>(pool_data), element);
}
