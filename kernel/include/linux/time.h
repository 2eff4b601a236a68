#ifndef _EMU_LINUX_TIME_H
#define _EMU_LINUX_TIME_H
#include "linux/types.h"
/* Seconds and nanoseconds in longs: 32-bit signed on i386. The C library
 * lays its own out alike, so only one definition is kept. */
#ifndef _STRUCT_TIMESPEC
#define _STRUCT_TIMESPEC 1
#define __timespec_defined 1
struct timespec {
	long tv_sec;
	long tv_nsec;
};
#endif
__KERNEL_C struct timespec current_kernel_time(void);
#endif
