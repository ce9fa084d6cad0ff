// The portable bitsliced engine: 64 blocks at a time in uint64_t words, plain
// C++ for every platform (32-bit ones included).
#include "des/des_bitslice.h"

namespace quorvel::bitslice {
namespace {

struct PortableOps {
  using W = std::uint64_t;
  static constexpr std::size_t kLanes = 1;
  static W And(W a, W b) { return a & b; }
  static W Or(W a, W b) { return a | b; }
  static W Xor(W a, W b) { return a ^ b; }
  static W AndNot(W a, W b) { return a & ~b; }
  static W Broadcast(const std::uint64_t* mask) { return *mask; }
  static W Constant(std::uint64_t value) { return value; }
  template <int N>
  static W ShiftLeft(W a) {
    return a << N;
  }
  template <int N>
  static W ShiftRight(W a) {
    return a >> N;
  }
  // Byte by byte, so that the result is the same on any byte order.
  static W Load(const std::uint8_t* p) {
    W w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
    return w;
  }
  static void Store(std::uint8_t* p, W w) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(w >> (8 * i));
  }
};

using PortableKernel = Kernel<PortableOps>;

}  // namespace

void PortablePrepareRoundKeys(RoundKeys& keys, const std::uint8_t k1[8], const std::uint8_t k2[8],
                              TripleDesDirection direction) {
  PortableKernel::Prepare(keys, k1, k2, direction);
}

void PortableCryptBlocks(const RoundKeys& keys, std::uint8_t* blocks, std::size_t count) {
  PortableKernel::Crypt(keys, blocks, count);
}

}  // namespace quorvel::bitslice
