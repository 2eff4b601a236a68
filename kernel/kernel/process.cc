// Processes of the test world: an address space, a table of open files and
// tasks that run as the process's threads. The main task serves closures
// handed to it by process_run, so a test can act as the process.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "emu/process.h"
#include "linux/errno.h"
#include "linux/mm.h"
#include "linux/sched.h"

#include "fs/file_table.h"
#include "host/host.h"
#include "mm/user_vm.h"

namespace emu {

struct process {
	std::string name;
	struct mm_struct *mm;
	struct files_struct *files;
	struct task_struct *main;

	// Closures for the main task; `lock` guards the queue and the flags.
	std::mutex lock;
	std::condition_variable cv;
	std::deque<const std::function<void()> *> queue;
	bool stopping = false;
	unsigned long started = 0, finished = 0;

	std::vector<struct task_struct *> threads;	// a reference held on each
};

}  // namespace emu

namespace {

using emu::process;

void main_loop(process *p)
{
	current->files = p->files;
	std::unique_lock<std::mutex> l(p->lock);
	for (;;) {
		p->cv.wait(l, [p] { return p->stopping || !p->queue.empty(); });
		if (p->queue.empty())
			return;
		const std::function<void()> *fn = p->queue.front();
		p->queue.pop_front();
		l.unlock();
		(*fn)();
		l.lock();
		p->finished++;
		p->cv.notify_all();
	}
}

process *process_new(const char *name, struct mm_struct *mm, struct files_struct *files)
{
	auto *p = new process;
	p->name = name;
	p->mm = mm;
	p->files = files;
	p->main = emu::task_start(name, [p] { main_loop(p); }, mm);
	return p;
}

// What do_exit does to a process's resources, in the exiting task: the
// address space goes first (each mapping's close, its file reference),
// then the open files.
void exit_resources(process *p)
{
	struct task_struct *t = current;
	struct mm_struct *mm = t->mm;
	t->mm = nullptr;
	emu_exit_mmap(mm);
	struct files_struct *files = t->files;
	t->files = nullptr;
	emu_files_exit(files);
	p->files = nullptr;
}

}  // namespace

namespace emu {

process *process_create(const char *name) { return process_new(name, emu_mm_new(), emu_files_new()); }

void process_run(process *p, const std::function<void()> &fn)
{
	if (current == p->main) {
		fn();
		return;
	}
	std::unique_lock<std::mutex> l(p->lock);
	p->queue.push_back(&fn);
	unsigned long ticket = ++p->started;
	p->cv.notify_all();
	p->cv.wait(l, [p, ticket] { return p->finished >= ticket; });
}

struct task_struct *process_thread(process *p, const char *name, std::function<void()> fn)
{
	struct files_struct *files = p->files;
	struct task_struct *t = task_start(
		name,
		[files, fn = std::move(fn)] {
			current->files = files;
			fn();
		},
		p->mm);
	get_task_struct(t);
	std::lock_guard<std::mutex> l(p->lock);
	p->threads.push_back(t);
	return t;
}

process *process_fork(process *parent)
{
	process *child = nullptr;
	int ret = 0;
	// The parent's task makes the copy, as fork runs in the parent.
	process_run(parent, [&] {
		struct mm_struct *mm = emu_mm_new();
		ret = emu_dup_mmap(mm, parent->mm);
		child = process_new((parent->name).c_str(), mm, emu_files_dup(parent->files));
	});
	if (ret) {
		process_exit(child);
		return nullptr;
	}
	return child;
}

struct mm_struct *process_mm(process *p) { return p->mm; }

void process_exit(process *p)
{
	// The other threads end first, as they do at exit_group.
	std::vector<struct task_struct *> threads;
	{
		std::lock_guard<std::mutex> l(p->lock);
		threads.swap(p->threads);
	}
	for (struct task_struct *t : threads) {
		while (!task_exited(t))
			host_yield();
		put_task_struct(t);
	}
	process_run(p, [p] { exit_resources(p); });
	{
		std::lock_guard<std::mutex> l(p->lock);
		p->stopping = true;
		p->cv.notify_all();
	}
	task_join(p->main);
	emu_mm_free(p->mm);
	delete p;
}

}  // namespace emu
