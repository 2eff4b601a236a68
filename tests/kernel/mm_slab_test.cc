// kmalloc, vmalloc and the object caches: what fresh and freed memory
// hold, the caches' records, and the misuse the kernel reports.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/world.h"

#include "emu/ledger.h"
#include "mm_util.h"
#include "linux/slab.h"
#include "linux/vmalloc.h"

namespace {

using mmtest::all_bytes;

class Kmalloc : public mmtest::MemoryTest {};
class ObjectCache : public mmtest::MemoryTest {};

// Each size is checked twice: kmalloc must hand back memory still filled with the kPoisonNew
// pattern, and kzalloc must clear every byte, even under GFP_ATOMIC.
TEST_F(Kmalloc, fresh_memory_is_not_zeroed_unless_asked)
{
	// 128u << 10 is 131072, the largest size kmalloc accepts; one byte more fails in the next
	// test.
	for (size_t size : {1u, 24u, 100u, 4096u, 128u << 10}) {
		SCOPED_TRACE(size);
		void *p = kmalloc(size, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		EXPECT_TRUE(all_bytes(p, size, emu::kPoisonNew));
		void *z = kzalloc(size, GFP_ATOMIC);
		ASSERT_NE(z, nullptr);
		EXPECT_TRUE(all_bytes(z, size, 0));
		kfree(p);
		kfree(z);
	}
	// vmalloc follows the same rule as kmalloc: fresh memory carries kPoisonNew.
	void *v = vmalloc(10000);
	ASSERT_NE(v, nullptr);
	EXPECT_TRUE(all_bytes(v, 10000, emu::kPoisonNew));
	vfree(v);
}

TEST_F(Kmalloc, more_than_the_largest_general_cache_fails)
{
	// 131073 is one byte past the largest general cache; the request fails and logs one warning at
	// level <4>.
	void *p = kmalloc((128u << 10) + 1, GFP_KERNEL);
	EXPECT_EQ(p, nullptr);
	EXPECT_EQ(logged("<4>kmalloc: 131073 bytes is more than the largest general cache holds"), 1u);
	// A zero-byte vmalloc also yields null.
	EXPECT_EQ(vmalloc(0), nullptr);
}

TEST_F(Kmalloc, freed_memory_is_poisoned)
{
	void *k = kmalloc(200, GFP_KERNEL);
	// 3 * 4096 + 1 bytes spans four pages, so after the free the whole fourth page is poisoned,
	// not just its first byte.
	void *v = vmalloc(3 * 4096 + 1);
	struct kmem_cache *cache = mmtest::make_cache("poison_cache", 72);
	ASSERT_TRUE(k && v && cache);
	void *o = kmem_cache_alloc(cache, GFP_KERNEL);
	ASSERT_NE(o, nullptr);
	memset(k, 1, 200);
	memset(v, 1, 3 * 4096 + 1);
	memset(o, 1, 72);
	// The 1s written above are not poison, so this shows the check reads the bytes themselves.
	EXPECT_FALSE(emu::freed_memory_poisoned(k, 200));

	kfree(k);
	vfree(v);
	kmem_cache_free(cache, o);
	EXPECT_TRUE(emu::freed_memory_poisoned(k, 200));
	EXPECT_TRUE(emu::freed_memory_poisoned(v, 4 * 4096));
	EXPECT_TRUE(emu::freed_memory_poisoned(o, 72));
	kmem_cache_destroy(cache);
	// Flushing returns the memory to the host, so afterwards it no longer reads as poisoned freed
	// memory.
	emu::quarantine_flush();
	EXPECT_TRUE(emu::bugs().empty());
	EXPECT_FALSE(emu::freed_memory_poisoned(k, 1));
}

TEST_F(Kmalloc, bad_frees_are_reported)
{
	// Each lambda makes one misuse and then, where it can, releases the memory correctly, so the
	// kernel holds nothing once all have run.
	const mmtest::misuse cases[] = {
		{"double kfree",
		 [] {
			 void *p = kmalloc(16, GFP_KERNEL);
			 kfree(p);
			 kfree(p);
		 },
		 "kfree: double free"},
		{"kfree of memory never allocated",
		 [] {
			 static char buffer[16];
			 kfree(buffer);
		 },
		 "which was never allocated"},
		{"kfree inside an allocation",
		 [] {
			 char *p = static_cast<char *>(kmalloc(16, GFP_KERNEL));
			 kfree(p + 4);
			 // The bad free releases nothing, so the real start must still be freed.
			 kfree(p);
		 },
		 "which was never allocated"},
		{"kfree of vmalloc memory",
		 [] {
			 void *p = vmalloc(100);
			 kfree(p);
			 vfree(p);
		 },
		 "which is vmalloc memory"},
		{"vfree of kmalloc memory",
		 [] {
			 void *p = kmalloc(100, GFP_KERNEL);
			 vfree(p);
			 kfree(p);
		 },
		 "Trying to vfree() nonexistent vm area"},
		{"kmalloc of high memory",
		 [] { EXPECT_EQ(kmalloc(16, GFP_HIGHUSER), nullptr); },
		 "with __GFP_HIGHMEM"},
		{"double vfree",
		 [] {
			 void *p = vmalloc(100);
			 vfree(p);
			 vfree(p);
		 },
		 "vfree: double free"},
	};
	mmtest::expect_one_bug_each(cases);
	EXPECT_EQ(kernel_held(), 0u);
}

TEST_F(ObjectCache, keeps_the_callers_name_pointer_and_exact_size)
{
	char name[32];
	// The name is built at run time in a local buffer, so the pointer comparison below shows the
	// cache kept this very pointer.
	sprintf(name, "korCP%02x%02x", 8, 1);
	struct kmem_cache *cache = mmtest::make_cache(name, 44);
	ASSERT_NE(cache, nullptr);
	EXPECT_EQ(emu::cache_name(cache), name);
	EXPECT_EQ(emu::find_cache("korCP0801"), cache);
	EXPECT_EQ(emu::cache_object_size(cache), 44u);
	// The flags make_cache passes here give hardware-cache alignment, which puts both 44-byte
	// objects on 64-byte boundaries.
	EXPECT_EQ(emu::cache_flags(cache), SLAB_HWCACHE_ALIGN);

	void *a = kmem_cache_alloc(cache, GFP_NOIO);
	void *b = kmem_cache_alloc(cache, GFP_NOIO);
	ASSERT_TRUE(a && b);
	EXPECT_EQ((uintptr_t)a % 64, 0u);
	EXPECT_EQ((uintptr_t)b % 64, 0u);
	EXPECT_EQ(emu::cache_live_objects(cache), 2u);
	// Three records are held: the cache itself, then its two objects, the newest last; earlier
	// entries are dropped.
	auto held = emu::ledger_list("kernel");
	ASSERT_EQ(kernel_held(), 3u);
	held.erase(held.begin(), held.end() - 3);
	EXPECT_EQ(held[0].kind, emu::alloc_kind::cache);
	EXPECT_EQ(held[0].addr, cache);
	for (int i : {1, 2}) {
		EXPECT_EQ(held[i].kind, emu::alloc_kind::cache_object);
		EXPECT_EQ(held[i].size, 44u);
		EXPECT_EQ(held[i].cache, "korCP0801");
	}
	EXPECT_EQ(held[1].addr, a);

	kmem_cache_free(cache, a);
	EXPECT_EQ(emu::cache_live_objects(cache), 1u);
	kfree(b);  // the kernel finds an object's cache by itself
	EXPECT_EQ(emu::cache_live_objects(cache), 0u);
	kmem_cache_destroy(cache);
	EXPECT_EQ(emu::find_cache("korCP0801"), nullptr);
	EXPECT_EQ(kernel_held(), 0u);
}

TEST_F(ObjectCache, destroying_with_live_objects_is_reported_and_keeps_the_cache)
{
	struct kmem_cache *cache = mmtest::make_cache("korDC0801", 512);
	ASSERT_NE(cache, nullptr);
	void *obj = kmem_cache_alloc(cache, GFP_NOIO);
	ASSERT_NE(obj, nullptr);
	// A cache with a live object is reported and stays registered under its name; freeing the
	// object lets the second destroy succeed.
	kmem_cache_destroy(cache);
	EXPECT_EQ(mmtest::take_bugs(),
		  std::vector<std::string>{"kmem_cache_destroy korDC0801: Slab cache still has objects"});
	EXPECT_EQ(emu::find_cache("korDC0801"), cache);

	kmem_cache_free(cache, obj);
	kmem_cache_destroy(cache);
	EXPECT_EQ(emu::find_cache("korDC0801"), nullptr);
}

TEST_F(ObjectCache, two_live_caches_may_not_share_a_name)
{
	// Two separate arrays with equal text, so the duplicate is found by the name's contents, not
	// its pointer.
	char first[] = "korHT0801", second[] = "korHT0801";
	struct kmem_cache *cache = mmtest::make_cache(first, 64);
	ASSERT_NE(cache, nullptr);
	EXPECT_EQ(mmtest::make_cache(second, 64), nullptr);
	auto bugs = mmtest::take_bugs();
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_TRUE(mmtest::has(bugs[0], "duplicate cache korHT0801")) << bugs[0];

	kmem_cache_destroy(cache);
	// Once the first cache is destroyed, its name may be used again.
	struct kmem_cache *again = mmtest::make_cache(second, 64);
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(emu::cache_name(again), second);
	kmem_cache_destroy(again);
}

TEST_F(ObjectCache, misuse_is_reported)
{
	struct kmem_cache *one = mmtest::make_cache("one", 32);
	struct kmem_cache *two = mmtest::make_cache("two", 32);
	ASSERT_TRUE(one && two);
	const mmtest::misuse cases[] = {
		{"free to the wrong cache",
		 [&] {
			 void *o = kmem_cache_alloc(one, GFP_KERNEL);
			 kmem_cache_free(two, o);
			 // The right free follows, so the object does not stay held.
			 kmem_cache_free(one, o);
		 },
		 "cache object memory of cache one"},
		{"double free",
		 [&] {
			 void *o = kmem_cache_alloc(one, GFP_KERNEL);
			 kmem_cache_free(one, o);
			 kmem_cache_free(one, o);
		 },
		 "kmem_cache_free(one): double free"},
		{"free of kmalloc memory",
		 [&] {
			 void *p = kmalloc(32, GFP_KERNEL);
			 kmem_cache_free(one, p);
			 kfree(p);
		 },
		 "which is kmalloc memory"},
		{"alloc from a destroyed cache",
		 [&] {
			 struct kmem_cache *gone = mmtest::make_cache("gone", 16);
			 kmem_cache_destroy(gone);
			 // The stale handle is still recognised: the alloc is reported and returns null.
			 EXPECT_EQ(kmem_cache_alloc(gone, GFP_KERNEL), nullptr);
		 },
		 "from cache gone, which was destroyed"},
	};
	mmtest::expect_one_bug_each(cases);
	kmem_cache_destroy(one);
	kmem_cache_destroy(two);
	EXPECT_EQ(kernel_held(), 0u);
}

// What the constructor was last given, in the release's argument order.
struct ctor_call {
	void *obj;
	struct kmem_cache *cache;
	unsigned long flags;
};
// Overwritten by record_ctor on every construction and cleared before each allocation, so a record
// left from an earlier round cannot pass.
ctor_call last_ctor;

#if EMU_SLAB_CTOR_ARGS == 3
void record_ctor(void *obj, struct kmem_cache *cache, unsigned long flags)
#elif EMU_SLAB_CTOR_ARGS == 2
void record_ctor(struct kmem_cache *cache, void *obj)
#else
void record_ctor(void *obj)
#endif
{
#if EMU_SLAB_CTOR_ARGS == 1
	// A release whose constructor takes only the object records no cache and no flags.
	last_ctor = {obj, nullptr, 0};
#elif EMU_SLAB_CTOR_ARGS == 2
	last_ctor = {obj, cache, 0};
#else
	last_ctor = {obj, cache, flags};
#endif
	// The object is only 8 bytes, so this fill covers it whole; seeing it after the alloc shows
	// nothing repoisoned the object after construction.
	memset(obj, 0x77, 8);
}

TEST_F(ObjectCache, constructor_prepares_every_new_object_with_the_release_arguments)
{
	struct kmem_cache *cache = mmtest::make_cache("ctor_cache", 8, 0, 0, record_ctor);
	ASSERT_NE(cache, nullptr);
	for (int i = 0; i < 3; i++) {
		// Without this reset, the record from the previous round would satisfy the checks even if
		// no constructor ran.
		last_ctor = {};
		void *o = kmem_cache_alloc(cache, GFP_KERNEL);
		ASSERT_NE(o, nullptr);
		EXPECT_TRUE(all_bytes(o, 8, 0x77));
		EXPECT_EQ(last_ctor.obj, o);
#if EMU_SLAB_CTOR_ARGS >= 2
		EXPECT_EQ(last_ctor.cache, cache);
#endif
#if EMU_SLAB_CTOR_ARGS == 3
		// The constructing flag the releases with a flags argument pass.
		EXPECT_EQ(last_ctor.flags, 1ul);
#endif
		kmem_cache_free(cache, o);
	}
	kmem_cache_destroy(cache);
}

}  // namespace
