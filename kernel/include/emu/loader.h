// The module loader, as insmod and rmmod see it.
#ifndef EMU_LOADER_H
#define EMU_LOADER_H
#include <string>
#include <vector>

struct module;

namespace emu {

// Loads the module and runs its init entry: 0, or the init's error (and
// then nothing of the module stays); -EEXIST when it is loaded already,
// -EBUSY when an unloaded copy's code is still in use.
int insmod(const std::string &path, struct module **out = nullptr);
// Refused with -EBUSY while references are held, -ENOENT for a module not
// loaded; otherwise runs the exit entry, reports as bugs whatever the
// module left behind, and unloads it. A kernel thread still running the
// module's code keeps the code mapped, so it can end without a crash.
int rmmod(struct module *mod);
struct module *find_module(const char *name);
// What of an unloaded module the kernel still held at its unload.
std::vector<std::string> last_unload_leftovers();

// Subsystems check at unload that nothing of theirs still belongs to the
// module's code or data, [start, end); each leftover is one line.
using unload_check = void (*)(struct module *mod, unsigned long start, unsigned long end,
			      std::vector<std::string> &leftovers);
void register_unload_check(unload_check check);
// The module whose code or data holds addr, if any.
struct module *module_at(unsigned long addr);

}  // namespace emu
#endif
