/*
 * Keeps, per owners instance, the objects that module code holds, and at unload strips and reports
 * the records whose caller address lies in that module's range. Each instance adds itself to one
 * global list when built, and a static object registers owners_check as an unload check at load,
 * so every instance is walked.
 */
#include "kernel/owners.h"

#include <iterator>

#include "emu/loader.h"

namespace emu {

namespace {

emu::book_lock all_lock;
std::vector<owners *> &all()
{
	emu::quiet_scope quiet;  // the first call's guard orders nothing
	static std::vector<owners *> list;
	return list;
}

}  // namespace

void owners_check(::module *, unsigned long start, unsigned long end, std::vector<std::string> &leftovers)
{
	std::lock_guard<emu::book_lock> a(all_lock);
	for (owners *o : all()) {
		std::lock_guard<emu::book_lock> l(o->lock_);
		// Reported once: the module is going and can give nothing back.
		for (auto it = o->holds_.begin(); it != o->holds_.end();) {
			auto &holds = it->second;
			for (auto h = holds.begin(); h != holds.end();)
				if (h->caller >= start && h->caller < end) {
					leftovers.push_back(h->what);
					h = holds.erase(h);
				} else {
					++h;
				}
			// Emptied keys are removed, so holds_ never keeps an empty vector.
			it = holds.empty() ? o->holds_.erase(it) : std::next(it);
		}
	}
}

namespace {
struct register_check {
	register_check() { register_unload_check(owners_check); }
} register_check_once;
}  // namespace

owners::owners()
{
	std::lock_guard<emu::book_lock> a(all_lock);
	all().push_back(this);
}

void owners::take(const void *obj, unsigned long caller, const std::string &what)
{
	// Calls from outside any module are not recorded, so drop finds nothing for them.
	struct module *mod = module_at(caller);
	if (!mod)
		return;
	std::lock_guard<emu::book_lock> l(lock_);
	holds_[obj].push_back({caller, mod, what});
}

void owners::drop(const void *obj, unsigned long caller, long left)
{
	struct module *by = caller ? module_at(caller) : nullptr;
	std::lock_guard<emu::book_lock> l(lock_);
	auto it = holds_.find(obj);
	if (it == holds_.end())
		return;
	auto &holds = it->second;
	if (by)
		for (auto h = holds.begin(); h != holds.end(); ++h)
			if (h->mod == by) {
				holds.erase(h);
				break;
			}
	// Example: three records, the caller's own erased, left 1: one more is popped from the back. A
	// negative left counts as 0.
	while (long(holds.size()) > (left < 0 ? 0 : left))
		holds.pop_back();
	if (holds.empty())
		holds_.erase(it);
}

}  // namespace emu
