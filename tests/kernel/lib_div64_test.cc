// do_div: the 64-by-32 division a module uses in place of the C operator.
#include <gtest/gtest.h>

#include "asm/div64.h"

namespace {

struct div_case {
	u64 dividend;
	u32 divisor;
	u64 quotient;
	u32 remainder;
};

TEST(Div64, do_div_leaves_quotient_in_place_and_yields_remainder)
{
	const div_case cases[] = {
		{0, 7, 0, 0},
		{41, 7, 5, 6},
		{0xFFFFFFFFULL, 0xFFFFFFFFu, 1, 0},
		// The high word is set: the helper divides.
		{1ULL << 32, 3, 1431655765ULL, 1},
		{(2ULL << 40) + 5, 4096, 1ULL << 29, 5},
		{0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFu, 0x100000001ULL, 0},
		{0xFFFFFFFFFFFFFFFFULL, 1, 0xFFFFFFFFFFFFFFFFULL, 0},
		{0x123456789ABCDEFULL, 1000000007u, 0x123456789ABCDEFULL / 1000000007u,
		 (u32)(0x123456789ABCDEFULL % 1000000007u)},
	};
	for (const auto &c : cases) {
		u64 n = c.dividend;
		u32 rem = do_div(n, c.divisor);
		EXPECT_EQ(n, c.quotient) << c.dividend << " / " << c.divisor;
		EXPECT_EQ(rem, c.remainder) << c.dividend << " % " << c.divisor;
	}
}

}  // namespace
