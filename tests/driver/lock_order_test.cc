// The check of the driver's documented lock order: an order between two of
// its classes passes only when the documentation gives it.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/lock_order.h"

namespace {

// Each case hands one (first, then) order to the check alone, so any line it returns belongs to
// that pair, and compares the result with the expected verdict.
TEST(DriverLockOrder, only_documented_orders_between_driver_classes_pass)
{
	struct Case {
		const char *first, *then;
		const char *verdict;  // none, "against", "does not document"
	};
	// The last two cases put a class from outside the driver on one side, so no line is expected
	// whichever way the order runs.
	const Case cases[] = {
		{"&b->bSem (korlib.cpp:1)", "&b->writers (korlib.cpp:2)", nullptr},
		{"&b->bSem (korlib.cpp:1)", "&bmap->sem (korlib.cpp:3)", nullptr},
		{"&b->writers (korlib.cpp:2)", "activeSessionUsers [korvel.ko] (rw_semaphore, static)", nullptr},
		{"activeSessionUsers [korvel.ko] (rw_semaphore, static)", "amListUsersLock [korvel.ko] (spinlock, static)",
		 nullptr},
		{"queueListUsersLock [korvel.ko] (spinlock, static)", "&lock_ (disk.cc:35)", nullptr},
		{"&ams->usersLock (korlib.cpp:4)", "&bmap->usersLock (korlib.cpp:5)", nullptr},
		{"&bmap->usersLock (korlib.cpp:5)", "&b->mrLock (korlib.cpp:6)", nullptr},
		{"&b->writers (korlib.cpp:2)", "&b->bSem (korlib.cpp:1)", "against"},
		{"&b->blockTable[i]->sem (korlib.cpp:7)", "&b->cacheUsers (korlib.cpp:8)", "against"},
		{"amListUsersLock [korvel.ko] (spinlock, static)", "queueListUsersLock [korvel.ko] (spinlock, static)",
		 "against"},
		{"&b->mrLock (korlib.cpp:6)", "&q->__queue_lock (blk-core.cc:70)", "against"},
		{"&b->cacheUsers (korlib.cpp:8)", "activeSessionUsers [korvel.ko] (rw_semaphore, static)",
		 "does not document"},
		{"&lock_ (disk.cc:35)", "&ams->usersLock (korlib.cpp:4)", "does not document"},
		// Classes that are not the driver's are not its to document.
		{"&fresh->bd_mutex (block_dev.cc:107)", "&b->bSem (korlib.cpp:1)", nullptr},
		{"&b->writers (korlib.cpp:2)", "&q->lock (locks.cc:349)", nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.first) + " -> " + c.then);
		auto lines = testbed::undocumented_driver_lock_orders({{c.first, c.then}});
		if (!c.verdict) {
			// gtest evaluates the streamed lines[0] only when the expectation fails, that is, only
			// when lines is non-empty.
			EXPECT_TRUE(lines.empty()) << lines[0];
			continue;
		}
		// Asserting exactly one line stops the case before lines[0] is read from an empty result.
		ASSERT_EQ(lines.size(), 1u);
		// The verdict need only appear as a substring of the returned line.
		EXPECT_NE(lines[0].find(c.verdict), std::string::npos) << lines[0];
	}
}

}  // namespace
