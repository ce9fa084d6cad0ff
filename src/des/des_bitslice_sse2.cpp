// The SSE2 bitsliced engine: 128 blocks at a time in 128-bit words. Built
// with -msse2 on x86 only; called only when the CPU has SSE2.
#include <emmintrin.h>

#include "des/des_bitslice.h"

namespace quorvel::bitslice {
namespace {

// Supplies the gates, shifts, loads and stores from which Kernel builds its rounds and transposes,
// over words of two 64-bit lanes. It has no Exchange of its own, so each transpose step uses the
// kernel's masked XORs.
struct Sse2Ops {
  using W = __m128i;
  static constexpr std::size_t kLanes = 2;
  static W And(W a, W b) { return _mm_and_si128(a, b); }
  static W Or(W a, W b) { return _mm_or_si128(a, b); }
  static W Xor(W a, W b) { return _mm_xor_si128(a, b); }
  // The intrinsic complements its first operand, hence the swap: a = 1100 and b = 1010 give 0100.
  static W AndNot(W a, W b) { return _mm_andnot_si128(b, a); }
  static W Broadcast(const std::uint64_t* mask) {
    // Reads just the 8 bytes of one mask; a 16-byte load would run into the next one.
    const W low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(mask));
    return _mm_unpacklo_epi64(low, low);
  }
  static W Constant(std::uint64_t value) { return _mm_set1_epi64x(static_cast<long long>(value)); }
  template <int N>
  static W ShiftLeft(W a) {
    return _mm_slli_epi64(a, N);
  }
  template <int N>
  static W ShiftRight(W a) {
    return _mm_srli_epi64(a, N);
  }
  static W Load(const std::uint8_t* p) {
    // The unaligned form, because `blocks` is a plain byte pointer with no alignment promised.
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static void Store(std::uint8_t* p, W w) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), w); }
};

using Sse2Kernel = Kernel<Sse2Ops>;

}  // namespace

QUORVEL_SIMD_ENTRY void Sse2PrepareRoundKeys(RoundKeys& keys, const std::uint8_t k1[8],
                                             const std::uint8_t k2[8],
                                             TripleDesDirection direction) {
  Sse2Kernel::Prepare(keys, k1, k2, direction);
}

// A count of 300 runs as two batches of 128 in place, then 44 blocks through the kernel's
// zero-padded copy.
QUORVEL_SIMD_ENTRY void Sse2CryptBlocks(const RoundKeys& keys, std::uint8_t* blocks,
                                        std::size_t count) {
  Sse2Kernel::Crypt(keys, blocks, count);
}

}  // namespace quorvel::bitslice
