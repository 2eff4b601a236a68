// The driver's documented lock order, checked against every order between
// lock classes the lock validator saw while the driver ran.
#ifndef TESTBED_LOCK_ORDER_H
#define TESTBED_LOCK_ORDER_H
#include <string>
#include <utility>
#include <vector>

namespace testbed {

// Each order (first, then) between two of the driver's lock classes that
// its documented order contradicts or does not give, as a line; none when
// every order seen is a documented one.
std::vector<std::string> undocumented_driver_lock_orders(
	const std::vector<std::pair<std::string, std::string>> &orders);

}  // namespace testbed
#endif
