// The lock validator, in the spirit of the kernel's lockdep: locks fall in
// classes by where they were initialised; each task keeps the locks it
// holds; taking a lock while holding another records an order between
// their classes, and the first order that closes a cycle is reported with
// both acquisition chains. It also catches a spinlock class taken both in
// the completion context and elsewhere with interrupts on, the same class
// taken twice, and a lock held on return to user space.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "emu/emu.h"
#include "emu/loader.h"
#include "linux/kernel.h"
#include "linux/sched.h"

#include "host/book_lock.h"
#include "kernel/internal.h"
#include "kernel/lockdep.h"


namespace {

struct lock_class {
	std::string name;		// the initialisation site, or the static lock's symbol
	const void *key;
	int kind;
	bool not_a_lock = false;	// a semaphore used as a signal or counter: never checked
	bool mutex = false;		// a semaphore set up as a mutex (init_MUTEX)
	bool dead = false;		// its module was unloaded
	bool recursion_reported = false;
	// Interrupt usage, with where and by whom it was first seen.
	bool in_hardirq = false, hardirq_on = false, irq_reported = false;
	unsigned long in_hardirq_ip = 0, hardirq_on_ip = 0;
	std::string in_hardirq_task, hardirq_on_task;
	std::vector<uint32_t> after;	// classes taken while this one was held
};

struct chain_link {
	uint32_t cls;
	unsigned long ip;
};

// The first time one class was taken while another was held: the task
// and the whole chain of locks it held then, the new one last.
struct edge_info {
	std::string task;
	std::vector<chain_link> chain;
};

struct held_lock {
	const void *lock;
	uint32_t cls;
	unsigned long ip;
	int kind;
	bool irq;		// taken in the completion context
	bool reported;		// already reported as held on return to user space
};

// Each task's held locks: a task is a host thread, and only the task
// itself touches its stack.
constexpr int kMaxHeld = 48;
struct held_stack {
	held_lock h[kMaxHeld];
	int depth;
	bool overflowed;
};
thread_local held_stack held;

// The validator's lock and records are its own business: for the thread
// sanitizer they order nothing between tasks and race with nothing.
emu::book_lock graph_lock;

// Built on first use and never freed: locks are initialised and taken by
// other files' static constructors, and at exit after this file's
// destructors would have run.
struct graph {
	std::vector<lock_class> classes;
	std::unordered_map<const void *, uint32_t> class_by_key;	// init key or static lock address
	std::unordered_map<const void *, uint32_t> class_of_lock;	// locks set up by an initialiser
	std::unordered_map<uint64_t, edge_info> edges;
	std::unordered_map<const void *, int> handed_off;	// holds a later call lets go of (the thaw)
};
graph &the_graph()
{
	static graph *g = new graph;
	return *g;
}
// Shorthands for the graph's records.
#define classes (the_graph().classes)
#define class_by_key (the_graph().class_by_key)
#define class_of_lock (the_graph().class_of_lock)
#define edges (the_graph().edges)
#define handed_off (the_graph().handed_off)

struct graph_guard {
	graph_guard() { graph_lock.lock(); }
	~graph_guard() { graph_lock.unlock(); }
	graph_guard(const graph_guard &) = delete;
	graph_guard &operator=(const graph_guard &) = delete;
};

const char *basename_of(const char *path)
{
	const char *slash = std::strrchr(path, '/');
	return slash ? slash + 1 : path;
}

std::string hex(unsigned long v)
{
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%#lx", v);
	return buf;
}

// symbol+offset (object) of an address in the program or a module.
std::string symbolize(unsigned long addr)
{
	Dl_info info;
	if (!addr || !dladdr(reinterpret_cast<void *>(addr), &info) || !info.dli_fname)
		return hex(addr);
	std::string s;
	if (info.dli_sname) {
		s = info.dli_sname;
		unsigned long off = addr - reinterpret_cast<unsigned long>(info.dli_saddr);
		if (off)
			s += "+" + hex(off);
	} else {
		s = hex(addr);
	}
	return s + " [" + basename_of(info.dli_fname) + "]";
}

const char *kind_name(int kind)
{
	switch (kind) {
	case EMU_LOCK_SPIN:
		return "spinlock";
	case EMU_LOCK_SEM:
		return "semaphore";
	case EMU_LOCK_RWSEM:
		return "rw_semaphore";
	case EMU_LOCK_MUTEX:
		return "mutex";
	default:
		return "big kernel lock";
	}
}

uint32_t new_class(const void *key, std::string name, int kind)
{
	uint32_t id = uint32_t(classes.size());
	classes.emplace_back();
	classes[id].name = std::move(name);
	classes[id].key = key;
	classes[id].kind = kind;
	class_by_key[key] = id;
	return id;
}

// The class of a lock; a lock no initialiser set up was defined statically
// and is a class of its own.
uint32_t class_for(const void *lock, int kind, int count)
{
	if (kind >> 8) {
		// Keys are records of several bytes: the bytes inside one key name
		// its subclasses.
		uint32_t base = class_for(lock, kind & 0xff, count);
		const void *key = static_cast<const char *>(classes[base].key) + (kind >> 8);
		auto k = class_by_key.find(key);
		if (k != class_by_key.end())
			return k->second;
		uint32_t id = new_class(key, classes[base].name + "/" + std::to_string(kind >> 8), kind & 0xff);
		classes[id].not_a_lock = classes[base].not_a_lock;
		return id;
	}
	auto it = class_of_lock.find(lock);
	if (it != class_of_lock.end())
		return it->second;
	auto k = class_by_key.find(lock);
	if (k != class_by_key.end())
		return k->second;
	std::string name = kind == EMU_LOCK_BKL ? "kernel_flag" : symbolize(reinterpret_cast<unsigned long>(lock));
	uint32_t id = new_class(lock, name + " (" + kind_name(kind) + ", static)", kind);
	if (kind == EMU_LOCK_SEM && count > 1)
		classes[id].not_a_lock = true;
	return id;
}

bool tracked(uint32_t cls) { return !classes[cls].not_a_lock && !classes[cls].dead; }

std::string task_name(struct task_struct *t) { return std::string(t->comm) + "/" + std::to_string(t->pid); }

// Drops held entries of classes that stopped being locks.
void prune_held()
{
	int out = 0;
	for (int i = 0; i < held.depth; i++)
		if (tracked(held.h[i].cls))
			held.h[out++] = held.h[i];
	held.depth = out;
}

void remove_held(int i)
{
	for (; i + 1 < held.depth; i++)
		held.h[i] = held.h[i + 1];
	held.depth--;
}

int find_held(const void *lock)
{
	for (int i = held.depth - 1; i >= 0; i--)
		if (held.h[i].lock == lock)
			return i;
	return -1;
}

// The big kernel lock is let go while its holder sleeps, so it orders
// only against spinlocks: a sleeping lock taken under it, or it taken
// under a sleeping lock, cannot deadlock.
bool orders(int held_kind, int kind)
{
	if (held_kind == EMU_LOCK_BKL)
		return kind == EMU_LOCK_SPIN;
	if (kind == EMU_LOCK_BKL)
		return held_kind == EMU_LOCK_SPIN;
	return true;
}

// A path of orders from one class to another, both ends included; empty
// when there is none.
std::vector<uint32_t> find_path(uint32_t from, uint32_t to)
{
	std::vector<int64_t> parent(classes.size(), -1);
	std::vector<uint32_t> queue{from};
	parent[from] = from;
	for (size_t q = 0; q < queue.size(); q++) {
		uint32_t c = queue[q];
		if (c == to) {
			std::vector<uint32_t> path;
			for (uint32_t p = to; p != from; p = uint32_t(parent[p]))
				path.insert(path.begin(), p);
			path.insert(path.begin(), from);
			return path;
		}
		for (uint32_t n : classes[c].after)
			if (parent[n] < 0 && tracked(n)) {
				parent[n] = c;
				queue.push_back(n);
			}
	}
	return {};
}

uint64_t edge_key(uint32_t from, uint32_t to) { return (uint64_t(from) << 32) | to; }

void describe_chain(std::vector<std::string> &out, const std::string &task, const std::vector<chain_link> &chain)
{
	out.push_back("  chain of " + task + ":");
	for (size_t i = 0; i < chain.size(); i++)
		out.push_back(std::string(i + 1 == chain.size() ? "    then took " : "    held ") +
			      classes[chain[i].cls].name + " at " + symbolize(chain[i].ip));
}

// A report: its first line is the bug, the rest goes to the log after it.
using report = std::vector<std::string>;

void emit(const std::vector<report> &reports)
{
	for (auto &r : reports) {
		emu::report_bug("%s", r[0].c_str());
		for (size_t i = 1; i < r.size(); i++)
			printk("<3>%s\n", r[i].c_str());
	}
}

// Records the order from -> to, first checking that to does not already
// come before from.
void add_order(uint32_t from, uint32_t to, const std::vector<chain_link> &chain, struct task_struct *t,
	       std::vector<report> &reports)
{
	uint64_t k = edge_key(from, to);
	if (edges.count(k))
		return;
	std::vector<uint32_t> path = find_path(to, from);
	if (!path.empty()) {
		report r;
		r.push_back("possible circular locking dependency: " + task_name(t) + " takes " + classes[to].name +
			    " while holding " + classes[from].name + ", which was taken after it before");
		describe_chain(r, task_name(t), chain);
		r.push_back("  the earlier order:");
		for (size_t i = 0; i + 1 < path.size(); i++) {
			const edge_info &e = edges[edge_key(path[i], path[i + 1])];
			describe_chain(r, e.task, e.chain);
		}
		reports.push_back(std::move(r));
	}
	edges[k] = edge_info{task_name(t), chain};
	classes[from].after.push_back(to);
}

void check_irq_usage(lock_class &c, std::vector<report> &reports)
{
	if (!c.in_hardirq || !c.hardirq_on || c.irq_reported)
		return;
	c.irq_reported = true;
	reports.push_back({"inconsistent lock state: " + c.name +
				   " is taken in completion context and elsewhere with interrupts on",
			   "  in completion context by " + c.in_hardirq_task + " at " + symbolize(c.in_hardirq_ip),
			   "  with interrupts on by " + c.hardirq_on_task + " at " + symbolize(c.hardirq_on_ip)});
}

void note_irq_usage(lock_class &c, struct task_struct *t, unsigned long ip, std::vector<report> &reports)
{
	if (t->hardirq > 0) {
		if (c.in_hardirq)
			return;
		c.in_hardirq = true;
		c.in_hardirq_ip = ip;
		c.in_hardirq_task = task_name(t);
	} else if (!t->irqs_off) {
		if (c.hardirq_on)
			return;
		c.hardirq_on = true;
		c.hardirq_on_ip = ip;
		c.hardirq_on_task = task_name(t);
	} else {
		return;
	}
	check_irq_usage(c, reports);
}

void check_and_push(const void *lock, int nested_kind, int trylock, int count, unsigned long ip,
		    std::vector<report> &reports)
{
	struct task_struct *t = current;
	uint32_t id = class_for(lock, nested_kind, count);
	int kind = nested_kind & 0xff;
	if (!tracked(id))
		return;
	prune_held();
	// A semaphore taken again by the task that holds it waits for another
	// task to give it: a signal, not a lock.
	if (kind == EMU_LOCK_SEM) {
		int i = find_held(lock);
		if (i >= 0) {
			classes[id].not_a_lock = true;
			remove_held(i);
			return;
		}
	}
	if (kind == EMU_LOCK_SPIN)
		note_irq_usage(classes[id], t, ip, reports);
	bool irq = t->hardirq > 0;
	if (!trylock) {
		// Locks taken in the completion context order only against those
		// taken there: the interrupted task's are not its to wait for.
		// The chain is written down only for an order not seen before.
		std::vector<chain_link> chain;
		auto chain_now = [&]() -> const std::vector<chain_link> & {
			if (chain.empty()) {
				for (int i = 0; i < held.depth; i++)
					if (held.h[i].irq == irq)
						chain.push_back({held.h[i].cls, held.h[i].ip});
				chain.push_back({id, ip});
			}
			return chain;
		};
		for (int i = 0; i < held.depth; i++) {
			const held_lock &h = held.h[i];
			if (h.irq != irq || !orders(h.kind, kind))
				continue;
			if (h.cls == id) {
				if (kind != EMU_LOCK_BKL && !classes[id].recursion_reported) {
					classes[id].recursion_reported = true;
					report r{"possible recursive locking: " + task_name(t) + " takes " + classes[id].name +
						 " while holding a lock of the same class"};
					describe_chain(r, task_name(t), chain_now());
					reports.push_back(std::move(r));
				}
				continue;
			}
			if (!edges.count(edge_key(h.cls, id)))
				add_order(h.cls, id, chain_now(), t, reports);
		}
	}
	if (held.depth == kMaxHeld) {
		if (!held.overflowed)
			reports.push_back({"lock validator: " + task_name(t) + " holds more than " +
					   std::to_string(kMaxHeld) + " locks"});
		held.overflowed = true;
		return;
	}
	held.h[held.depth++] = held_lock{lock, id, ip, kind, irq, false};
}

// Forgets the classes and locks of a module that is being unloaded, and
// says nothing: its addresses may serve another module next.
void forget_module(struct module *, unsigned long start, unsigned long end, std::vector<std::string> &)
{
	graph_guard g;
	auto inside = [&](const void *p) {
		unsigned long a = reinterpret_cast<unsigned long>(p);
		return a >= start && a < end;
	};
	for (auto it = class_by_key.begin(); it != class_by_key.end();) {
		if (inside(it->first)) {
			classes[it->second].dead = true;
			it = class_by_key.erase(it);
		} else {
			++it;
		}
	}
	for (auto it = class_of_lock.begin(); it != class_of_lock.end();)
		it = inside(it->first) ? class_of_lock.erase(it) : std::next(it);
}

struct lockdep_setup {
	lockdep_setup() { emu::register_unload_check(forget_module); }
} lockdep_setup_once;

}  // namespace

void lockdep_init_lock(const void *lock, const struct lock_class_key *key, int kind, int is_lock)
{
	graph_guard g;
	uint32_t id;
	auto k = class_by_key.find(key);
	if (k != class_by_key.end()) {
		id = k->second;
	} else {
		char site[64];
		std::snprintf(site, sizeof(site), " (%s:%d)", basename_of(key->file), key->line);
		id = new_class(key, std::string(key->name) + site, kind);
	}
	if (!is_lock)
		classes[id].not_a_lock = true;
	if (is_lock == 2)
		classes[id].mutex = true;
	class_of_lock[lock] = id;
}

void lockdep_acquire(const void *lock, int kind, int, int trylock, int count, unsigned long ip)
{
	// Read holds of a read-write semaphore are checked as write holds are:
	// a waiting writer makes a second read, or a read-read inversion, wait.
	std::vector<report> reports;
	{
		graph_guard g;
		check_and_push(lock, kind, trylock, count, ip, reports);
	}
	emit(reports);
}

void lockdep_release(const void *lock, int kind)
{
	graph_guard g;
	int i = find_held(lock);
	if (i >= 0) {
		remove_held(i);
		return;
	}
	auto h = handed_off.find(lock);
	if (h != handed_off.end()) {
		if (--h->second == 0)
			handed_off.erase(h);
		return;
	}
	kind &= 0xff;
	// Given back by a task that did not take it: a semaphore (or read-write
	// semaphore) used to signal between tasks, no longer a lock at all.
	if (kind != EMU_LOCK_SEM && kind != EMU_LOCK_RWSEM)
		return;
	classes[class_for(lock, kind, 0)].not_a_lock = true;
}

void lockdep_hand_off(const void *lock)
{
	graph_guard g;
	int i = find_held(lock);
	if (i < 0)
		return;
	remove_held(i);
	handed_off[lock]++;
}

void lockdep_sys_exit(const char *entry)
{
	if (held.depth == 0)
		return;
	struct task_struct *t = current;
	std::vector<report> reports;
	{
		graph_guard g;
		prune_held();
		// A plain semaphore of count 1 held into user space is a signal
		// another task will give (a thread-start count), not a lock; a
		// semaphore set up as a mutex is a lock all the same.
		for (int i = 0; i < held.depth; i++) {
			held_lock &h = held.h[i];
			if (h.kind == EMU_LOCK_SEM && !classes[h.cls].mutex)
				classes[h.cls].not_a_lock = true;
		}
		prune_held();
		for (int i = 0; i < held.depth; i++) {
			held_lock &h = held.h[i];
			if (h.reported)
				continue;
			h.reported = true;
			reports.push_back({"lock held when returning to user space from " + std::string(entry) + ": " +
					   task_name(t) + " holds " + classes[h.cls].name,
					   "  taken at " + symbolize(h.ip)});
		}
	}
	emit(reports);
}

namespace emu {

void lockdep_reset()
{
	graph_guard g;
	classes.clear();
	class_by_key.clear();
	class_of_lock.clear();
	edges.clear();
	handed_off.clear();
	held.depth = 0;
	held.overflowed = false;
}

bool lock_order_seen(const void *first, const void *then)
{
	graph_guard g;
	auto find = [](const void *lock) -> int64_t {
		auto it = class_of_lock.find(lock);
		if (it != class_of_lock.end())
			return it->second;
		auto k = class_by_key.find(lock);
		return k != class_by_key.end() ? int64_t(k->second) : -1;
	};
	int64_t a = find(first), b = find(then);
	return a >= 0 && b >= 0 && tracked(uint32_t(a)) && tracked(uint32_t(b)) && edges.count(edge_key(uint32_t(a), uint32_t(b)));
}

std::vector<std::pair<std::string, std::string>> lock_orders()
{
	graph_guard g;
	std::vector<std::pair<std::string, std::string>> out;
	for (uint32_t from = 0; from < classes.size(); from++)
		for (uint32_t to : classes[from].after)
			if (tracked(from) && tracked(to))
				out.emplace_back(classes[from].name, classes[to].name);
	return out;
}

int locks_held()
{
	graph_guard g;
	prune_held();
	return held.depth;
}

}  // namespace emu
