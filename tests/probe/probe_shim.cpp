// Probes of the driver's thin layer over module references and device
// registration.
#include <linux/fs.h>
#include <linux/module.h>

#include "korlib.h"
#include "probe.h"

#define CALL(name) ((__typeof__(&name))probe_sym(#name))

int probe_korModGet(void) { return CALL(korModGet)(); }
void probe_korModPut(void) { CALL(korModPut)(); }

int probe_korModRegister_taken(unsigned int major, int *owner_set)
{
	static struct file_operations fops;
	int ret = CALL(korModRegister)(major, "second", &fops);
	*owner_set = fops.owner == (struct module *)probe_sym("__this_module");
	return ret;
}
