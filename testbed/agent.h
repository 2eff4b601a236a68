// An agent process of the test world: the calls a backup agent makes on a
// character device, each run on the process's own main task, with records
// passed through the agent's memory as a real agent passes them.
#ifndef TESTBED_AGENT_H
#define TESTBED_AGENT_H
#include <cstddef>
#include <cstdint>
#include <functional>

#include "emu/process.h"

namespace testbed {

class agent {
public:
	explicit agent(const char *name = "agent");
	// Acts for a process someone else created and ends.
	static agent of(emu::process *p) { return agent(p, false); }
	// Ends the process, when it made it: its mappings and open files go.
	~agent();
	agent(agent &&o) noexcept : p_(o.p_), owned_(o.owned_), records_(o.records_), records_len_(o.records_len_)
	{
		o.owned_ = false;
	}
	agent(const agent &) = delete;
	agent &operator=(const agent &) = delete;

	emu::process *proc() const { return p_; }
	// Runs fn as the agent's main task.
	void run(const std::function<void()> &fn) { emu::process_run(p_, fn); }

	int open(unsigned int major, unsigned int minor = 0, int flags = 2 /* O_RDWR */);
	int close(int fd);
	long ioctl(int fd, unsigned int cmd, unsigned long arg = 0);
	// Issues cmd with the address of a copy of the record in the agent's
	// memory, and copies the record back afterwards (also on failure).
	long ioctl_record(int fd, unsigned int cmd, void *record, size_t len);
	template <class R> long ioctl_record(int fd, unsigned int cmd, R &record)
	{
		return ioctl_record(fd, cmd, &record, sizeof(record));
	}
	// The mapping's address or a negative error.
	int64_t mmap(int fd, size_t len, int prot = emu::PROT_READ, int flags = emu::MAP_PRIVATE, long offset = 0);
	int munmap(uint32_t addr, size_t len);

	// Memory of the agent, and its own loads and stores (0, -EFAULT or
	// emu::kBusError).
	uint32_t alloc(size_t len);
	int read(uint32_t addr, void *buf, size_t len);
	int write(uint32_t addr, const void *buf, size_t len);

	// A child process (a fork), or none.
	agent *fork();

private:
	agent(emu::process *p, bool owned) : p_(p), owned_(owned) {}
	emu::process *p_;
	bool owned_ = true;
	uint32_t records_ = 0;	// where ioctl_record puts records
	size_t records_len_ = 0;
};

}  // namespace testbed
#endif
