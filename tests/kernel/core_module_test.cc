// The module loader: a module is opened fresh at every load, a failing
// init leaves nothing, references hold off unload, and what a module
// leaves running at unload is reported.
#include <dlfcn.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/emu.h"
#include "emu/loader.h"
#include "testbed/world.h"

#include "core_util.h"

#include "linux/completion.h"
#include "linux/errno.h"
#include "linux/module.h"
#include "linux/sched.h"

using core_test::await;
using core_test::task_named;

namespace {

const std::string simple_path = std::string(TEST_MODULE_DIR) + "/simple.ko";
const std::string failing_path = std::string(TEST_MODULE_DIR) + "/failing.ko";

class CoreModule : public testbed::KernelTest {
protected:
	template <typename Fn> Fn *symbol(struct module *mod, const char *name)
	{
		return reinterpret_cast<Fn *>(dlsym(mod->handle, name));
	}
};

TEST_F(CoreModule, every_load_starts_from_the_modules_initial_values)
{
	for (int load = 0; load < 3; load++) {
		struct module *mod = nullptr;
		size_t mark = emu::klog_mark();
		ASSERT_EQ(emu::insmod(simple_path, &mod), 0);
		EXPECT_EQ(emu::find_module("simple"), mod);
		EXPECT_EQ(mod->state, MODULE_STATE_LIVE);
		auto counter = symbol<int()>(mod, "simple_counter");
		ASSERT_NE(counter, nullptr);
		EXPECT_EQ(counter(), 42) << "load " << load;
		EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>{"<6>simple: loaded, counter 42"});
		EXPECT_NE(task_named("ksimpled"), nullptr) << "the module's worker is not running";
		EXPECT_EQ(emu::module_at(reinterpret_cast<unsigned long>(counter)), mod);
		ASSERT_EQ(emu::rmmod(mod), 0);
		EXPECT_EQ(emu::find_module("simple"), nullptr);
		EXPECT_TRUE(emu::last_unload_leftovers().empty());
		// The worker ended with complete_and_exit; its waiter was the exit.
		EXPECT_TRUE(emu::wait_kernel_threads_gone(testbed::kWaitMs));
	}
}

TEST_F(CoreModule, a_loaded_module_is_not_loaded_twice)
{
	struct module *mod = nullptr, *again = nullptr;
	ASSERT_EQ(emu::insmod(simple_path, &mod), 0);
	EXPECT_EQ(emu::insmod(simple_path, &again), -EEXIST);
	EXPECT_EQ(again, nullptr);
	ASSERT_EQ(emu::rmmod(mod), 0);
	EXPECT_EQ(emu::rmmod(mod), -ENOENT) << "an unloaded module was unloaded again";
}

TEST_F(CoreModule, failing_init_leaves_no_module)
{
	size_t mark = emu::klog_mark();
	struct module *mod = nullptr;
	EXPECT_EQ(emu::insmod(failing_path, &mod), -ENODEV);
	EXPECT_EQ(mod, nullptr);
	EXPECT_EQ(emu::find_module("failing"), nullptr);
	EXPECT_TRUE(emu::last_unload_leftovers().empty());
	EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>{"<3>failing: init refuses"}) << "the exit entry ran";
	// The failed load does not stand in the way of the next one.
	EXPECT_EQ(emu::insmod(failing_path, &mod), -ENODEV);
}

TEST_F(CoreModule, missing_file_is_refused)
{
	struct module *mod = nullptr;
	EXPECT_EQ(emu::insmod(std::string(TEST_MODULE_DIR) + "/absent.ko", &mod), -ENOENT);
	EXPECT_EQ(mod, nullptr);
}

TEST_F(CoreModule, rmmod_is_refused_while_a_reference_is_held)
{
	struct module *mod = nullptr;
	ASSERT_EQ(emu::insmod(simple_path, &mod), 0);
	size_t mark = emu::klog_mark();
	ASSERT_EQ(try_module_get(mod), 1);
	ASSERT_EQ(try_module_get(mod), 1);
	EXPECT_EQ(module_refcount(mod), 2u);
	EXPECT_EQ(emu::rmmod(mod), -EBUSY);
	module_put(mod);
	EXPECT_EQ(emu::rmmod(mod), -EBUSY);
	EXPECT_EQ(emu::find_module("simple"), mod);
	EXPECT_EQ(mod->state, MODULE_STATE_LIVE);
	EXPECT_TRUE(emu::klog_since(mark).empty()) << "the exit entry ran on a refused unload";
	module_put(mod);
	EXPECT_EQ(module_refcount(mod), 0u);
	ASSERT_EQ(emu::rmmod(mod), 0);
	// While the exit entry ran, the module was going: no reference.
	EXPECT_TRUE(emu::klog_contains("<6>simple: unloading, try_module_get gives 0"));
}

TEST_F(CoreModule, thread_still_in_module_code_at_unload_is_reported)
{
	struct module *mod = nullptr;
	ASSERT_EQ(emu::insmod(simple_path, &mod), 0);
	static DECLARE_COMPLETION(release);
	auto start_waiter = symbol<int(struct completion *)>(mod, "simple_start_waiter");
	ASSERT_NE(start_waiter, nullptr);
	ASSERT_GT(start_waiter(&release), 0);
	await([] { return task_named("ksimplew") != nullptr; }, "the module's waiter thread");
	ASSERT_EQ(emu::rmmod(mod), 0);
	auto left = emu::last_unload_leftovers();
	ASSERT_EQ(left, std::vector<std::string>{"a kernel thread still runs module code"});
	auto bugs = emu::bugs();
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_EQ(bugs[0], "module simple left behind: a kernel thread still runs module code");
	// The thread can still finish: the code it runs was not unmapped. That
	// old code cannot pass for a fresh load.
	struct module *again = nullptr;
	EXPECT_EQ(emu::insmod(simple_path, &again), -EBUSY);
	complete(&release);
	EXPECT_TRUE(emu::wait_kernel_threads_gone(testbed::kWaitMs));
	emu::bugs_clear();
}

// An exit path that lets its thread return after complete() runs the
// thread's last instructions in a module that is going away.
TEST_F(CoreModule, thread_returning_while_its_module_unloads_is_reported)
{
	for (int returns : {0, 1}) {
		SCOPED_TRACE(returns ? "complete and return" : "complete_and_exit");
		struct module *mod = nullptr;
		ASSERT_EQ(emu::insmod(simple_path, &mod), 0);
		auto set_returns = symbol<void(int)>(mod, "simple_worker_returns");
		ASSERT_NE(set_returns, nullptr);
		set_returns(returns);
		ASSERT_EQ(emu::rmmod(mod), 0);
		EXPECT_TRUE(emu::wait_kernel_threads_gone(testbed::kWaitMs));
		auto bugs = emu::bugs();
		bool reported = false;
		for (auto &b : bugs)
			reported |= b.find("kernel thread ksimpled of module simple returned from its entry while the module "
					   "was unloading") != std::string::npos;
		EXPECT_EQ(reported, returns == 1);
		if (!returns) {
			EXPECT_TRUE(bugs.empty());
		}
		emu::bugs_clear();
	}
}

// The driver fixture loads the driver before each test and unloads it
// after, leaving nothing behind.
class CoreDriverFixture : public testbed::DriverTest {};

TEST_F(CoreDriverFixture, driver_is_loaded_for_the_test)
{
	ASSERT_NE(mod, nullptr);
	EXPECT_EQ(emu::find_module("korvel"), mod);
	EXPECT_EQ(mod->state, MODULE_STATE_LIVE);
}

TEST_F(CoreDriverFixture, unload_in_the_test_leaves_teardown_nothing_to_do)
{
	EXPECT_EQ(unload(), 0);
	EXPECT_EQ(mod, nullptr);
	EXPECT_EQ(emu::find_module("korvel"), nullptr);
}

}  // namespace
