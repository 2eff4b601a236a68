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
// Ends the process: unmaps everything and closes its files; frees it.
void process_exit(process *p);
// Runs fn on the process's main task and waits for it.
void process_run(process *p, const std::function<void()> &fn);
// Starts another thread of the process; join it with task_join.
struct task_struct *process_thread(process *p, const char *name, std::function<void()> fn);
// A copy of the process: its mappings copied (each mapping's open entry
// runs), its files shared.
process *process_fork(process *p);
struct mm_struct *process_mm(process *p);

// The open file behind a descriptor of the current process, or none.
struct file *fd_file(int fd);

// System calls; the negative kernel error number on failure.
int sys_open_chrdev(unsigned int major, unsigned int minor, int flags);
int sys_close(int fd);
long sys_ioctl(int fd, unsigned int cmd, unsigned long arg);
long sys_read(int fd, uint32_t buf, size_t count);
long sys_write(int fd, uint32_t buf, size_t count);
unsigned int sys_poll(int fd);
// The mapping's address, or a negative error.
long sys_mmap(uint32_t addr, size_t len, int prot, int flags, int fd, long offset);
int sys_munmap(uint32_t addr, size_t len);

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
