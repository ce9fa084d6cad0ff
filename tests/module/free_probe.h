/* Searches the blocks a program frees for a marker (free_probe.c). */
#ifndef QUORVEL_TESTS_MODULE_FREE_PROBE_H
#define QUORVEL_TESTS_MODULE_FREE_PROBE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* From now on, every freed block is searched for the `size` bytes at
 * `marker` (which must stay valid until FreeProbeStop). */
void FreeProbeWatch(const void* marker, size_t size);

/* Stops searching; 1 when a freed block held the marker since the watch
 * began, 0 otherwise. */
int FreeProbeStop(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_TESTS_MODULE_FREE_PROBE_H */
