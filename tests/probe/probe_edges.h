// Test-side probes for the engine's edge cases.
// Locks of a store, held from the test's side.
#ifndef TESTS_PROBE_EDGES_H
#define TESTS_PROBE_EDGES_H
#ifdef __cplusplus
extern "C" {
#endif

// A bucket's semaphore, taken and given back from the test's side.
void probe_bucket_down(void *b, unsigned int bucket);
void probe_bucket_up(void *b, unsigned int bucket);
// The store's cacheUsers, held exclusively from the test's side.
void probe_cache_users_down_write(void *b);
void probe_cache_users_up_write(void *b);

#ifdef __cplusplus
}
#endif
#endif
