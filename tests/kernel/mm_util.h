// Helpers shared by the memory tests. Include after the C++ headers: it
// brings in kernel headers.
#ifndef TESTS_KERNEL_MM_UTIL_H
#define TESTS_KERNEL_MM_UTIL_H
#include <functional>
#include <string>
#include <vector>

#include "testbed/world.h"

#include "emu/emu.h"
#include "emu/fault.h"
#include "emu/ledger.h"
#include "linux/slab.h"

namespace mmtest {

// AddressSanitizer stops a test at a bad access itself, before the
// kernel's own report.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

// Whether every byte of the range holds value.
inline bool all_bytes(const void *p, size_t len, unsigned char value)
{
	auto *b = static_cast<const unsigned char *>(p);
	for (size_t i = 0; i < len; i++)
		if (b[i] != value)
			return false;
	return true;
}

// A kernel test that starts without injected faults and counts what the
// kernel holds and logs from its start on, even when several tests share
// one process.
class MemoryTest : public testbed::KernelTest {
protected:
	void SetUp() override
	{
		emu::fault_clear();
		emu::quarantine_flush();
		kernel_base = emu::ledger_count("kernel");
		log_mark = emu::klog_mark();
	}
	// Allocations owned by the kernel made during the test and still live.
	size_t kernel_held() { return emu::ledger_count("kernel") - kernel_base; }
	// Times the line was logged during the test.
	size_t logged(const std::string &line)
	{
		size_t n = 0;
		for (auto &l : emu::klog_since(log_mark))
			n += l == line;
		return n;
	}
	size_t kernel_base = 0;
	size_t log_mark = 0;
};

// The bugs reported so far, which the test provoked on purpose; clears them.
inline std::vector<std::string> take_bugs()
{
	auto b = emu::bugs();
	emu::bugs_clear();
	return b;
}

inline bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// An object constructor in the release's form.
#if EMU_SLAB_CTOR_ARGS == 3
using cache_ctor = void (*)(void *, struct kmem_cache *, unsigned long);
#elif EMU_SLAB_CTOR_ARGS == 2
using cache_ctor = void (*)(struct kmem_cache *, void *);
#else
using cache_ctor = void (*)(void *);
#endif

// kmem_cache_create as the driver calls it, in the release's arity.
inline struct kmem_cache *make_cache(const char *name, size_t size, unsigned long flags = SLAB_HWCACHE_ALIGN,
				     size_t align = 0, cache_ctor ctor = nullptr)
{
#if EMU_SLAB_DTOR
	return kmem_cache_create(name, size, align, flags, ctor, nullptr);
#else
	return kmem_cache_create(name, size, align, flags, ctor);
#endif
}

// A misuse of the allocators and the bug report it must give.
struct misuse {
	const char *what;
	std::function<void()> act;
	const char *bug;
};

// Each misuse must give exactly one bug report, naming its bug.
template <size_t N> void expect_one_bug_each(const misuse (&cases)[N])
{
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		c.act();
		auto bugs = take_bugs();
		ASSERT_EQ(bugs.size(), 1u);
		EXPECT_TRUE(has(bugs[0], c.bug)) << bugs[0];
	}
}

// Where freed memory is when a fault of it is looked for: in its CPU
// queue, handed to the shared queue, or given back to the host because
// the shared queue went past its limit.
enum class held_at { cpu_queue, shared_queue, past_the_limit };

inline const char *held_at_name(held_at at)
{
	switch (at) {
	case held_at::cpu_queue:
		return "in_its_cpu_queue";
	case held_at::shared_queue:
		return "in_the_shared_queue";
	case held_at::past_the_limit:
		return "pushed_past_the_limit";
	}
	return "?";
}

// The block the quarantine helpers below free to move the queues along.
constexpr size_t kFillerBytes = 16;

// Frees small blocks in the calling task, at least one, until the freed
// memory at p no longer waits in its CPU queue. Returns the last of them:
// in the batch that took p to the shared queue or a later one, so it
// leaves the shared queue no earlier than p. A CPU queue holds less than
// a batch, so a batch's worth of frees is enough.
inline void *hand_to_shared_queue(const void *p)
{
	void *last = nullptr;
	for (size_t i = 0; i <= emu::kQuarantineBatchEntries && (!last || emu::quarantine_on_cpu(p)); i++) {
		last = kmalloc(kFillerBytes, GFP_KERNEL);
		kfree(last);
	}
	return last;
}

// Frees small blocks in the calling task until the shared queue, past its
// limit, gives the batch holding the freed block at marker back to the
// host; whether it did. Looked at after every free: once back, the host
// may hand the address out again.
inline bool push_out_of_quarantine(const void *marker)
{
	// Ahead of it wait at most the limit's entries and a newest batch:
	// twice that is plenty.
	const size_t enough = 2 * (emu::kQuarantineEntries + emu::kQuarantineBatchEntries);
	for (size_t i = 0; i < enough && emu::freed_memory_poisoned(marker, kFillerBytes); i++)
		kfree(kmalloc(kFillerBytes, GFP_KERNEL));
	return !emu::freed_memory_poisoned(marker, kFillerBytes);
}

// A kernel lock that a test hook's task holds for the scope or until
// release(): the quarantine's shared queue, or the ledger part that records
// an address.
class lock_held {
public:
	static lock_held quarantine_shared() { return lock_held(emu::quarantine_hold_shared, emu::quarantine_release_shared); }
	static lock_held ledger_part_of(const void *addr)
	{
		return lock_held([addr] { emu::ledger_hold_shard(addr); }, emu::ledger_release_shard);
	}
	~lock_held() { release(); }
	lock_held(lock_held &&other) : release_(std::move(other.release_)) { other.release_ = nullptr; }
	lock_held(const lock_held &) = delete;
	lock_held &operator=(const lock_held &) = delete;
	void release()
	{
		if (release_)
			release_();
		release_ = nullptr;
	}

private:
	lock_held(const std::function<void()> &hold, std::function<void()> release) : release_(std::move(release))
	{
		hold();
	}
	std::function<void()> release_;
};

}  // namespace mmtest
#endif
