// Bit operations on a block map that holds no pages: never built, its
// construction failed, or released. Its users gate may never have been
// set up (zero-filled memory, a locked spinlock on i386 before 2.6.25), so
// the operations must answer without taking it.
#include <functional>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "emu/fault.h"
#include "tests/driver/agent_fixture.h"
#include "tests/probe/probe.h"

namespace {

class MapGate : public AgentTest {
protected:
	void TearDown() override
	{
		for (void *bm : maps)
			probe_map_free(bm);
		AgentTest::TearDown();
	}
	void *new_map()
	{
		maps.push_back(probe_map_alloc());
		return maps.back();
	}
	std::vector<void *> maps;
};

// Builds a map of three pages with the given fault in force: 5 expected.
void build_failing(void *bm, emu::fault_rule rule)
{
	emu::fault_inject(rule);
	uint32_t pages = 0;
	EXPECT_EQ(probe_newBlockMap(bm, 2 * 32768 + 1, 0, 1, &pages), 5);
	emu::fault_clear();
}

TEST_F(MapGate, map_without_pages_answers_out_of_range_without_its_gate)
{
	struct Case {
		const char *what;
		std::function<void(void *)> make;
	};
	const Case cases[] = {
		{"never built", [](void *) {}},
		{"page array not allocated", [](void *bm) { build_failing(bm, {emu::fault_class::vmalloc, 1}); }},
		{"second page not allocated", [](void *bm) { build_failing(bm, {emu::fault_class::pages, 2}); }},
		// The rebuild clears the record, gate included, before it fails.
		{"built, then rebuilt and failed",
		 [](void *bm) {
			 uint32_t pages = 0;
			 ASSERT_EQ(probe_newBlockMap(bm, 100, 0, 1, &pages), 0);
			 build_failing(bm, {emu::fault_class::pages, 1});
		 }},
		{"built, then released",
		 [](void *bm) {
			 uint32_t pages = 0, freed = 0;
			 ASSERT_EQ(probe_newBlockMap(bm, 100, 0, 1, &pages), 0);
			 probe_closeBlockMap(bm, &freed);
		 }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		void *bm = new_map();
		c.make(bm);
		ASSERT_FALSE(probe_map_has_pages(bm));
		EXPECT_EQ(probe_setBlock(bm, 0), 0);
		EXPECT_EQ(probe_setBlock(bm, 7), 7);
		EXPECT_EQ(probe_unSetBlock(bm, 0), 1);
		EXPECT_EQ(probe_blockInMap(bm, 0), 0);
		EXPECT_EQ(emu::bugs(), std::vector<std::string>{});
		emu::bugs_clear();
	}
}

}  // namespace
