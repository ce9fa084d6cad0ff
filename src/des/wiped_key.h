// The two-key triple-DES key while it is held: one owner for the 16 key
// bytes of a call or a run, wiped whenever it goes.
#ifndef QUORVEL_DES_WIPED_KEY_H
#define QUORVEL_DES_WIPED_KEY_H

#include <cstdint>

#include "des/des.h"
#include "platform/wipe.h"

namespace quorvel {

// Bytes 0..7 are K1, bytes 8..15 are K2 (CipherKey); zeros until filled,
// wiped when it goes out of scope.
struct WipedKey {
  CipherKey bytes = {};
  WipedKey() = default;
  ~WipedKey() { WipeBytes(bytes, sizeof bytes); }
  WipedKey(const WipedKey&) = delete;
  WipedKey& operator=(const WipedKey&) = delete;
};

}  // namespace quorvel

#endif  // QUORVEL_DES_WIPED_KEY_H
