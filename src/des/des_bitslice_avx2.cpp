// The AVX2 bitsliced engine: 256 blocks at a time in 256-bit words. Built
// with -mavx2 on x86 only; called only when the CPU has AVX2 and the OS
// saves the YMM registers.
#include <immintrin.h>

#include "des/des_bitslice.h"

namespace quorvel::bitslice {
namespace {

struct Avx2Ops {
  using W = __m256i;
  static constexpr std::size_t kLanes = 4;
  static W And(W a, W b) { return _mm256_and_si256(a, b); }
  static W Or(W a, W b) { return _mm256_or_si256(a, b); }
  static W Xor(W a, W b) { return _mm256_xor_si256(a, b); }
  static W AndNot(W a, W b) { return _mm256_andnot_si256(b, a); }
  static W Broadcast(const std::uint64_t* mask) {
    return _mm256_broadcastq_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(mask)));
  }
  static W Constant(std::uint64_t value) {
    return _mm256_set1_epi64x(static_cast<long long>(value));
  }
  template <int N>
  static W ShiftLeft(W a) {
    return _mm256_slli_epi64(a, N);
  }
  template <int N>
  static W ShiftRight(W a) {
    return _mm256_srli_epi64(a, N);
  }
  // The transpose's exchanges of whole bytes, 16-bit and 32-bit halves:
  // shifts and blends, four instructions where the masked XORs take six.
  template <int J>
  requires(J == 8 || J == 16 || J == 32) static void Exchange(W& low, W& high) {
    W l, h;
    if constexpr (J == 32) {
      l = _mm256_blend_epi32(low, _mm256_slli_epi64(high, 32), 0xAA);
      h = _mm256_blend_epi32(_mm256_srli_epi64(low, 32), high, 0xAA);
    } else if constexpr (J == 16) {
      l = _mm256_blend_epi16(low, _mm256_slli_epi32(high, 16), 0xAA);
      h = _mm256_blend_epi16(_mm256_srli_epi32(low, 16), high, 0xAA);
    } else {
      const W odd = _mm256_set1_epi16(static_cast<short>(0xFF00));
      l = _mm256_blendv_epi8(low, _mm256_slli_epi16(high, 8), odd);
      h = _mm256_blendv_epi8(_mm256_srli_epi16(low, 8), high, odd);
    }
    low = l;
    high = h;
  }
  static W Load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static void Store(std::uint8_t* p, W w) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), w); }
};

using Avx2Kernel = Kernel<Avx2Ops>;

}  // namespace

QUORVEL_SIMD_ENTRY void Avx2PrepareRoundKeys(RoundKeys& keys, const std::uint8_t k1[8],
                                             const std::uint8_t k2[8],
                                             TripleDesDirection direction) {
  Avx2Kernel::Prepare(keys, k1, k2, direction);
  _mm256_zeroupper();
}

QUORVEL_SIMD_ENTRY void Avx2CryptBlocks(const RoundKeys& keys, std::uint8_t* blocks,
                                        std::size_t count) {
  Avx2Kernel::Crypt(keys, blocks, count);
  _mm256_zeroupper();
}

}  // namespace quorvel::bitslice
