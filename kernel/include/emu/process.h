// Processes of the test world and the system calls an agent makes. A
// process has its own address space of 32-bit user addresses and its own
// open files; the calls below act for `current`, which must be a task of
// the process (see process_run).
#ifndef EMU_PROCESS_H
#define EMU_PROCESS_H
#include <cstddef>
#include <cstdint>
#include <functional>

struct task_struct;
struct mm_struct;
struct file;

namespace emu {

struct process;

process *process_create(const char *name);
// Ends the process: waits for its other threads to end, then, in its main
// task, unmaps everything and closes its files; frees it.
void process_exit(process *p);
// Runs fn on the process's main task and waits for it. Calls queue up:
// the main task runs one at a time, in order.
void process_run(process *p, const std::function<void()> &fn);
// Starts another thread of the process (its address space and files);
// join it with task_join.
struct task_struct *process_thread(process *p, const char *name, std::function<void()> fn);
// A copy of the process, made by its main task: its mappings copied (each
// copy's open entry runs; pages the mapping's fault entry gave are faulted
// in again by the child, its own anonymous pages are copied), its open
// files copied into a table of the child's own, each gaining a reference.
// None when memory runs out.
process *process_fork(process *p);
struct mm_struct *process_mm(process *p);

// The open file behind a descriptor of the calling task's process, or
// none; no reference is taken, so it stays valid while the descriptor is
// open.
struct file *fd_file(int fd);

// System calls of the calling task's process; the negative kernel error
// number on failure.
int sys_open_chrdev(unsigned int major, unsigned int minor, int flags);
int sys_close(int fd);
long sys_ioctl(int fd, unsigned int cmd, unsigned long arg);
long sys_read(int fd, uint32_t buf, size_t count);
long sys_write(int fd, uint32_t buf, size_t count);
unsigned int sys_poll(int fd);
// The mapping's address, or a negative error.
int64_t sys_mmap(uint32_t addr, size_t len, int prot, int flags, int fd, long offset);
int sys_munmap(uint32_t addr, size_t len);
// Resizes the mapping at addr in place (a mapping is not moved): the
// address, -ENOMEM when the pages after it are taken, -EFAULT when no
// mapping holds the old range or its driver forbids growing it.
int64_t sys_mremap(uint32_t addr, size_t old_len, size_t new_len);

// Anonymous read-write memory of the process (a private mapping).
uint32_t user_alloc(size_t len);
// The agent touching its own memory, as its instructions would: 0, -EFAULT
// for an address that is not mapped or not writable, or -SIGBUS-style
// failure reported as kBusError when the fault entry refuses the page.
constexpr int kBusError = -1000;
int user_read(uint32_t addr, void *buf, size_t len);
int user_write(uint32_t addr, const void *buf, size_t len);

constexpr int PROT_READ = 1, PROT_WRITE = 2;
constexpr int MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_FIXED = 0x10;

}  // namespace emu
#endif
