// Character device majors: registration, the lookup an open makes, and
// the unload check for devices a module left registered.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "emu/loader.h"
#include "linux/errno.h"
#include "linux/fs.h"
#include "linux/module.h"
#include "linux/sched.h"

#include "fs/file_table.h"

extern "C" int emu_fault_register_chrdev(unsigned long caller);

namespace {

constexpr unsigned int MAX_CHRDEV = 256;
// The kernel's table of majors has 255 slots: a free major is looked for
// from 254 down.
constexpr unsigned int DYNAMIC_MAJOR_TOP = 254;

struct char_device {
	const struct file_operations *fops;	/* none: the major is free */
	char name[64];
};

// A lock the race detector sees, as the kernel's own is: an open that finds
// a registered table is ordered after whatever its module set up before
// registering it (the owner among them).
std::mutex chrdevs_lock;
char_device chrdevs[MAX_CHRDEV];

void check_unload(struct module *mod, unsigned long start, unsigned long end, std::vector<std::string> &left)
{
	std::lock_guard<std::mutex> l(chrdevs_lock);
	for (unsigned int major = 1; major < MAX_CHRDEV; major++) {
		const struct file_operations *fops = chrdevs[major].fops;
		if (!fops)
			continue;
		unsigned long at = reinterpret_cast<unsigned long>(fops);
		if ((at >= start && at < end) || fops->owner == mod)
			left.push_back("character device " + std::to_string(major) + " (" + chrdevs[major].name +
				       ") still registered");
	}
}

struct register_check {
	register_check() { emu::register_unload_check(check_unload); }
} register_check_once;

}  // namespace

__attribute__((__noinline__)) int register_chrdev(unsigned int major, const char *name,
						  const struct file_operations *fops)
{
	const unsigned long caller = (unsigned long)__builtin_return_address(0);
	might_sleep();
	if (major >= MAX_CHRDEV || !fops)
		return -EINVAL;
	// The kernel allocates its record of the major first.
	if (emu_fault_register_chrdev(caller))
		return -ENOMEM;
	std::lock_guard<std::mutex> l(chrdevs_lock);
	bool dynamic = major == 0;
	if (dynamic) {
		for (major = DYNAMIC_MAJOR_TOP; major > 0 && chrdevs[major].fops; major--)
			;
		if (major == 0)
			return -EBUSY;
	} else if (chrdevs[major].fops) {
		return -EBUSY;
	}
	chrdevs[major].fops = fops;
	std::snprintf(chrdevs[major].name, sizeof(chrdevs[major].name), "%s", name ? name : "");
	return dynamic ? (int)major : 0;
}

namespace {

// The name is not compared, as in the kernel: the major alone identifies
// the device. A major that is not registered is left as it is.
void do_unregister(unsigned int major)
{
	might_sleep();
	std::lock_guard<std::mutex> l(chrdevs_lock);
	if (major == 0 || major >= MAX_CHRDEV)
		return;
	chrdevs[major].fops = nullptr;
	chrdevs[major].name[0] = 0;
}

}  // namespace

#if EMU_UNREGISTER_CHRDEV_INT
// 0 whether or not the major was registered, as these releases answer.
int unregister_chrdev(unsigned int major, const char *)
{
	do_unregister(major);
	return 0;
}
#else
void unregister_chrdev(unsigned int major, const char *) { do_unregister(major); }
#endif

const struct file_operations *emu_chrdev_get(unsigned int major)
{
	std::lock_guard<std::mutex> l(chrdevs_lock);
	if (major == 0 || major >= MAX_CHRDEV)
		return nullptr;
	const struct file_operations *fops = chrdevs[major].fops;
	// The module reference is taken under the lock, so a module cannot
	// unregister and unload between the lookup and the reference.
	if (!fops || !try_module_get(fops->owner))
		return nullptr;
	return fops;
}
