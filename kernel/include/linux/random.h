/*
 * Declares the call that fills nbytes of buf with random bytes.
 */
#ifndef _EMU_LINUX_RANDOM_H
#define _EMU_LINUX_RANDOM_H
#include "linux/types.h"
__KERNEL_C void get_random_bytes(void *buf, int nbytes);
#endif
