// The kernel log, the bugs the kernel reports, the test fixture that fails
// on them, the kernel's time and its seeded random bytes.
#include <atomic>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "emu/emu.h"
#include "testbed/world.h"

#include "linux/kernel.h"
#include "linux/random.h"
#include "linux/sched.h"
#include "linux/time.h"

namespace {

class CoreLog : public testbed::KernelTest {};

TEST_F(CoreLog, printk_builds_a_line_across_calls_and_keeps_its_level)
{
	size_t mark = emu::klog_mark();
	printk(KERN_INFO "snapshot of ");
	printk("%s %d", "disk", 3);
	EXPECT_TRUE(emu::klog_since(mark).empty()) << "a line was logged before its end";
	printk(" done\n" KERN_ERR "second line\n" KERN_WARNING "third");
	printk("\n");
	std::vector<std::string> want = {"<6>snapshot of disk 3 done", "<3>second line", "<4>third"};
	EXPECT_EQ(emu::klog_since(mark), want);
	EXPECT_TRUE(emu::klog_contains("<3>second line"));
	EXPECT_EQ(emu::klog_count("<4>third"), 1u);
}

// printk formats as the kernel does: pointers as all their hex digits
// without "0x", a null string as "<NULL>", and a line without its own
// level marker at the default level 4.
// A null string the compiler cannot see through.
const char *volatile null_name = nullptr;

TEST_F(CoreLog, printk_formats_as_the_kernel_does)
{
	const std::string zeros(2 * sizeof(void *) - 4, '0');
	const struct {
		const char *what;
		std::function<void()> print;
		std::vector<std::string> lines;
	} cases[] = {
		{"pointer", [] { printk(KERN_ERR "at %p\n", (void *)0x12ab); }, {"<3>at " + zeros + "12ab"}},
		{"null pointer", [] { printk(KERN_ERR "%p|\n", (void *)nullptr); }, {"<3>" + zeros + "0000|"}},
		{"pointer of a given width", [] { printk(KERN_ERR "[%6p]\n", (void *)0x1f); }, {"<3>[    1f]"}},
		{"null string", [] { printk(KERN_ERR "name=%s\n", null_name); }, {"<3>name=<NULL>"}},
		{"null string padded", [] { printk(KERN_ERR "[%-8s]\n", null_name); }, {"<3>[<NULL>  ]"}},
		{"no level marker", [] { printk("plain %d\n", 5); }, {"<4>plain 5"}},
		{"every line of a call gets its level",
		 [] { printk("first\n" KERN_INFO "second\nthird\n"); },
		 {"<4>first", "<6>second", "<4>third"}},
		{"not a level marker", [] { printk("<9>odd\n"); }, {"<4><9>odd"}},
		{"empty line", [] { printk("\n"); }, {"<4>"}},
		{"the rest as the C library",
		 [] {
			 printk(KERN_DEBUG "%d %u %lx %llu %c %5.2s %% %-3d| %*d\n", -3, 7u, 0xbeefUL, 1ULL << 40, 'k',
				"abc", 9, 4, 12);
		 },
		 {"<7>-3 7 beef 1099511627776 k    ab % 9  |   12"}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		size_t mark = emu::klog_mark();
		c.print();
		EXPECT_EQ(emu::klog_since(mark), c.lines);
	}
}

// Lines of tasks that print at once are never cut into each other.
TEST_F(CoreLog, whole_lines_from_many_tasks_stay_whole)
{
	size_t mark = emu::klog_mark();
	std::vector<struct task_struct *> tasks;
	for (int i = 0; i < 4; i++)
		tasks.push_back(emu::task_start("printer", [i] {
			for (int n = 0; n < 500; n++)
				printk(KERN_INFO "task %d line %d\n", i, n);
		}));
	for (auto *t : tasks)
		emu::task_join(t);
	auto lines = emu::klog_since(mark);
	EXPECT_EQ(lines.size(), 2000u);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(emu::klog_count("<6>task " + std::to_string(i) + " line 499"), 1u);
}

TEST_F(CoreLog, reported_bug_is_logged_and_remembered)
{
	emu::report_bug("bad %s %d", "thing", 7);
	EXPECT_TRUE(emu::klog_contains("<3>BUG: bad thing 7"));
	EXPECT_EQ(emu::bugs(), std::vector<std::string>{"bad thing 7"});
	emu::bugs_clear();
	EXPECT_TRUE(emu::bugs().empty());
}

// The fixture every kernel test derives from turns a reported bug into
// the test's failure.
class FixtureProbe : public testbed::KernelTest {
public:
	void TestBody() override {}
	void end() { TearDown(); }
};

TEST(CoreFixture, kernel_test_fails_when_a_bug_was_reported)
{
	static FixtureProbe probe;
	emu::report_bug("provoked for the fixture");
	EXPECT_NONFATAL_FAILURE(probe.end(), "kernel bug: provoked for the fixture");
	EXPECT_TRUE(emu::bugs().empty());
	// and a clean kernel passes
	probe.end();
}

// BUG() cannot go on: the program stops with the kernel log on its
// standard error, the failed check named in it.
TEST(CoreLogDeathTest, bug_on_stops_with_the_kernel_log)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			printk(KERN_INFO "before the bug\n");
			BUG_ON(sizeof(long) > 1);
		},
		"<6>before the bug\n<3>BUG: kernel BUG at .*core_log_test.cc:[0-9]+: sizeof\\(long\\) > 1");
}

TEST_F(CoreLog, current_kernel_time_is_the_wall_clock_and_never_goes_back)
{
	struct timespec first = current_kernel_time();
	long host_now = static_cast<long>(std::time(nullptr));
	EXPECT_LE(std::labs(first.tv_sec - host_now), 2L);
	struct timespec prev = first;
	for (int i = 0; i < 10000; i++) {
		struct timespec now = current_kernel_time();
		ASSERT_GE(now.tv_nsec, 0);
		ASSERT_LT(now.tv_nsec, 1000000000L);
		ASSERT_TRUE(now.tv_sec > prev.tv_sec || (now.tv_sec == prev.tv_sec && now.tv_nsec >= prev.tv_nsec));
		prev = now;
	}
	EXPECT_TRUE(prev.tv_sec > first.tv_sec || prev.tv_nsec > first.tv_nsec) << "the clock stood still";
}

std::vector<unsigned char> random_bytes(uint64_t seed, int n)
{
	emu::seed(seed);
	std::vector<unsigned char> out(n);
	get_random_bytes(out.data(), n);
	return out;
}

TEST_F(CoreLog, random_bytes_repeat_for_a_seed)
{
	auto a = random_bytes(42, 64);
	auto b = random_bytes(42, 64);
	auto c = random_bytes(43, 64);
	EXPECT_EQ(a, b);
	EXPECT_NE(a, c);
	EXPECT_EQ(emu::seed_value(), 43u);
	int distinct = 0;
	for (size_t i = 1; i < a.size(); i++)
		distinct += a[i] != a[0];
	EXPECT_GT(distinct, 32);
	emu::seed(42);
	std::vector<unsigned char> split(64);
	get_random_bytes(split.data(), 10);
	get_random_bytes(split.data() + 10, 54);
	EXPECT_EQ(split, a) << "the stream depends on how it is cut";
}

}  // namespace
