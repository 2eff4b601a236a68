/*
 * Signal numbers as on i386; __sigbit maps signal n to bit n-1 of a 64-bit mask, so SIGKILL is bit
 * 8.
 */
#ifndef _EMU_LINUX_SIGNAL_H
#define _EMU_LINUX_SIGNAL_H
#include "linux/types.h"
#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGTERM 15
#define SIGCHLD 17
#define SIGSTOP 19
#define SIGBUS 7
#ifndef _NSIG
#define _NSIG 64
#endif
static inline u64 __sigbit(int sig) { return 1ULL << (sig - 1); }
#endif
