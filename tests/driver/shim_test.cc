// The driver's thin layer over module references and device registration.
#include "emu/loader.h"
#include "tests/driver/agent_fixture.h"
#include "tests/probe/probe.h"

#include "linux/errno.h"
#include "linux/module.h"

namespace {

class Shim : public AgentTest {};

TEST_F(Shim, module_reference_taken_and_given_back)
{
	// The module starts with no references; a successful get returns 0 and raises the count to 1.
	EXPECT_EQ(module_refcount(mod), 0u);
	EXPECT_EQ(probe_korModGet(), 0);
	EXPECT_EQ(module_refcount(mod), 1u);
	// While that reference is held, unloading is refused with -EBUSY.
	EXPECT_EQ(unload(), -EBUSY);
	probe_korModPut();
	EXPECT_EQ(module_refcount(mod), 0u);
}

TEST_F(Shim, no_reference_while_the_module_is_going)
{
	// With the module going, the get returns 1 and takes no reference.
	mod->state = MODULE_STATE_GOING;
	EXPECT_EQ(probe_korModGet(), 1);
	EXPECT_EQ(module_refcount(mod), 0u);
	mod->state = MODULE_STATE_LIVE;
}

TEST_F(Shim, registering_a_taken_major_fails_with_owner_set)
{
	int owner_set = 0;
	// Registering a taken major returns -EBUSY, yet the owner flag is still set.
	EXPECT_EQ(probe_korModRegister_taken(KOR_MAJOR, &owner_set), -EBUSY);
	EXPECT_TRUE(owner_set);
}

}  // namespace
