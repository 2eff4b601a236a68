// The driver's lock classes live as long as the loaded module: an unload
// forgets them with their orders, so the next load's code and data, which
// may sit at the same addresses, start from none.
#include <string>
#include <utility>
#include <vector>

#include "emu/emu.h"
#include "emu/loader.h"
#include "emu/process.h"
#include "tests/driver/agent_fixture.h"

namespace {

class DriverLockClasses : public AgentTest {};

size_t driver_orders()
{
	size_t n = 0;
	for (auto &[first, then] : emu::lock_orders())
		n += first.find("korlib.cpp") != std::string::npos || first.find("[korvel.ko]") != std::string::npos ||
		     then.find("korlib.cpp") != std::string::npos || then.find("[korvel.ko]") != std::string::npos;
	return n;
}

TEST_F(DriverLockClasses, unload_forgets_the_drivers_classes_and_orders)
{
	// A handle's close takes bSem, writers and activeSessionUsers nested.
	as_agent([&] {
		int fd = open_korvel();
		ASSERT_GE(fd, 0);
		EXPECT_EQ(emu::sys_close(fd), 0);
	});
	EXPECT_GT(driver_orders(), 0u);
	ASSERT_EQ(unload(), 0);
	EXPECT_EQ(driver_orders(), 0u);
	// Loaded again, the same orders are met afresh and checked again.
	ASSERT_EQ(emu::insmod(testbed::module_path(), &mod), 0);
	as_agent([&] {
		int fd = open_korvel();
		ASSERT_GE(fd, 0);
		EXPECT_EQ(emu::sys_close(fd), 0);
	});
	EXPECT_GT(driver_orders(), 0u);
}

}  // namespace
