// Red zones around kmalloc blocks and cache objects: a write just before or
// just past an object is reported when it is freed, or, while it lives,
// when the quarantine is flushed (each test's end, each module unload).
// The AddressSanitizer build keeps no red zones of its own: its own stop
// the write itself.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "testbed/world.h"

#include "emu/ledger.h"
#include "emu/loader.h"
#include "mm_util.h"
#include "linux/mm.h"
#include "linux/slab.h"

namespace {

using mmtest::kAsan;

int constructed;
#if EMU_SLAB_CTOR_ARGS == 3
void count_ctor(void *, struct kmem_cache *, unsigned long) { constructed++; }
#elif EMU_SLAB_CTOR_ARGS == 2
void count_ctor(struct kmem_cache *, void *) { constructed++; }
#else
void count_ctor(void *) { constructed++; }
#endif

// An object kind: how one is made and freed, and what reports call it.
struct object_kind {
	const char *what;
	size_t size;
	size_t align;		// the alignment each object must have
	const char *named;
	const char *cache;	// the cache's name, or none for kmalloc
	size_t cache_align = 0;
	bool ctor = false;
};

const object_kind kinds[] = {
	{"kmalloc_13", 13, 8, "kmalloc(13)", nullptr},
	{"kmalloc_64", 64, 8, "kmalloc(64)", nullptr},
	{"kmalloc_page", PAGE_SIZE, 8, "kmalloc(4096)", nullptr},
	{"kmalloc_5000", 5000, 8, "kmalloc(5000)", nullptr},
	{"cache_default", 20, 8, "object of cache rz_plain", "rz_plain"},
	{"cache_aligned_128", 40, 128, "object of cache rz_aligned", "rz_aligned", 128},
	{"cache_with_ctor", 24, 8, "object of cache rz_ctor", "rz_ctor", 0, true},
	{"cache_of_pages", PAGE_SIZE, 8, "object of cache rz_pages", "rz_pages"},
};

class RedZone : public mmtest::MemoryTest, public testing::WithParamInterface<int> {
protected:
	void SetUp() override
	{
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		MemoryTest::SetUp();
		k = &kinds[GetParam()];
		if (k->cache)
			cache = mmtest::make_cache(k->cache, k->size, 0, k->cache_align, k->ctor ? count_ctor : nullptr);
	}
	void TearDown() override
	{
		if (cache)
			kmem_cache_destroy(cache);
		MemoryTest::TearDown();
	}
	unsigned char *make()
	{
		void *p = cache ? kmem_cache_alloc(cache, GFP_KERNEL) : kmalloc(k->size, GFP_KERNEL);
		return static_cast<unsigned char *>(p);
	}
	void drop(unsigned char *p)
	{
		if (cache)
			kmem_cache_free(cache, p);
		else
			kfree(p);
	}
	const object_kind *k = nullptr;
	struct kmem_cache *cache = nullptr;
};

// The driver's objects keep the alignment they ask for, red zones or not,
// and a use within bounds is never reported.
TEST_P(RedZone, objects_keep_their_alignment_and_bounds)
{
	constructed = 0;
	for (int i = 0; i < 8; i++) {
		unsigned char *p = make();
		ASSERT_NE(p, nullptr);
		EXPECT_EQ((uintptr_t)p % k->align, 0u) << (void *)p;
		memset(p, 0x42, k->size);
		drop(p);
	}
	if (k->ctor) {
		EXPECT_EQ(constructed, 8);
	}
	emu::quarantine_flush();
	EXPECT_TRUE(emu::bugs().empty()) << emu::bugs()[0];
}

struct overrun {
	const char *side;
	ptrdiff_t offset;	// from the object's start; size means its first byte past
	bool past_end;
};
const overrun overruns[] = {{"before", -1, false}, {"past", 0, true}, {"past_by_7", 7, true}};

// A write one byte before or past the object: the ASan build stops at the
// write; the others report it at the free, naming the byte written.
TEST_P(RedZone, write_outside_the_object_is_reported_at_its_free)
{
	for (auto &o : overruns) {
		SCOPED_TRACE(o.side);
		unsigned char *p = make();
		ASSERT_NE(p, nullptr);
		ptrdiff_t at = o.past_end ? (ptrdiff_t)k->size + o.offset : o.offset;
		if (kAsan) {
			EXPECT_DEATH(p[at] = 0x17, "heap-buffer-overflow");
			drop(p);
			continue;
		}
		p[at] = 0x17;
		drop(p);
		auto bugs = mmtest::take_bugs();
		ASSERT_EQ(bugs.size(), 1u);
		EXPECT_TRUE(mmtest::has(bugs[0], std::string("red zone overwritten: ") + k->named)) << bugs[0];
		std::string where = "written at offset " + std::to_string(at) +
				    (o.past_end ? ", past its end" : ", before its start");
		EXPECT_TRUE(mmtest::has(bugs[0], where)) << bugs[0];
	}
}

// An object overrun and still live shows when the quarantine is flushed,
// once: its zones are mended, so its free reports nothing more.
TEST_P(RedZone, overrun_of_a_live_object_is_reported_when_the_quarantine_is_flushed)
{
	if (kAsan)
		GTEST_SKIP() << "the write itself stops this build";
	unsigned char *p = make();
	ASSERT_NE(p, nullptr);
	p[k->size] = 0;
	emu::quarantine_flush();
	auto bugs = mmtest::take_bugs();
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_TRUE(mmtest::has(bugs[0], std::string("red zone overwritten: ") + k->named)) << bugs[0];
	EXPECT_TRUE(mmtest::has(bugs[0], "past its end")) << bugs[0];
	drop(p);
	emu::quarantine_flush();
	EXPECT_TRUE(emu::bugs().empty()) << emu::bugs()[0];
}

std::string kind_name(const testing::TestParamInfo<int> &info) { return kinds[info.param].what; }

INSTANTIATE_TEST_SUITE_P(Memory, RedZone, testing::Range(0, (int)(sizeof(kinds) / sizeof(kinds[0]))), kind_name);

class RedZoneUnload : public mmtest::MemoryTest {};

// An overrun of an object still live shows at the next module unload at
// the latest.
TEST_F(RedZoneUnload, overrun_is_reported_at_module_unload)
{
	if (kAsan)
		GTEST_SKIP() << "the write itself stops this build";
	struct module *mod = nullptr;
	ASSERT_EQ(emu::insmod(std::string(TEST_MODULE_DIR) + "/simple.ko", &mod), 0);
	auto *p = static_cast<unsigned char *>(kmalloc(30, GFP_KERNEL));
	ASSERT_NE(p, nullptr);
	p[-1] = 0;
	ASSERT_EQ(emu::rmmod(mod), 0);
	auto bugs = mmtest::take_bugs();
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_TRUE(mmtest::has(bugs[0], "red zone overwritten: kmalloc(30)")) << bugs[0];
	EXPECT_TRUE(mmtest::has(bugs[0], "offset -1, before its start")) << bugs[0];
	kfree(p);
	EXPECT_TRUE(emu::bugs().empty());
}

}  // namespace
