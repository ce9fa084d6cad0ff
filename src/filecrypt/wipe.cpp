/*
 * Zeroes a buffer through a volatile pointer, so every store is performed.
 */
#include "filecrypt/wipe.h"

namespace quorvel {

void WipeBytes(void* bytes, std::size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

}  // namespace quorvel
