// Encryption of arbitrary data, then decryption (EncryptStream and
// DecryptStream): the encryption has the format's length, trailer digit,
// cipher blocks and filler, and the decryption gives the data back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"

namespace {
quorvel::fuzz::ReferenceCipher reference;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvel::fuzz::kFuzzKey;
  const quorvel::fuzz::StreamInput input = quorvel::fuzz::ParseStreamInput(data, size);
  const std::vector<std::uint8_t>& plain = input.bytes;
  const std::size_t length = plain.size();

  quorvel::test::MemoryReader plain_reader(plain, quorvel::fuzz::ReadPiece(input));
  quorvel::test::MemoryWriter cipher_writer;
  QUORVEL_FUZZ_CHECK(quorvel::EncryptStream(plain_reader, cipher_writer, kFuzzKey).ok());
  QUORVEL_FUZZ_CHECK(cipher_writer.finishes == 1 && cipher_writer.writes_after_finish == 0);
  const std::vector<std::uint8_t>& cipher = cipher_writer.written;

  const std::size_t blocks = (length + 7) / 8;
  QUORVEL_FUZZ_CHECK(cipher.size() == 8 * blocks + 1);
  QUORVEL_FUZZ_CHECK(cipher.back() == '0' + length % 8);

  // Whole blocks, against the reference cipher: those at the edges of the
  // stream and of its 64 KiB chunks.
  const std::size_t whole = length / 8;
  for (std::size_t i = 0; i < whole; ++i) {
    if (!quorvel::fuzz::IsEdgeBlock(i, whole)) continue;
    std::uint8_t block[8];
    std::memcpy(block, plain.data() + 8 * i, 8);
    reference.Encrypt(block);
    QUORVEL_FUZZ_CHECK(std::memcmp(block, cipher.data() + 8 * i, 8) == 0);
  }
  // A short last block: its plain part, then the filler, which is the tail
  // of the cipher block before it (zeros when there is none).
  if (const std::size_t rest = length % 8; rest != 0) {
    std::uint8_t block[8];
    std::memcpy(block, cipher.data() + 8 * whole, 8);
    reference.Decrypt(block);
    QUORVEL_FUZZ_CHECK(std::memcmp(block, plain.data() + 8 * whole, rest) == 0);
    std::uint8_t filler[8] = {};
    if (whole > 0) std::memcpy(filler, cipher.data() + 8 * (whole - 1), 8);
    QUORVEL_FUZZ_CHECK(std::memcmp(block + rest, filler + rest, 8 - rest) == 0);
  }

  quorvel::test::MemoryReader cipher_reader(cipher, quorvel::fuzz::ReadPiece(input));
  quorvel::test::MemoryWriter plain_writer;
  QUORVEL_FUZZ_CHECK(quorvel::DecryptStream(cipher_reader, plain_writer, kFuzzKey).ok());
  QUORVEL_FUZZ_CHECK(plain_writer.finishes == 1 && plain_writer.writes_after_finish == 0);
  QUORVEL_FUZZ_CHECK(plain_writer.written == plain);
  return 0;
}
