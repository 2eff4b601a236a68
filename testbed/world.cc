#include "testbed/world.h"

#include "testbed/lock_order.h"

#include "emu/emu.h"
#include "emu/ledger.h"
#include "emu/loader.h"
#include "linux/module.h"

namespace testbed {

std::string module_path() { return KORVEL_MODULE_PATH; }

void KernelTest::TearDown()
{
	// A kernel thread left running would outlive the world it uses.
	if (!emu::wait_kernel_threads_gone(testbed::kWaitMs))
		ADD_FAILURE() << "kernel threads still running at the end of the test";
	// Memory written after its free shows when it leaves the quarantine.
	emu::quarantine_flush();
	for (auto &b : emu::bugs())
		ADD_FAILURE() << "kernel bug: " << b;
	emu::bugs_clear();
}

void DriverTest::SetUp()
{
	// Writers wait for korvel's copy-on-write worker: it must not wait
	// for writes itself.
	emu::writeback_task_name("vazevara");
	ASSERT_EQ(emu::insmod(module_path(), &mod), 0);
}

int DriverTest::unload()
{
	// Before the unload, while the validator still knows the driver's classes.
	for (auto &line : undocumented_driver_lock_orders(emu::lock_orders()))
		ADD_FAILURE() << line;
	int ret = emu::rmmod(mod);
	if (ret == 0)
		mod = nullptr;
	return ret;
}

void DriverTest::TearDown()
{
	if (mod) {
		EXPECT_EQ(unload(), 0) << "the module could not be unloaded";
		for (auto &l : emu::last_unload_leftovers())
			ADD_FAILURE() << "left behind at unload: " << l;
	}
	KernelTest::TearDown();
}

}  // namespace testbed
