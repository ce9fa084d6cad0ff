// Wiping what held key material or plain text once it is no longer needed:
// the one wipe of every layer, in the lowest so that each can use it.
#ifndef QUORVEL_PLATFORM_WIPE_H
#define QUORVEL_PLATFORM_WIPE_H

#include <cstddef>
#include <cstring>

namespace quorvel {

// Overwrites `size` bytes at `bytes` with zeros, at the speed of memset, in a
// way the compiler cannot drop as dead stores even when the memory is freed
// or goes out of scope right after. `bytes` may be null when `size` is 0.
inline void WipeBytes(void* bytes, std::size_t size) {
  if (size == 0) return;
  std::memset(bytes, 0, size);
#if defined(__GNUC__)
  // The empty statement claims to read the memory through `bytes`, so the
  // stores before it stay.
  __asm__ __volatile__("" : : "r"(bytes) : "memory");
#else
  // The compiler cannot know what a volatile pointer calls, so the call and
  // its stores stay.
  void* (*volatile const set)(void*, int, std::size_t) = std::memset;
  set(bytes, 0, size);
#endif
}

}  // namespace quorvel

#endif  // QUORVEL_PLATFORM_WIPE_H
