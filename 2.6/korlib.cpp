#include <linux/module.h>
static int korInit(void) { return 0; }
static void korExit(void) {}
module_init(korInit);
module_exit(korExit);
