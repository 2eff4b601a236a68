// The host locks of the kernel's record keeping. ThreadSanitizer must not
// take them for an ordering the driver never asked for, so holding one is
// a quiet region (host_quiet_begin): a driver race with a kmalloc or a
// printk in between is still reported.
#ifndef EMU_BOOK_LOCK_H
#define EMU_BOOK_LOCK_H
#include <mutex>

#include "host.h"

namespace emu {

class book_lock {
public:
	void lock()
	{
		host_quiet_begin();
		m_.lock();
	}
	void unlock()
	{
		m_.unlock();
		host_quiet_end();
	}

private:
	std::mutex m_;
};

// Record keeping outside any lock: atomics of the kernel's own counters,
// a look at memory on the kernel's behalf.
class quiet_scope {
public:
	quiet_scope() { host_quiet_begin(); }
	~quiet_scope() { host_quiet_end(); }
	quiet_scope(const quiet_scope &) = delete;
	quiet_scope &operator=(const quiet_scope &) = delete;
};

}  // namespace emu
#endif
