// The test world every driver test starts from: a freshly loaded korvel
// module, checked at the end for bugs the kernel caught and for anything
// the module left behind at unload.
#ifndef TESTBED_WORLD_H
#define TESTBED_WORLD_H
#include <string>

#include <gtest/gtest.h>

#include "testbed/wait.h"

struct module;

namespace testbed {

// The path of the driver module the build made.
std::string module_path();

// A test of the kernel: fails at the end when the kernel reported a bug
// (memory written after its free included: the quarantine is flushed) or a
// kernel thread outlived the test. A test that provokes a bug on purpose
// checks emu::bugs() and clears them.
class KernelTest : public testing::Test {
protected:
	void TearDown() override;
};

// A test of the driver: the module is loaded before and unloaded after;
// the unload must succeed and leave nothing behind.
class DriverTest : public KernelTest {
protected:
	void SetUp() override;
	void TearDown() override;
	// Unloads the module now (a test of the unload itself); TearDown then
	// has nothing to unload.
	int unload();
	struct module *mod = nullptr;
};

}  // namespace testbed
#endif
