// What modules' code took from the kernel and must give back before its
// unload: objects and references, each with the address of the call that
// took it (the caller's return address), so rmmod can name what a module
// still holds.
#ifndef KERNEL_KERNEL_OWNERS_H
#define KERNEL_KERNEL_OWNERS_H
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include "host/book_lock.h"

struct module;

namespace emu {

class owners {
public:
	owners();
	owners(const owners &) = delete;
	owners &operator=(const owners &) = delete;
	// Recorded only when caller lies in a module; what says what is held,
	// as one leftover line.
	void take(const void *obj, unsigned long caller, const std::string &what);
	// One hold on obj given back by caller; left holds remain in all, so
	// records beyond that are dropped too (the holder may be gone). A
	// module's record goes first when the module gives it back.
	void drop(const void *obj, unsigned long caller, long left);
	void forget(const void *obj) { drop(obj, 0, 0); }

private:
	struct hold {
		unsigned long caller;
		struct module *mod;
		std::string what;
	};
	friend void owners_check(::module *, unsigned long, unsigned long, std::vector<std::string> &);
	emu::book_lock lock_;
	std::unordered_map<const void *, std::vector<hold>> holds_;
};

}  // namespace emu
#endif
