// Test-side views of the driver's records, compiled with the driver's own
// headers (see probe.cpp). Host code may include this header.
#ifndef TESTS_PROBE_H
#define TESTS_PROBE_H
#ifdef __cplusplus
extern "C" {
#endif
struct file;
// The handle's Backup, or 0 when the file holds none.
const void *probe_backup(struct file *f);
int probe_ioctl_count(struct file *f);
unsigned int probe_state(struct file *f);
#ifdef __cplusplus
}
#endif
#endif
