/*
 * Each call runs its system call or memory access inside the agent's process through run, with the
 * lambda storing the result in a local that the method then returns. ioctl_record keeps one record
 * buffer in the agent's memory, grown only when a larger record comes. fork gives the child that
 * buffer's address, and owned_ decides whether the destructor ends the process.
 */
#include "testbed/agent.h"

#include "emu/process.h"

namespace testbed {

agent::agent(const char *name) : p_(emu::process_create(name)) {}

agent::~agent()
{
	// Processes taken over through of(), and agents whose process was moved away, are left
	// running.
	if (owned_)
		emu::process_exit(p_);
}

int agent::open(unsigned int major, unsigned int minor, int flags)
{
	int ret = 0;
	run([&] { ret = emu::sys_open_chrdev(major, minor, flags); });
	return ret;
}

int agent::close(int fd)
{
	int ret = 0;
	run([&] { ret = emu::sys_close(fd); });
	return ret;
}

long agent::ioctl(int fd, unsigned int cmd, unsigned long arg)
{
	long ret = 0;
	run([&] { ret = emu::sys_ioctl(fd, cmd, arg); });
	return ret;
}

long agent::ioctl_record(int fd, unsigned int cmd, void *record, size_t len)
{
	long ret = 0;
	run([&] {
		if (len > records_len_) {
			if (records_)
				emu::sys_munmap(records_, records_len_);
			// The buffer is rounded up to whole 4096-byte pages, so len 5000 gives 8192; smaller
			// later records reuse it.
			records_len_ = (len + 4095) & ~size_t(4095);
			records_ = emu::user_alloc(records_len_);
		}
		if (!records_ || emu::user_write(records_, record, len)) {
			ret = -12;	// -ENOMEM: the agent could not place the record
			return;
		}
		ret = emu::sys_ioctl(fd, cmd, records_);
		// The record is copied back whatever the ioctl returned, so the driver's output fields
		// reach the caller even on failure.
		emu::user_read(records_, record, len);
	});
	return ret;
}

int64_t agent::mmap(int fd, size_t len, int prot, int flags, long offset)
{
	int64_t ret = 0;
	run([&] { ret = emu::sys_mmap(0, len, prot, flags, fd, offset); });
	return ret;
}

int agent::munmap(uint32_t addr, size_t len)
{
	int ret = 0;
	run([&] { ret = emu::sys_munmap(addr, len); });
	return ret;
}

uint32_t agent::alloc(size_t len)
{
	uint32_t ret = 0;
	run([&] { ret = emu::user_alloc(len); });
	return ret;
}

int agent::read(uint32_t addr, void *buf, size_t len)
{
	int ret = 0;
	run([&] { ret = emu::user_read(addr, buf, len); });
	return ret;
}

int agent::write(uint32_t addr, const void *buf, size_t len)
{
	int ret = 0;
	run([&] { ret = emu::user_write(addr, buf, len); });
	return ret;
}

agent *agent::fork()
{
	emu::process *child = emu::process_fork(p_);
	if (!child)
		return nullptr;
	auto *a = new agent(child, true);
	// The fork copies the parent's mappings, so the child finds the same record buffer at the same
	// address.
	a->records_ = records_;
	a->records_len_ = records_len_;
	return a;
}

}  // namespace testbed
