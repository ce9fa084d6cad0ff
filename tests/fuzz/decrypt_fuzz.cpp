// Decryption of arbitrary bytes (DecryptStream): it never crashes or
// touches memory it should not, and what it writes has the length the
// source's length and trailer call for, block by block the decryption of
// the source.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"

namespace {

using quorvel::fuzz::kFuzzKey;

quorvel::fuzz::ReferenceCipher reference;

// Checks block `index` of the output against the reference cipher: the
// first `used` bytes of the decryption of source block `index`.
void CheckBlock(const std::vector<std::uint8_t>& source, const std::vector<std::uint8_t>& output,
                std::size_t index, std::size_t used) {
  std::uint8_t block[8];
  std::memcpy(block, source.data() + 8 * index, 8);
  reference.Decrypt(block);
  QUORVEL_FUZZ_CHECK(std::memcmp(block, output.data() + 8 * index, used) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvel::fuzz::StreamInput input = quorvel::fuzz::ParseStreamInput(data, size);
  const std::vector<std::uint8_t>& source = input.bytes;
  quorvel::test::MemoryReader reader(source, quorvel::fuzz::ReadPiece(input));
  quorvel::test::MemoryWriter writer;

  const quorvel::Failure failure = quorvel::DecryptStream(reader, writer, kFuzzKey);
  const std::vector<std::uint8_t>& output = writer.written;
  // Finish once at most, and nothing written after it.
  QUORVEL_FUZZ_CHECK(writer.finishes <= 1 && writer.writes_after_finish == 0);

  // The outcome by source length N, with k = N div 8 blocks.
  const std::size_t n = source.size();
  const std::size_t blocks = n / 8;
  std::size_t whole = blocks;  // blocks written whole
  std::size_t last = 0;        // bytes written of a final block after them
  bool bad_trailer = false;
  if (blocks > 0 && n % 8 == 1) {
    const std::uint8_t trailer = source[n - 1];
    whole = blocks - 1;
    if (trailer >= '0' && trailer <= '7') {
      last = trailer == '0' ? 8 : trailer - '0';
    } else {
      bad_trailer = true;
    }
  }
  if (bad_trailer) {
    QUORVEL_FUZZ_CHECK(failure.step == quorvel::FailureStep::BadTrailer);
  } else {
    QUORVEL_FUZZ_CHECK(failure.ok());
    QUORVEL_FUZZ_CHECK(writer.finishes == 1);
  }
  QUORVEL_FUZZ_CHECK(output.size() == 8 * whole + last);

  // The content, against the reference cipher: the first and the last two
  // whole blocks, those on either side of a 64 KiB boundary (where the
  // transform's chunks meet) and the final block.
  for (std::size_t i = 0; i < whole; ++i) {
    if (quorvel::fuzz::IsEdgeBlock(i, whole)) CheckBlock(source, output, i, 8);
  }
  if (last > 0) CheckBlock(source, output, whole, last);
  return 0;
}
