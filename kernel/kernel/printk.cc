// The kernel log, the bugs the kernel's checks report, time and the one
// seeded random source.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "linux/kernel.h"
#include "linux/random.h"
#include "linux/time.h"

#include "kernel/internal.h"
#include "host/book_lock.h"

namespace {

emu::book_lock log_lock;
std::vector<std::string> log_lines;
std::string open_line;  // text of a line whose "\n" has not come yet
bool line_started;	// open_line has its level marker
std::vector<std::string> bug_lines;

bool echo_log()
{
	static const bool echo = host_getenv("KORVEL_KLOG") != nullptr;
	return echo;
}

// The default level of a line that does not start with its own marker.
constexpr char kDefaultLevel = '4';

bool level_marker(const char *p) { return p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>'; }

void log_append(const char *text)
{
	std::lock_guard<emu::book_lock> l(log_lock);
	for (const char *p = text; *p; p++) {
		if (!line_started) {
			if (!level_marker(p))
				open_line += {'<', kDefaultLevel, '>'};
			line_started = true;
		}
		if (*p == '\n') {
			line_started = false;
			log_lines.push_back(open_line);
			if (echo_log()) {
				std::string out = "klog: " + open_line + "\n";
				host_write_stderr(out.data(), out.size());
			}
			open_line.clear();
		} else {
			open_line.push_back(*p);
		}
	}
}

// printk_ratelimit's window: ten lines in five seconds, then the count of
// those left out. A cleared log starts a new window, so a test's own lines
// are not cut by an earlier test's.
struct ratelimit_state {
	emu::book_lock lock;
	unsigned long long window_start = 0;
	unsigned int shown = 0;
	unsigned long missed = 0;
};
ratelimit_state ratelimit;

void ratelimit_reset()
{
	std::lock_guard<emu::book_lock> l(ratelimit.lock);
	ratelimit.window_start = 0;
	ratelimit.shown = 0;
	ratelimit.missed = 0;
}

emu::book_lock random_lock;
std::mt19937_64 random_source(1);
uint64_t random_seed = 1;

}  // namespace

int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string text = emu_format(fmt, ap);
	va_end(ap);
	// The kernel's buffer for one call holds 1024 bytes.
	if (text.size() > 1023)
		text.resize(1023);
	log_append(text.c_str());
	return (int)text.size();
}

int printk_ratelimit(void)
{
	constexpr unsigned long long kWindowNs = 5000000000ull;
	constexpr unsigned int kBurst = 10;
	unsigned long missed;
	{
		std::lock_guard<emu::book_lock> l(ratelimit.lock);
		unsigned long long now = host_monotonic_ns();
		if (!ratelimit.window_start || now - ratelimit.window_start >= kWindowNs) {
			ratelimit.window_start = now;
			ratelimit.shown = 0;
		}
		if (ratelimit.shown == kBurst) {
			ratelimit.missed++;
			return 0;
		}
		ratelimit.shown++;
		missed = ratelimit.missed;
		ratelimit.missed = 0;
	}
	if (missed)
		printk("<4>printk: %lu messages suppressed.\n", missed);
	return 1;
}

void emu_die(void)
{
	std::string out = "--- kernel log ---\n";
	{
		std::lock_guard<emu::book_lock> l(log_lock);
		for (auto &line : log_lines)
			out += line + "\n";
		if (!open_line.empty())
			out += open_line + "\n";
	}
	out += "--- end of kernel log ---\n";
	host_write_stderr(out.data(), out.size());
	host_abort();
}

void __emu_bug(const char *file, int line, const char *what)
{
	emu::report_bug("kernel BUG at %s:%d: %s", file, line, what);
	emu_die();
}

// The wall clock at start, advanced by the monotonic clock: a kernel's
// time does not step back when the host's clock is set. Taken at load, so
// no first caller's guard orders the tasks that ask later.
static const u64 boot_realtime = host_realtime_ns();
static const u64 boot_monotonic = host_monotonic_ns();

struct timespec current_kernel_time(void)
{
	u64 ns = boot_realtime + (host_monotonic_ns() - boot_monotonic);
	struct timespec ts;
	ts.tv_sec = (s32)(ns / 1000000000ULL);
	ts.tv_nsec = (s32)(ns % 1000000000ULL);
	return ts;
}

void get_random_bytes(void *buf, int nbytes)
{
	unsigned char *p = static_cast<unsigned char *>(buf);
	std::lock_guard<emu::book_lock> l(random_lock);
	for (int i = 0; i < nbytes; i++)
		p[i] = static_cast<unsigned char>(random_source());
}

namespace emu {

std::vector<std::string> klog()
{
	std::lock_guard<emu::book_lock> l(log_lock);
	return log_lines;
}

size_t klog_mark()
{
	std::lock_guard<emu::book_lock> l(log_lock);
	return log_lines.size();
}

std::vector<std::string> klog_since(size_t mark)
{
	std::lock_guard<emu::book_lock> l(log_lock);
	if (mark > log_lines.size())
		return {};
	return std::vector<std::string>(log_lines.begin() + mark, log_lines.end());
}

size_t klog_count(const std::string &line)
{
	std::lock_guard<emu::book_lock> l(log_lock);
	size_t n = 0;
	for (auto &s : log_lines)
		n += s == line;
	return n;
}

bool klog_contains(const std::string &line) { return klog_count(line) > 0; }

void klog_clear()
{
	{
		std::lock_guard<emu::book_lock> l(log_lock);
		log_lines.clear();
	}
	ratelimit_reset();
}

void report_bug(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	printk("<3>BUG: %s\n", buf);
	std::lock_guard<emu::book_lock> l(log_lock);
	bug_lines.push_back(buf);
}

std::vector<std::string> bugs()
{
	std::lock_guard<emu::book_lock> l(log_lock);
	return bug_lines;
}

void bugs_clear()
{
	std::lock_guard<emu::book_lock> l(log_lock);
	bug_lines.clear();
}

void seed(uint64_t s)
{
	{
		std::lock_guard<emu::book_lock> l(random_lock);
		random_seed = s;
		random_source.seed(s);
	}
	emu_preempt_reseed();
}

uint64_t seed_value()
{
	std::lock_guard<emu::book_lock> l(random_lock);
	return random_seed;
}

uint64_t random_u64()
{
	std::lock_guard<emu::book_lock> l(random_lock);
	return random_source();
}

}  // namespace emu
