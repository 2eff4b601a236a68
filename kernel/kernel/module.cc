// The module loader: a module is a shared object opened at insmod and
// closed at rmmod, so each load starts from the module's values at load.
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "emu/loader.h"
#include "linux/errno.h"
#include "linux/module.h"
#include "linux/sched.h"

#include "kernel/internal.h"
#include "host/book_lock.h"

namespace {

emu::book_lock modules_lock;
std::vector<struct module *> modules;
// Orders try_module_get against rmmod's look at the count: no reference
// is handed out once rmmod found none and marked the module going.
emu::book_lock refs_lock;
std::vector<emu::unload_check> &checks()
{
	emu::quiet_scope quiet;  // the first call's guard orders nothing
	static std::vector<emu::unload_check> c;
	return c;
}
std::vector<std::string> leftovers_at_last_unload;
// Unloaded modules whose code stayed mapped for a thread still in it.
std::vector<struct module *> still_mapped;

struct range_search {
	unsigned long addr;
	unsigned long start, end;
};

int find_range(struct dl_phdr_info *info, size_t, void *data)
{
	auto *r = static_cast<range_search *>(data);
	unsigned long lo = ~0UL, hi = 0;
	for (int i = 0; i < info->dlpi_phnum; i++) {
		const auto &ph = info->dlpi_phdr[i];
		if (ph.p_type != PT_LOAD)
			continue;
		unsigned long s = info->dlpi_addr + ph.p_vaddr;
		lo = std::min(lo, s);
		hi = std::max(hi, (unsigned long)(s + ph.p_memsz));
	}
	if (r->addr >= lo && r->addr < hi) {
		r->start = lo;
		r->end = hi;
		return 1;
	}
	return 0;
}

void check_leftovers(struct module *mod, std::vector<std::string> &out)
{
	if (emu_task_runs_fn_in(mod->core_start, mod->core_end))
		out.push_back("a kernel thread still runs module code");
	for (auto check : checks())
		check(mod, mod->core_start, mod->core_end, out);
}

bool listed(struct module *mod)
{
	for (auto *m : modules)
		if (m == mod)
			return true;
	return false;
}

void unload(struct module *mod)
{
	std::vector<std::string> left;
	check_leftovers(mod, left);
	for (auto &l : left)
		emu::report_bug("module %s left behind: %s", mod->name, l.c_str());
	// A thread still in the module's code would crash on the unmapped
	// code; the code stays mapped so the test can end it and report.
	bool keep_code = emu_task_runs_fn_in(mod->core_start, mod->core_end);
	void *handle = mod->handle;
	{
		std::lock_guard<emu::book_lock> l(modules_lock);
		leftovers_at_last_unload = left;
		for (auto it = modules.begin(); it != modules.end(); ++it)
			if (*it == mod) {
				modules.erase(it);
				break;
			}
		if (keep_code)
			still_mapped.push_back(mod);
	}
	if (!keep_code)
		dlclose(handle);
}

// Unloaded modules whose last thread has left their code are unmapped, so
// a later load of the same file is a fresh one.
void release_unused_code()
{
	std::vector<struct module *> kept;
	{
		std::lock_guard<emu::book_lock> l(modules_lock);
		kept = still_mapped;
	}
	for (auto *m : kept) {
		if (emu_task_runs_fn_in(m->core_start, m->core_end))
			continue;
		void *handle = nullptr;
		{
			std::lock_guard<emu::book_lock> l(modules_lock);
			for (auto it = still_mapped.begin(); it != still_mapped.end(); ++it)
				if (*it == m) {
					handle = m->handle;
					still_mapped.erase(it);
					break;
				}
		}
		if (handle)
			dlclose(handle);
	}
}

}  // namespace

int try_module_get(struct module *mod)
{
	if (!mod)
		return 1;
	std::lock_guard<emu::book_lock> l(refs_lock);
	if (__atomic_load_n(&mod->state, __ATOMIC_SEQ_CST) == MODULE_STATE_GOING)
		return 0;
	atomic_inc(&mod->refcount);
	return 1;
}

void module_put(struct module *mod)
{
	if (mod && atomic_dec_return(&mod->refcount) < 0)
		emu::report_bug("module_put of %s without a reference", mod->name);
}

unsigned int module_refcount(struct module *mod) { return atomic_read(&mod->refcount); }

namespace emu {

void register_unload_check(unload_check check) { checks().push_back(check); }

struct module *module_at(unsigned long addr)
{
	std::lock_guard<emu::book_lock> l(modules_lock);
	for (auto *m : modules)
		if (addr >= m->core_start && addr < m->core_end)
			return m;
	return nullptr;
}

int insmod(const std::string &path, struct module **out)
{
	release_unused_code();
	void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!handle) {
		printk("<3>insmod: %s\n", dlerror());
		return -ENOENT;
	}
	auto *mod = static_cast<struct module *>(dlsym(handle, "__this_module"));
	if (!mod) {
		dlclose(handle);
		return -EINVAL;
	}
	{
		// Opening a loaded module's file again gives the same module.
		std::lock_guard<emu::book_lock> l(modules_lock);
		bool loaded = listed(mod);
		for (auto *m : modules)
			loaded = loaded || std::strcmp(m->name, mod->name) == 0;
		if (loaded) {
			dlclose(handle);
			return -EEXIST;
		}
		// Its old code is still there, with the old values: no fresh load.
		for (auto *m : still_mapped)
			if (m == mod) {
				printk("<3>insmod: %s: the unloaded module's code is still in use\n", mod->name);
				dlclose(handle);
				return -EBUSY;
			}
	}
	range_search r = {reinterpret_cast<unsigned long>(mod), 0, 0};
	dl_iterate_phdr(find_range, &r);
	mod->core_start = r.start;
	mod->core_end = r.end;
	mod->handle = handle;
	atomic_set(&mod->refcount, 0);
	mod->state = MODULE_STATE_COMING;
	{
		std::lock_guard<emu::book_lock> l(modules_lock);
		modules.push_back(mod);
	}
	int ret = mod->init ? mod->init() : 0;
	if (ret) {
		__atomic_store_n(&mod->state, MODULE_STATE_GOING, __ATOMIC_SEQ_CST);
		unload(mod);
		return ret;
	}
	__atomic_store_n(&mod->state, MODULE_STATE_LIVE, __ATOMIC_SEQ_CST);
	if (out)
		*out = mod;
	return 0;
}

int rmmod(struct module *mod)
{
	{
		std::lock_guard<emu::book_lock> l(modules_lock);
		if (!mod || !listed(mod))
			return -ENOENT;
	}
	{
		std::lock_guard<emu::book_lock> l(refs_lock);
		if (__atomic_load_n(&mod->state, __ATOMIC_SEQ_CST) != MODULE_STATE_LIVE || module_refcount(mod) != 0)
			return -EBUSY;
		__atomic_store_n(&mod->state, MODULE_STATE_GOING, __ATOMIC_SEQ_CST);
	}
	if (mod->exit)
		mod->exit();
	unload(mod);
	return 0;
}

struct module *find_module(const char *name)
{
	std::lock_guard<emu::book_lock> l(modules_lock);
	for (auto *m : modules)
		if (std::strcmp(m->name, name) == 0)
			return m;
	return nullptr;
}

std::vector<std::string> last_unload_leftovers()
{
	std::lock_guard<emu::book_lock> l(modules_lock);
	return leftovers_at_last_unload;
}

}  // namespace emu
