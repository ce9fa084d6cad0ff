// What the fuzz targets share: byte streams over memory, the layout of a
// fuzz input and a check that stops the run when a property fails.
//
// A transform input is laid out as
//   byte 0      the most a single Read gives (0: all that is asked for), so
//               that short reads are explored too;
//   byte 1      when its top four bits are all set (0xf0 + n), n runs of
//               zeros (0 .. 15), each an eighth of the transforms' chunk
//               (8 KiB of 64 KiB), are put before the rest, so that small
//               inputs reach past the chunk boundaries. Only
//               one byte value in 16 does so: a mutation seldom turns a
//               small input into a large one, which runs far slower;
//   the rest    the bytes of the stream after those zeros.
// Inputs shorter than two bytes are a stream of those bytes alone.
#ifndef QUORVEL_TESTS_FUZZ_FUZZ_SUPPORT_H
#define QUORVEL_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "des/des.h"
#include "filecrypt/transform.h"
#include "support/memory_streams.h"

// Stops the run with a message when `condition` is false: libFuzzer saves
// the input, a replay run fails.
#define QUORVEL_FUZZ_CHECK(condition)                                                    \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace quorvel::fuzz {

// One run of zeros of a transform input (byte 1 above).
inline constexpr std::size_t kZeroRun = kStreamChunkSize / 8;

// The key of the transform targets.
inline constexpr std::uint8_t kFuzzKey[16] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1,
                                              0x0e, 0x32, 0x9a, 0x5c, 0x76, 0xa8, 0x1f, 0xe4};

struct StreamInput {
  std::size_t read_step = 0;  // 0: no limit
  std::vector<std::uint8_t> bytes;
};

inline StreamInput ParseStreamInput(const std::uint8_t* data, std::size_t size) {
  StreamInput input;
  if (size < 2) {
    input.bytes.assign(data, data + size);
    return input;
  }
  input.read_step = data[0];
  if ((data[1] & 0xf0) == 0xf0) input.bytes.assign(kZeroRun * (data[1] & 15), 0);
  input.bytes.insert(input.bytes.end(), data + 2, data + size);
  return input;
}

// The reference cipher under kFuzzKey, one block at a time, remembering
// the blocks it has done: it works a bit at a time, and the blocks checked
// repeat (the zeros before a chunk boundary, the same block in every run).
class ReferenceCipher {
 public:
  ReferenceCipher() {
    TripleDesMakeSubkeys(encrypt_subkeys_, kFuzzKey, kFuzzKey + 8, false);
    TripleDesMakeSubkeys(decrypt_subkeys_, kFuzzKey, kFuzzKey + 8, true);
  }
  void Encrypt(std::uint8_t block[8]) { Apply(block, encrypted_, encrypt_subkeys_); }
  void Decrypt(std::uint8_t block[8]) { Apply(block, decrypted_, decrypt_subkeys_); }

 private:
  struct Entry {
    bool used = false;
    std::uint8_t in[8];
    std::uint8_t out[8];
  };
  static constexpr std::size_t kEntries = 64;

  // The key is fixed, so its subkeys are made once: the reference's
  // schedule, the reference's rounds.
  static void Apply(std::uint8_t block[8], Entry (&memo)[kEntries],
                    const std::uint8_t (&subkeys)[288]) {
    std::size_t slot = 0;
    for (std::size_t i = 0; i < 8; ++i) slot = slot * 31 + block[i];
    Entry& entry = memo[slot % kEntries];
    if (!entry.used || std::memcmp(entry.in, block, 8) != 0) {
      std::memcpy(entry.in, block, 8);
      std::memcpy(entry.out, block, 8);
      TripleDesCryptBlockWithSubkeys(entry.out, subkeys);
      entry.used = true;
    }
    std::memcpy(block, entry.out, 8);
  }

  TripleDesSubkeys encrypt_subkeys_;
  TripleDesSubkeys decrypt_subkeys_;
  Entry encrypted_[kEntries];
  Entry decrypted_[kEntries];
};

// True for the blocks worth checking one by one against the reference
// cipher (which is slow) among `count`: the first and the last two, and the
// two on either side of each chunk boundary, where the transforms' chunks
// meet.
inline bool IsEdgeBlock(std::size_t index, std::size_t count) {
  const std::size_t offset = (8 * index) % kStreamChunkSize;
  return index < 2 || index + 2 >= count || offset < 16 || offset >= kStreamChunkSize - 16;
}

// The streams over memory are those of the tests: support/memory_streams.h.
// A stream input's read step (0: no limit) as MemoryReader's piece.
inline std::size_t ReadPiece(const StreamInput& input) {
  return input.read_step == 0 ? SIZE_MAX : input.read_step;
}

}  // namespace quorvel::fuzz

#endif  // QUORVEL_TESTS_FUZZ_FUZZ_SUPPORT_H
