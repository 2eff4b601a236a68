// The host memory pool: low memory held in one host mapping, where a
// module's allocation stops short of the reserve the kernel's own keep, a
// class freed whole leaves its room to the others, and the process does
// not grow with what the kernel holds.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/world.h"

#include "emu/emu.h"
#include "emu/ledger.h"
#include "emu/loader.h"
#include "emu/machine.h"
#include "mm_util.h"
#include "linux/completion.h"
#include "linux/gfp.h"
#include "linux/module.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/vmalloc.h"

namespace {

using mmtest::has;

constexpr size_t kSpan = emu::kPoolSpanBytes;
constexpr size_t kPool = 2 << 20;
constexpr size_t kReserve = 8 * kSpan;

// The address space the process maps, as an address-space limit counts it.
size_t mapped_bytes()
{
	FILE *f = std::fopen("/proc/self/statm", "r");
	unsigned long pages = 0;
	if (f) {
		if (std::fscanf(f, "%lu", &pages) != 1)
			pages = 0;
		std::fclose(f);
	}
	return size_t(pages) * emu::kPageBytes;
}

// One kind of a module's memory: its allocation and free through the hog
// module, the alignment its blocks keep, and what each takes of the pool.
struct kind {
	const char *name;
	size_t align;
	size_t pool_bytes;
	std::function<void *()> take;
	std::function<void(void *)> give;
	std::function<void *(void *)> address;	// where its bytes are
};

class HostPool : public mmtest::MemoryTest, public testing::WithParamInterface<int> {
protected:
	void SetUp() override
	{
		MemoryTest::SetUp();
		emu::set_host_pool(kPool, kReserve);
		ASSERT_EQ(emu::insmod(TEST_MODULE_DIR "/hog.ko", &mod), 0);
		cache = mmtest::make_cache("pool_test_objects", 2000);
		ASSERT_NE(cache, nullptr);
	}
	void TearDown() override
	{
		kmem_cache_destroy(cache);
		EXPECT_EQ(emu::rmmod(mod), 0);
		emu::quarantine_flush();
		// Nothing of the test is left in the pool: the next test in this
		// process may make its own.
		EXPECT_TRUE(emu::host_pool_release());
		MemoryTest::TearDown();
	}
	template <typename Fn> Fn *hog(const char *name) { return reinterpret_cast<Fn *>(dlsym(mod->handle, name)); }

	std::vector<kind> kinds()
	{
		auto kmalloc_ = hog<void *(size_t)>("hog_kmalloc");
		auto kfree_ = hog<void(void *)>("hog_kfree");
		auto cache_alloc = hog<void *(void *)>("hog_cache_alloc");
		auto cache_free = hog<void(void *, void *)>("hog_cache_free");
		auto page = hog<void *()>("hog_page");
		auto free_page = hog<void(void *)>("hog_free_page");
		auto vmalloc_ = hog<void *(size_t)>("hog_vmalloc");
		auto vfree_ = hog<void(void *)>("hog_vfree");
		auto same = [](void *p) { return p; };
		struct kmem_cache *c = cache;
		return {
			{"kmalloc_of_512_bytes", 8, emu::pool_bytes_of_object(512, 8), [=] { return kmalloc_(512); },
			 kfree_, same},
			{"object_of_a_cache_line_aligned_cache", 64, emu::pool_bytes_of_object(2000, 64),
			 [=] { return cache_alloc(c); }, [=](void *p) { cache_free(c, p); }, same},
			{"low_page", emu::kPageBytes, emu::pool_bytes_of_block(emu::kPageBytes, emu::kPageBytes), page,
			 free_page, [](void *p) { return page_address(static_cast<struct page *>(p)); }},
			{"vmalloc_of_40000_bytes", emu::kPageBytes, emu::pool_bytes_of_block(40960, emu::kPageBytes),
			 [=] { return vmalloc_(40000); }, vfree_, same},
		};
	}

	// Takes blocks of k until the pool refuses one; each block's bytes are
	// written whole, so one that overlapped another would break a red zone.
	std::vector<void *> fill(const kind &k, size_t bytes)
	{
		std::vector<void *> held;
		for (size_t i = 0; i < 2 * kPool / k.pool_bytes + 16; i++) {
			void *p = k.take();
			if (!p)
				break;
			void *at = k.address(p);
			EXPECT_EQ(uintptr_t(at) % k.align, 0u) << k.name;
			std::memset(at, 0x3c, bytes);
			held.push_back(p);
		}
		return held;
	}
	void give_back(const kind &k, std::vector<void *> &held)
	{
		for (void *p : held)
			k.give(p);
		held.clear();
		emu::quarantine_flush();
	}

	struct module *mod = nullptr;
	struct kmem_cache *cache = nullptr;
};

const size_t kind_bytes[] = {512, 2000, emu::kPageBytes, 40000};

TEST_P(HostPool, refuses_a_module_at_its_reserve_and_serves_the_kernel_from_it)
{
	const kind k = kinds()[GetParam()];
	const size_t low_before = emu::memory_used().low;
	const size_t free_before = emu::host_pool_used().free;
	std::vector<void *> held = fill(k, kind_bytes[GetParam()]);
	const emu::host_pool_use at_refusal = emu::host_pool_used();

	ASSERT_LT(held.size(), 2 * kPool / k.pool_bytes + 16) << "the pool never refused";
	// The module took all but the reserve; the ledger's records of its
	// blocks may have taken a span of it, as the kernel's own may.
	EXPECT_GT(held.size() * k.pool_bytes, (kPool - kReserve) * 3 / 4);
	EXPECT_LE(at_refusal.free, kReserve);
	EXPECT_GE(at_refusal.free + 2 * kSpan, kReserve);
	EXPECT_EQ(emu::ledger_count("hog"), held.size());
	const std::string failure = GetParam() == 3 ? "vmalloc: allocation of 40000 bytes failed" : "page allocation failure";
	bool logged = false;
	for (auto &l : emu::klog_since(log_mark))
		logged = logged || has(l, failure);
	EXPECT_TRUE(logged) << failure;

	// The kernel's own allocation is served from the reserve.
	void *own = kmalloc(512, GFP_KERNEL);
	EXPECT_NE(own, nullptr);
	kfree(own);

	give_back(k, held);
	EXPECT_EQ(emu::memory_used().low, low_before) << "a refused block kept its charge";
	EXPECT_EQ(emu::host_pool_used().free, free_before) << "spans freed whole went back to the pool";
	EXPECT_TRUE(mmtest::take_bugs().empty());
}

TEST_P(HostPool, a_kind_freed_whole_leaves_its_room_to_the_next)
{
	const std::vector<kind> all = kinds();
	const kind &first = all[GetParam()], &next = all[(GetParam() + 1) % all.size()];
	std::vector<void *> held = fill(first, kind_bytes[GetParam()]);
	give_back(first, held);
	held = fill(next, kind_bytes[(GetParam() + 1) % all.size()]);
	EXPECT_GT(held.size() * next.pool_bytes, (kPool - kReserve) * 3 / 4)
		<< next.name << " after " << first.name << ": " << held.size() << " blocks";
	give_back(next, held);
	EXPECT_TRUE(mmtest::take_bugs().empty());
}

const char *const kind_names[] = {"kmalloc_of_512_bytes", "object_of_a_cache_line_aligned_cache", "low_page",
				  "vmalloc_of_40000_bytes"};

std::string kind_name(const testing::TestParamInfo<int> &i) { return kind_names[i.param]; }

INSTANTIATE_TEST_SUITE_P(Memory, HostPool, testing::Range(0, 4), kind_name);

class HostPoolSize : public mmtest::MemoryTest {
protected:
	struct module *load_hog(size_t pool, size_t reserve)
	{
		emu::set_host_pool(pool, reserve);
		struct module *mod = nullptr;
		EXPECT_EQ(emu::insmod(TEST_MODULE_DIR "/hog.ko", &mod), 0);
		return mod;
	}
	void unload_hog(struct module *mod)
	{
		EXPECT_EQ(emu::rmmod(mod), 0);
		emu::quarantine_flush();
		EXPECT_TRUE(emu::host_pool_release());
	}
};

// Fills every byte of a block with a mark of its owner, and checks it.
void mark(void *p, size_t len, unsigned char m) { std::memset(p, m, len); }
bool marked(const void *p, size_t len, unsigned char m)
{
	auto *b = static_cast<const unsigned char *>(p);
	for (size_t i = 0; i < len; i++)
		if (b[i] != m)
			return false;
	return true;
}

// Several tasks take and give back blocks of every size class and of
// runs at once, each keeping a few alive, so spans go from class to class
// and back to the pool while others cut theirs: no block may overlap
// another, or lose its alignment.
struct churn {
	void *(*kmalloc_)(size_t);
	void (*kfree_)(void *);
	void *(*vmalloc_)(size_t);
	void (*vfree_)(void *);
	unsigned char id;
	size_t bad = 0;
	struct completion done;
};

int churn_task(void *arg)
{
	auto *c = static_cast<churn *>(arg);
	struct block_held {
		void *p;
		size_t len;
		bool vm;
	} held[24] = {};
	const size_t sizes[] = {8, 24, 100, 500, 700, 3000, 5000, 12000, 40000, 100000, 200000};
	uint32_t x = 2654435761u * (c->id + 1u);
	for (int round = 0; round < 3000; round++) {
		x = x * 1664525u + 1013904223u;
		block_held &h = held[(x >> 8) % 24];
		if (h.p) {
			if (!marked(h.p, h.len, c->id))
				c->bad++;
			h.vm ? c->vfree_(h.p) : c->kfree_(h.p);
			h.p = nullptr;
		}
		h.len = sizes[(x >> 16) % (sizeof(sizes) / sizeof(sizes[0]))];
		h.vm = h.len > 16000;
		h.p = h.vm ? c->vmalloc_(h.len) : c->kmalloc_(h.len);
		if (!h.p || uintptr_t(h.p) % (h.vm ? emu::kPageBytes : 8)) {
			c->bad++;
			h.p = nullptr;
			continue;
		}
		mark(h.p, h.len, c->id);
	}
	for (block_held &h : held)
		if (h.p) {
			if (!marked(h.p, h.len, c->id))
				c->bad++;
			h.vm ? c->vfree_(h.p) : c->kfree_(h.p);
		}
	complete(&c->done);
	return 0;
}

TEST_F(HostPoolSize, tasks_taking_and_giving_back_at_once_never_share_a_byte)
{
	struct module *mod = load_hog(64 << 20, kReserve);
	const size_t free_before = emu::host_pool_used().free;
	churn tasks[4];
	for (int i = 0; i < 4; i++) {
		churn &c = tasks[i];
		c.kmalloc_ = reinterpret_cast<void *(*)(size_t)>(dlsym(mod->handle, "hog_kmalloc"));
		c.kfree_ = reinterpret_cast<void (*)(void *)>(dlsym(mod->handle, "hog_kfree"));
		c.vmalloc_ = reinterpret_cast<void *(*)(size_t)>(dlsym(mod->handle, "hog_vmalloc"));
		c.vfree_ = reinterpret_cast<void (*)(void *)>(dlsym(mod->handle, "hog_vfree"));
		c.id = static_cast<unsigned char>(0x21 + i);
		init_completion(&c.done);
		ASSERT_GT(kernel_thread(churn_task, &c, CLONE_KERNEL), 0);
	}
	for (churn &c : tasks) {
		wait_for_completion(&c.done);
		EXPECT_EQ(c.bad, 0u) << "task " << int(c.id) << ": blocks refused, misaligned or overwritten";
	}
	EXPECT_TRUE(emu::wait_kernel_threads_gone(testbed::kWaitMs));
	emu::quarantine_flush();
	EXPECT_EQ(emu::host_pool_used().free, free_before) << "spans freed whole went back to the pool";
	EXPECT_TRUE(mmtest::take_bugs().empty());
	unload_hog(mod);
}

// A pool larger than the chunks it is mapped in: a run never reaches
// past a chunk's end. Runs of just over half a chunk fit once in the
// first chunk of 1024 spans and once in a second of 600; joined across
// the chunks' ends, once every span was given back, the rest of the
// first and the second would hold two.
TEST_F(HostPoolSize, runs_stay_within_the_chunks_the_pool_is_mapped_in)
{
	constexpr size_t chunk = 64 << 20, second = 600;
	struct module *mod = load_hog(chunk + second * kSpan, 0);
	auto vmalloc_ = reinterpret_cast<void *(*)(size_t)>(dlsym(mod->handle, "hog_vmalloc"));
	auto vfree_ = reinterpret_cast<void (*)(void *)>(dlsym(mod->handle, "hog_vfree"));
	// Spans taken one by one and given back meet at the chunks' ends.
	std::vector<void *> held;
	for (void *p; held.size() < 2 * (chunk / kSpan + second) && (p = vmalloc_(kSpan / 2));)
		held.push_back(p);
	for (void *p : held)
		vfree_(p);
	held.clear();
	emu::quarantine_flush();
	constexpr size_t len = chunk / 2 + kSpan;
	for (void *p; held.size() < 4 && (p = vmalloc_(len));)
		held.push_back(p);
	EXPECT_EQ(held.size(), 2u);
	for (size_t i = 0; i < held.size(); i++)
		mark(held[i], len, static_cast<unsigned char>(i + 1));
	for (size_t i = 0; i < held.size(); i++) {
		EXPECT_TRUE(marked(held[i], len, static_cast<unsigned char>(i + 1))) << "run " << i << " was overwritten";
		vfree_(held[i]);
	}
	unload_hog(mod);
}

// The kernel's blocks and its records of them come from the pool mapped
// when it was made, so the process maps no more as they grow.
TEST_F(HostPoolSize, the_process_maps_no_more_as_the_kernel_holds_more)
{
	constexpr size_t pool = 32 << 20;
	struct module *mod = load_hog(pool, kReserve);
	auto kmalloc_ = reinterpret_cast<void *(*)(size_t)>(dlsym(mod->handle, "hog_kmalloc"));
	auto kfree_ = reinterpret_cast<void (*)(void *)>(dlsym(mod->handle, "hog_kfree"));
	const size_t before = mapped_bytes();
	std::vector<void *> held;
	// Blocks of 512 bytes with a ledger record each: 16 MiB of them would
	// map a few MiB of records alone outside the pool.
	for (size_t taken = 0; taken < pool / 2; taken += 512) {
		void *p = kmalloc_(512);
		ASSERT_NE(p, nullptr);
		std::memset(p, 1, 512);
		held.push_back(p);
	}
	const size_t grown = mapped_bytes() - before;
	EXPECT_LT(grown, held.size() * sizeof(void *) + (1 << 20)) << "the process mapped " << grown << " bytes more";
	for (void *p : held)
		kfree_(p);
	unload_hog(mod);
}

}  // namespace
