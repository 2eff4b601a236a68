// Test program entry: every test gets a seeded world, fails when the
// kernel reported a bug, and shows the kernel log when it fails.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "emu/emu.h"

namespace {

class KernelWatch : public testing::EmptyTestEventListener {
	void OnTestStart(const testing::TestInfo &) override
	{
		const char *s = std::getenv("KORVEL_SEED");
		emu::seed(s ? std::strtoull(s, nullptr, 0) : 20261212);
		// A test sees only its own log, also when every test runs in one
		// process: an earlier test's lines would pass for its own.
		emu::klog_clear();
		// Nor an earlier test's lock classes and orders.
		emu::lockdep_reset();
	}
	void OnTestEnd(const testing::TestInfo &info) override
	{
		if (!info.result()->Failed())
			return;
		std::fprintf(stderr, "seed: KORVEL_SEED=%llu", (unsigned long long)emu::seed_value());
		if (emu::preempt_per_mille())
			std::fprintf(stderr, " KORVEL_PREEMPT=%u", emu::preempt_per_mille());
		std::fprintf(stderr, "\n--- kernel log ---\n");
		for (auto &line : emu::klog())
			std::fprintf(stderr, "%s\n", line.c_str());
		std::fprintf(stderr, "--- end of kernel log ---\n");
	}
};

}  // namespace

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	testing::UnitTest::GetInstance()->listeners().Append(new KernelWatch);
	return RUN_ALL_TESTS();
}
