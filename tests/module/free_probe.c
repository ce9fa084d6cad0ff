/* A replacement of free for one test program: while a marker is set, every
 * block given back to the allocator is searched for it before it goes back.
 * The C library's own calls (its stdio buffers among them) come here too, as
 * the C library lets a program replace its allocator functions. */
#define _GNU_SOURCE
#include <malloc.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>

#include "module/free_probe.h"

extern void __libc_free(void* block);

static _Atomic(const void*) watched_marker;
static atomic_size_t watched_size;
static atomic_int found;

void free(void* block) {
  const void* marker = atomic_load(&watched_marker);
  if (block != NULL && marker != NULL) {
    const size_t size = malloc_usable_size(block);
    if (memmem(block, size, marker, atomic_load(&watched_size)) != NULL) atomic_store(&found, 1);
  }
  __libc_free(block);
}

void FreeProbeWatch(const void* marker, size_t size) {
  atomic_store(&found, 0);
  atomic_store(&watched_size, size);
  atomic_store(&watched_marker, marker);
}

int FreeProbeStop(void) {
  atomic_store(&watched_marker, (const void*)NULL);
  return atomic_load(&found);
}
