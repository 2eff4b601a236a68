// The host side of the probe: symbols of the loaded korvel module.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "emu/loader.h"
#include "tests/probe/probe.h"

#include "linux/module.h"

void *probe_sym(const char *name)
{
	struct module *mod = emu::find_module("korvel");
	void *sym = mod ? dlsym(mod->handle, name) : nullptr;
	if (!sym) {
		std::fprintf(stderr, "probe: korvel has no symbol %s\n", name);
		std::abort();
	}
	return sym;
}
