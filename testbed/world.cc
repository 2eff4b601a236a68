#include "testbed/world.h"

#include "emu/emu.h"
#include "emu/loader.h"
#include "linux/module.h"

namespace testbed {

std::string module_path() { return KORVEL_MODULE_PATH; }

void KernelTest::TearDown()
{
	auto bugs = emu::bugs();
	for (auto &b : bugs)
		ADD_FAILURE() << "kernel bug: " << b;
	emu::bugs_clear();
}

void DriverTest::SetUp()
{
	ASSERT_EQ(emu::insmod(module_path(), &mod), 0);
}

int DriverTest::unload()
{
	int ret = emu::rmmod(mod);
	if (ret == 0)
		mod = nullptr;
	return ret;
}

void DriverTest::TearDown()
{
	if (mod) {
		EXPECT_EQ(unload(), 0) << "the module could not be unloaded";
	}
	EXPECT_TRUE(emu::last_unload_leftovers().empty());
	KernelTest::TearDown();
}

}  // namespace testbed
