// Fault injection: the allocators, the start of a kernel thread and the
// registration of a character device ask here whether this call fails.
// Rules count their own matching calls, so "the 3rd kmalloc" means the
// 3rd since the rule was set.
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mm/internal.h"

#include "emu/emu.h"
#include "emu/loader.h"
#include "linux/module.h"
#include "linux/kernel.h"
#include "host/book_lock.h"

namespace {

struct armed_rule {
	emu::fault_rule rule;
	unsigned long seen;
};

constexpr int kClasses = int(emu::fault_class::bio_alloc) + 1;

struct fault_state {
	emu::book_lock lock;
	std::vector<armed_rule> rules;
	unsigned long calls[kClasses] = {};
	std::map<std::string, unsigned long> cache_calls[kClasses];
	unsigned long injected = 0;
};

fault_state &faults()
{
	emu::quiet_scope quiet;  // the first call's guard orders nothing
	static auto *s = new fault_state;
	return *s;
}

bool name_matches(const std::string &pattern, const char *name)
{
	if (pattern.empty())
		return true;
	if (!name)
		return false;
	if (pattern.back() == '*')
		return std::string(name).compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
	return pattern == name;
}

// A draw in [0, 1) from the world's seeded source.
double draw() { return double(emu::random_u64() >> 11) * 0x1.0p-53; }

}  // namespace

namespace mm {

bool fault_hit(emu::fault_class cls, const char *cache, unsigned long caller)
{
	// Looked up before the rules' lock: the loader has its own.
	struct module *mod = caller ? emu::module_at(caller) : nullptr;
	const char *owner = mod ? mod->name : nullptr;
	auto &f = faults();
	std::lock_guard<emu::book_lock> g(f.lock);
	int c = int(cls);
	f.calls[c]++;
	if (cache)
		f.cache_calls[c][cache]++;
	bool fail = false;
	// Every matching rule counts the call, whichever of them fails it.
	for (auto &r : f.rules) {
		if (r.rule.cls != cls || !name_matches(r.rule.cache, cache))
			continue;
		if (!r.rule.owner.empty() && (!owner || r.rule.owner != owner))
			continue;
		r.seen++;
		if (r.rule.probability > 0)
			fail |= draw() < r.rule.probability;
		else if (r.rule.persistent)
			fail |= r.seen >= r.rule.nth;
		else
			fail |= r.seen == r.rule.nth;
	}
	f.injected += fail;
	return fail;
}

void fault_log(const char *fmt, ...)
{
	char call[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(call, sizeof(call), fmt, ap);
	va_end(ap);
	printk("<4>FAULT_INJECTION: %s failed (injected)\n", call);
}

}  // namespace mm

extern "C" int emu_fault_kernel_thread(unsigned long caller)
{
	if (!mm::fault_hit(emu::fault_class::kernel_thread, nullptr, caller))
		return 0;
	mm::fault_log("kernel_thread");
	return 1;
}

extern "C" int emu_fault_register_chrdev(unsigned long caller)
{
	if (!mm::fault_hit(emu::fault_class::register_chrdev, nullptr, caller))
		return 0;
	mm::fault_log("register_chrdev");
	return 1;
}

extern "C" int emu_fault_bio_alloc(unsigned long caller)
{
	if (!mm::fault_hit(emu::fault_class::bio_alloc, nullptr, caller))
		return 0;
	mm::fault_log("bio_alloc");
	return 1;
}

namespace emu {

void fault_inject(const fault_rule &rule)
{
	auto &f = faults();
	std::lock_guard<emu::book_lock> g(f.lock);
	f.rules.push_back({rule, 0});
}

void fault_clear()
{
	auto &f = faults();
	std::lock_guard<emu::book_lock> g(f.lock);
	f.rules.clear();
	for (int c = 0; c < kClasses; c++) {
		f.calls[c] = 0;
		f.cache_calls[c].clear();
	}
	f.injected = 0;
}

unsigned long fault_calls(fault_class cls, const std::string &cache)
{
	auto &f = faults();
	std::lock_guard<emu::book_lock> g(f.lock);
	int c = int(cls);
	if (cache.empty())
		return f.calls[c];
	unsigned long n = 0;
	for (auto &[name, count] : f.cache_calls[c])
		if (name_matches(cache, name.c_str()))
			n += count;
	return n;
}

unsigned long fault_injected()
{
	auto &f = faults();
	std::lock_guard<emu::book_lock> g(f.lock);
	return f.injected;
}

}  // namespace emu
