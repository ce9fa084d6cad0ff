// The stream transforms against a block-by-block computation of the format
// (the cipher from the portable engine, the edge cases decrypted with the
// reference): the exact bytes of the format, the decryption outcome by
// source length, and the failures of reading, writing and the trailer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "des/des.h"
#include "des/engine.h"
#include "support/expected_encryption.h"
#include "support/memory_streams.h"
#include "filecrypt/transform.h"
#include "support/test_support.h"

namespace quorvel::test {
namespace {

using Key = std::array<std::uint8_t, 16>;

constexpr std::size_t kChunk = 64 * 1024;  // the transforms' buffer size

Key RandomKey(std::mt19937_64& rng) {
  Key key;
  for (auto& b : key) b = static_cast<std::uint8_t>(rng());
  return key;
}

Bytes DecryptedBlock(const std::uint8_t* cipher, const Key& key) {
  std::uint8_t block[8];
  std::memcpy(block, cipher, 8);
  TripleDesDecryptBlock(block, key.data(), key.data() + 8);
  return Bytes(block, block + 8);
}

// Index of the first difference, or "none", so that a failure on a large
// output stays readable.
std::string Compare(const Bytes& actual, const Bytes& expected) {
  if (actual == expected) return "none";
  const auto mismatch =
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return "sizes " + std::to_string(actual.size()) + " vs " + std::to_string(expected.size()) +
         ", first difference at byte " + std::to_string(mismatch.first - actual.begin());
}

struct Outcome {
  Failure failure;
  Bytes output;
  int finishes = 0;
};

Outcome Transform(Failure (*transform)(ByteReader&, ByteWriter&, const std::uint8_t[16],
                                       TransformProgress),
                  const Bytes& source, const Key& key, std::size_t piece) {
  MemoryReader reader(source, piece);
  MemoryWriter writer;
  Outcome run;
  run.failure = transform(reader, writer, key.data(), TransformProgress{});
  run.output = writer.written;
  run.finishes = writer.finishes;
  return run;
}

Outcome Encrypt(const Bytes& source, const Key& key, std::size_t piece = SIZE_MAX) {
  return Transform(&EncryptStream, source, key, piece);
}

Outcome Decrypt(const Bytes& source, const Key& key, std::size_t piece = SIZE_MAX) {
  return Transform(&DecryptStream, source, key, piece);
}

// Lengths around every block boundary and around the transforms' buffer.
const std::size_t kLengths[] = {0,          1,          2,          7,          8,
                                9,          15,         16,         17,         23,
                                24,         25,         kChunk - 9, kChunk - 1, kChunk,
                                kChunk + 1, kChunk + 7, kChunk + 8, kChunk + 9, 2 * kChunk + 3};

// Reads in whole, in 1-byte and in odd 13-byte pieces: the transforms must
// not depend on how the reader splits the bytes.
const std::size_t kPieces[] = {SIZE_MAX, 13, 1};

TEST(EncryptStream, GivesTheFormatsBytesForEveryLength) {
  auto rng = SeededGenerator();
  const Key key = RandomKey(rng);
  for (const std::size_t length : kLengths) {
    const Bytes source = RandomBytes(rng, length);
    const Bytes expected = ExpectedEncryption(source, key.data());
    ASSERT_EQ(expected.size(), 8 * ((length + 7) / 8) + 1);
    for (const std::size_t piece : kPieces) {
      if (piece == 1 && length > 4 * kChunk) continue;
      const Outcome run = Encrypt(source, key, piece);
      SCOPED_TRACE("length " + std::to_string(length) + ", piece " + std::to_string(piece));
      ASSERT_TRUE(run.failure.ok());
      EXPECT_EQ(Compare(run.output, expected), "none");
      EXPECT_EQ(run.finishes, 1);
    }
  }
}

TEST(EncryptStream, EdgeCasesOfTheFormat) {
  const Key key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                   0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

  // An empty source: the trailer "0" alone.
  EXPECT_EQ(Encrypt({}, key).output, Bytes{'0'});

  // A full block: 9 bytes ending "0"; 9 bytes of source: 17 ending "1".
  const Bytes eight = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
  Outcome run = Encrypt(eight, key);
  ASSERT_EQ(run.output.size(), 9u);
  EXPECT_EQ(run.output.back(), '0');
  EXPECT_EQ(DecryptedBlock(run.output.data(), key), eight);
  Bytes nine = eight;
  nine.push_back('I');
  run = Encrypt(nine, key);
  ASSERT_EQ(run.output.size(), 17u);
  EXPECT_EQ(run.output.back(), '1');

  // Under one block: the source, then zero filler, in one block; "3".
  run = Encrypt({'x', 'y', 'z'}, key);
  ASSERT_EQ(run.output.size(), 9u);
  EXPECT_EQ(run.output.back(), '3');
  EXPECT_EQ(DecryptedBlock(run.output.data(), key), (Bytes{'x', 'y', 'z', 0, 0, 0, 0, 0}));

  // Equal blocks give equal cipher blocks (ECB).
  const Bytes twice = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  run = Encrypt(twice, key);
  ASSERT_EQ(run.output.size(), 17u);
  EXPECT_TRUE(std::equal(run.output.begin(), run.output.begin() + 8, run.output.begin() + 8));

  // The filler of a short last block is the tail of the previous cipher
  // block: 8 + 3 bytes, the last block's plain text past byte 3 is bytes
  // 3..7 of cipher block 0.
  Bytes eleven = eight;
  eleven.insert(eleven.end(), {'i', 'j', 'k'});
  run = Encrypt(eleven, key);
  ASSERT_EQ(run.output.size(), 17u);
  const Bytes last = DecryptedBlock(run.output.data() + 8, key);
  EXPECT_EQ(Bytes(last.begin(), last.begin() + 3), (Bytes{'i', 'j', 'k'}));
  EXPECT_EQ(Bytes(last.begin() + 3, last.end()),
            Bytes(run.output.begin() + 3, run.output.begin() + 8));

  // The same source under the same key gives the same file every time.
  EXPECT_EQ(Encrypt(eleven, key).output, run.output);
}

TEST(Transforms, DecryptionUndoesEncryption) {
  auto rng = SeededGenerator();
  const Key key = RandomKey(rng);
  std::vector<std::size_t> lengths(std::begin(kLengths), std::end(kLengths));
  for (std::size_t length = 0; length <= 300; ++length) lengths.push_back(length);
  for (const std::size_t length : lengths) {
    const Bytes source = RandomBytes(rng, length);
    const std::size_t piece = 1 + rng() % 4096;
    const Outcome encrypted = Encrypt(source, key, piece);
    ASSERT_TRUE(encrypted.failure.ok());
    const Outcome decrypted = Decrypt(encrypted.output, key, 1 + rng() % 4096);
    SCOPED_TRACE("length " + std::to_string(length));
    ASSERT_TRUE(decrypted.failure.ok());
    EXPECT_EQ(Compare(decrypted.output, source), "none");
  }
}

// Decryption by source length N: nothing below 8; 8k + 1 is k - 1 blocks
// and the trailer's count of block k ("0" = 8); 8k and 8k + r (r = 2..7)
// are k whole blocks, the last r bytes ignored.
TEST(DecryptStream, OutcomeFollowsTheSourceLength) {
  struct Case {
    std::size_t length;
    char trailer;  // the last byte, for lengths 8k + 1
    std::size_t blocks_whole;
    std::size_t final_bytes;  // bytes of the block before the trailer
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {1, '0', 0, 0},  // the encryption of an empty file
      {1, 'x', 0, 0},  // no block, so no trailer is looked at
      {2, 0, 0, 0},
      {7, 0, 0, 0},
      {8, 0, 1, 0},
      {9, '0', 0, 8},
      {9, '3', 0, 3},
      {9, '7', 0, 7},
      {10, 0, 1, 0},
      {15, 0, 1, 0},
      {16, 0, 2, 0},
      {17, '1', 1, 1},
      {18, 0, 2, 0},
      {kChunk, 0, kChunk / 8, 0},
      {kChunk + 1, '5', kChunk / 8 - 1, 5},
      {kChunk + 2, 0, kChunk / 8, 0},
      {kChunk + 9, '2', kChunk / 8, 2},
      {kChunk + 10, 0, kChunk / 8 + 1, 0},
      {2 * kChunk + 1, '0', 2 * kChunk / 8 - 1, 8},
  };
  auto rng = SeededGenerator();
  const Key key = RandomKey(rng);
  for (const Case& c : cases) {
    Bytes source = RandomBytes(rng, c.length);
    if (c.length % 8 == 1) source.back() = static_cast<std::uint8_t>(c.trailer);
    const std::size_t blocks = c.blocks_whole + (c.final_bytes > 0 ? 1 : 0);
    Bytes expected(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(8 * blocks));
    PortableBlocks(TripleDesDirection::Decrypt, expected.data(), blocks, key.data());
    expected.resize(8 * c.blocks_whole + c.final_bytes);
    for (const std::size_t piece : kPieces) {
      SCOPED_TRACE("length " + std::to_string(c.length) + ", piece " + std::to_string(piece));
      const Outcome run = Decrypt(source, key, piece);
      ASSERT_TRUE(run.failure.ok());
      EXPECT_EQ(Compare(run.output, expected), "none");
      EXPECT_EQ(run.finishes, 1);
    }
  }
}

TEST(DecryptStream, BadTrailerFailsWithoutWritingTheFinalBlock) {
  auto rng = SeededGenerator();
  const Key key = RandomKey(rng);
  for (const std::size_t length : {std::size_t{9}, std::size_t{17}, kChunk + 1, kChunk + 9}) {
    for (const int trailer :
         {int{'8'}, int{'9'}, int{'/'}, int{':'}, int{'a'}, 0x00, 0xFF, 0x33 + 0x80}) {
      Bytes source = RandomBytes(rng, length);
      source.back() = static_cast<std::uint8_t>(trailer);
      const Outcome run = Decrypt(source, key);
      SCOPED_TRACE("length " + std::to_string(length) + ", trailer " + std::to_string(trailer));
      EXPECT_EQ(run.failure.step, FailureStep::BadTrailer);
      EXPECT_EQ(run.failure.file, FileRole::Source);
      // Exactly the blocks before the final one.
      ASSERT_EQ(run.output.size(), length - 9);
      if (length > 9) {
        EXPECT_EQ(Bytes(run.output.end() - 8, run.output.end()),
                  DecryptedBlock(source.data() + length - 17, key));
      }
    }
  }
}

// Each chunk goes to the destination in one write, the last one together
// with what ends the output (the trailer, or the used bytes of the final
// block): no write is split, and none is empty.
TEST(Transforms, EachChunkIsOneWriteWithTheEndInTheLast) {
  auto rng = SeededGenerator();
  const Key key = RandomKey(rng);
  using Sizes = std::vector<std::size_t>;
  struct Case {
    std::size_t length;  // plain text bytes
    Sizes encrypt;       // the sizes of the Write calls, in order
    Sizes decrypt;
  };
  const Case cases[] = {
      {0, {1}, {}},
      {1, {9}, {1}},
      {8, {9}, {8}},
      {9, {17}, {9}},
      {kChunk - 9, {kChunk - 8 + 1}, {kChunk - 9}},
      {kChunk - 1, {kChunk + 1}, {kChunk - 8, 7}},
      {kChunk, {kChunk, 1}, {kChunk - 8, 8}},
      {kChunk + 1, {kChunk, 9}, {kChunk - 8, 9}},
      {2 * kChunk + 3, {kChunk, kChunk, 9}, {kChunk - 8, kChunk, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    const Bytes plain = RandomBytes(rng, c.length);
    MemoryReader plain_reader(plain);
    MemoryWriter cipher;
    ASSERT_TRUE(EncryptStream(plain_reader, cipher, key.data()).ok());
    EXPECT_EQ(cipher.write_sizes, c.encrypt) << "encrypt";
    MemoryReader cipher_reader(cipher.written);
    MemoryWriter back;
    ASSERT_TRUE(DecryptStream(cipher_reader, back, key.data()).ok());
    EXPECT_EQ(back.write_sizes, c.decrypt) << "decrypt";
    EXPECT_EQ(back.written, plain);
  }
}

TEST(Transforms, ReadErrorsFailAndEncryptionWritesNoTrailer) {
  auto rng = SeededGenerator();
  const Key key = RandomKey(rng);
  const Bytes source = RandomBytes(rng, 2 * kChunk + 17);
  for (const std::size_t fail_at :
       {std::size_t{0}, std::size_t{5}, std::size_t{8}, kChunk, kChunk + 3, 2 * kChunk + 16}) {
    SCOPED_TRACE("read error after " + std::to_string(fail_at) + " bytes");
    MemoryReader encrypt_reader(source, SIZE_MAX, fail_at);
    MemoryWriter encrypt_writer;
    const Failure encrypted = EncryptStream(encrypt_reader, encrypt_writer, key.data());
    EXPECT_EQ(encrypted.step, FailureStep::Read);
    EXPECT_EQ(encrypted.file, FileRole::Source);
    EXPECT_EQ(encrypted.system_error, EIO);
    // Only whole cipher blocks of data that was read, never a trailer.
    EXPECT_EQ(encrypt_writer.written.size() % 8, 0u);
    EXPECT_LE(encrypt_writer.written.size(), fail_at);

    MemoryReader decrypt_reader(source, 4000, fail_at);
    MemoryWriter decrypt_writer;
    const Failure decrypted = DecryptStream(decrypt_reader, decrypt_writer, key.data());
    EXPECT_EQ(decrypted.step, FailureStep::Read);
    EXPECT_EQ(decrypted.file, FileRole::Source);
    EXPECT_EQ(decrypted.system_error, EIO);
    EXPECT_LE(decrypt_writer.written.size(), fail_at);
  }
}

TEST(Transforms, WriteAndFinishErrorsFail) {
  auto rng = SeededGenerator();
  const Key key = RandomKey(rng);
  const Bytes source = RandomBytes(rng, kChunk + 20);
  const Bytes encrypted = ExpectedEncryption(source, key.data());
  const std::size_t blocks_bytes = encrypted.size() - 1;

  struct Case {
    const char* name;
    bool decrypt;
    const Bytes* input;
    std::size_t capacity;
    bool finish_fails;
    std::size_t kept;  // what the destination keeps
  };
  const Case cases[] = {
      {"encrypt, nothing fits", false, &source, 0, false, 0},
      // The last blocks go out with the trailer, in one write: refused
      // whole when the trailer does not fit, the first chunk kept.
      {"encrypt, the trailer does not fit", false, &source, blocks_bytes, false, kChunk},
      {"encrypt, flushing fails", false, &source, SIZE_MAX, true, encrypted.size()},
      {"decrypt, nothing fits", true, &encrypted, 0, false, 0},
      // The first write holds all but the last 8 bytes of the first chunk
      // (they might be the final block); the rest goes in the last.
      {"decrypt, the last block does not fit", true, &encrypted, kChunk + 16, false, kChunk - 8},
      {"decrypt, flushing fails", true, &encrypted, SIZE_MAX, true, source.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader reader(*c.input);
    MemoryWriter writer(c.capacity, c.finish_fails);
    const Failure failure = c.decrypt ? DecryptStream(reader, writer, key.data())
                                      : EncryptStream(reader, writer, key.data());
    EXPECT_EQ(failure.step, FailureStep::Write);
    EXPECT_EQ(failure.file, FileRole::Destination);
    EXPECT_EQ(failure.system_error, ENOSPC);
    EXPECT_EQ(writer.written.size(), c.kept);
    EXPECT_TRUE(std::equal(writer.written.begin(), writer.written.end(),
                           (c.decrypt ? source : encrypted).begin()));
  }

  // An empty output is still finished, and its flush failure seen.
  MemoryReader reader(Bytes{'0'});
  MemoryWriter writer(SIZE_MAX, true);
  EXPECT_EQ(DecryptStream(reader, writer, key.data()).step, FailureStep::Write);
}

TEST(Transforms, ReportProgressUpToTheWholeSource) {
  const Key key = {};
  const Bytes source(3 * kChunk + 5, 0x5A);
  for (const bool decrypt : {false, true}) {
    std::vector<std::uint64_t> reports;
    const TransformProgress progress{
        [](void* context, std::uint64_t done) {
          static_cast<std::vector<std::uint64_t>*>(context)->push_back(done);
        },
        &reports};
    MemoryReader reader(source);
    MemoryWriter writer;
    const Failure failure = decrypt ? DecryptStream(reader, writer, key.data(), progress)
                                    : EncryptStream(reader, writer, key.data(), progress);
    ASSERT_TRUE(failure.ok());
    ASSERT_GE(reports.size(), 3u);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), source.size());
  }
}

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

// Runs the work in pieces of `piece` blocks, last piece first: the
// transforms may not depend on the order or the split of the cipher work.
// Counts the blocks it was given, so a transform that bypasses it shows.
class BackwardsExecutor final : public BlockExecutor {
 public:
  explicit BackwardsExecutor(std::size_t piece) : piece_(piece) {}
  void Run(std::size_t count, Work work, void* context) override {
    blocks += count;
    std::size_t end = count;
    while (end > 0) {
      const std::size_t first = end > piece_ ? end - piece_ : 0;
      work(context, first, end - first);
      end = first;
    }
  }
  std::size_t blocks = 0;

 private:
  std::size_t piece_;
};

// Any chunk size and any executor give the format's bytes, both ways.
TEST(StreamOptions, AnyChunkAndExecutorGiveTheSameBytes) {
  std::mt19937_64 rng(13);
  const Key key = RandomKey(rng);
  const std::size_t lengths[] = {0, 1, 7, 8, 9, 17, 4095, 4096, 4097, 4105, 3 * 4096 + 5, 70001};
  for (std::size_t length : lengths) {
    const Bytes source = RandomBytes(rng, length);
    const Bytes expected = ExpectedEncryption(source, key.data());
    for (std::size_t chunk : {std::size_t{0}, std::size_t{8}, std::size_t{4096}, std::size_t{4100},
                              std::size_t{1} << 20}) {
      for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
        // 70001 bytes is here for the default chunk (64 KiB: crossed) and
        // 1 MiB (not reached); the small chunks and the one-block pieces
        // are crossed as often by 3 * 4096 + 5 bytes, at a sixth of the
        // cost (each piece is a batch of its own under valgrind).
        if (length == 70001 && (piece == 1 || (chunk != 0 && chunk < (std::size_t{1} << 20)))) {
          continue;
        }
        // An 8-byte chunk hands the executor one block at a time, which
        // every piece splits alike: piece 1 alone. One-block pieces run on
        // the default chunk and on 4100 (not a multiple of 8); 4096 and
        // 1 MiB keep the pieces of 3 and 1000.
        if (chunk == 8 && piece != 1) continue;
        if (piece == 1 && (chunk == 4096 || chunk == (std::size_t{1} << 20))) continue;
        SCOPED_TRACE("chunk " + std::to_string(chunk) + ", piece " + std::to_string(piece) + ", " +
                     std::to_string(length) + " bytes");
        BackwardsExecutor executor(piece);
        StreamOptions options;
        options.chunk_size = chunk;
        options.executor = &executor;
        MemoryReader reader(source, 1000);
        MemoryWriter writer;
        ASSERT_TRUE(EncryptStream(reader, writer, key.data(), options).ok());
        EXPECT_EQ(Compare(writer.written, expected), "none");
        EXPECT_EQ(executor.blocks, length / 8) << "every whole block goes through the executor";
        // And back: the lenient reading of the cipher text gives the source.
        BackwardsExecutor back_executor(piece);
        options.executor = &back_executor;
        MemoryReader cipher_reader(expected, 777);
        MemoryWriter plain_writer;
        ASSERT_TRUE(DecryptStream(cipher_reader, plain_writer, key.data(), options).ok());
        // A short last block decrypts to the source bytes and the filler.
        EXPECT_EQ(
            Compare(Bytes(plain_writer.written.begin(),
                          plain_writer.written.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                             length, plain_writer.written.size()))),
                    source),
            "none");
        EXPECT_EQ(plain_writer.written.size(), length);
        EXPECT_EQ(back_executor.blocks, (expected.size() - 1) / 8);
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::test
