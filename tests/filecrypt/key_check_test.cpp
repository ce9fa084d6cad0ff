// The key check against files of every short length and a sample of long
// ones, from this library's writer and from a writer that fills the last
// block with zeros, under the right key and a wrong one; and the same
// verdicts through a descriptor and through a stream read to its end.
#include "filecrypt/key_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "des/des.h"
#include "filecrypt/transform.h"
#include "support/memory_streams.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scratch_dir.h"
#endif

namespace quorvel {
namespace {

using test::Bytes;

const std::uint8_t kRightKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                    0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const std::uint8_t kWrongKey[16] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1,
                                    0x0e, 0x1c, 0x2a, 0x38, 0x46, 0x54, 0x62, 0x70};

// Plain text of `length` bytes, the same on every run (a wrong key's
// chance pass at r = 7 is 1 in 128: fixed data keeps the test determined).
Bytes PlainText(std::size_t length) {
  Bytes plain(length);
  std::uint32_t state = 0x9e3779b9u ^ static_cast<std::uint32_t>(length);
  for (auto& byte : plain) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return plain;
}

Bytes EncryptWithLibrary(const Bytes& plain) {
  test::MemoryReader reader(plain);
  test::MemoryWriter writer;
  EXPECT_TRUE(EncryptStream(reader, writer, kRightKey).ok());
  return writer.written;
}

// The format from another writer: the reference cipher, block by block,
// the short last block completed with zeros.
Bytes EncryptWithZeroFiller(const Bytes& plain) {
  Bytes out;
  for (std::size_t at = 0; at < plain.size(); at += 8) {
    std::uint8_t block[8] = {};
    std::memcpy(block, plain.data() + at, std::min<std::size_t>(8, plain.size() - at));
    TripleDesEncryptBlock(block, kRightKey, kRightKey + 8);
    out.insert(out.end(), block, block + 8);
  }
  out.push_back(static_cast<std::uint8_t>('0' + plain.size() % 8));
  return out;
}

enum class Writer { Library, ZeroFiller };

// The verdict the table in key_check.h gives for the encryption of `length`
// plain bytes.
KeyCheck Expected(std::size_t length, Writer writer, bool right_key) {
  if (length == 0) return {KeyVerdict::CannotTell, KeyCheckReason::NoBlock};
  if (length % 8 == 0) return {KeyVerdict::CannotTell, KeyCheckReason::WholeLastBlock};
  if (length < 8) {
    // Both writers fill a one-block file with zeros.
    return right_key ? KeyCheck{KeyVerdict::KeyFits, KeyCheckReason::ZeroFiller}
                     : KeyCheck{KeyVerdict::CannotTell, KeyCheckReason::OneBlock};
  }
  if (!right_key) return {KeyVerdict::WrongKey, KeyCheckReason::FillerMismatch};
  return writer == Writer::Library
             ? KeyCheck{KeyVerdict::KeyFits, KeyCheckReason::PreviousBlockFiller}
             : KeyCheck{KeyVerdict::KeyFits, KeyCheckReason::ZeroFiller};
}

std::string Describe(const KeyCheck& check) {
  return std::string(KeyVerdictText(check.verdict)) + " (" + KeyCheckReasonText(check.reason) + ")";
}

KeyCheck CheckBytes(const Bytes& file, const std::uint8_t key[16]) {
  const std::size_t tail = std::min(file.size(), kKeyCheckTailBytes);
  return CheckEncryptedTail(key, file.data() + file.size() - tail, tail, file.size());
}

// The check of a stream: decryption reads the file through KeyCheckReader
// in pieces of `piece` bytes and a chunk of 64, across every boundary.
KeyCheck CheckStream(const Bytes& file, const std::uint8_t key[16], std::size_t piece) {
  test::MemoryReader inner(file, piece);
  KeyCheckReader reader(inner);
  test::MemoryWriter writer;
  StreamOptions options;
  options.chunk_size = 64;
  EXPECT_TRUE(DecryptStream(reader, writer, key, options).ok());
  EXPECT_TRUE(reader.ended());
  EXPECT_EQ(reader.length(), file.size());
  return reader.Verdict(key);
}

std::vector<std::size_t> PlainLengths() {
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 40; ++length) lengths.push_back(length);
  for (std::size_t length :
       {63u, 64u, 65u, 1001u, 4095u, 65535u, 65536u, 65537u, 65543u, (1u << 20) + 3u}) {
    lengths.push_back(length);
  }
  return lengths;
}

TEST(KeyCheck, EveryShortLengthAndLongOnesFromBothWritersUnderBothKeys) {
  for (std::size_t length : PlainLengths()) {
    const Bytes plain = PlainText(length);
    for (Writer writer : {Writer::Library, Writer::ZeroFiller}) {
      // The reference cipher is slow: the other writer's files stop at 64 KiB.
      if (writer == Writer::ZeroFiller && length > 65543) continue;
      const Bytes file =
          writer == Writer::Library ? EncryptWithLibrary(plain) : EncryptWithZeroFiller(plain);
      ASSERT_EQ(file.size(), (length + 7) / 8 * 8 + 1);
      for (bool right : {true, false}) {
        const std::uint8_t* key = right ? kRightKey : kWrongKey;
        const KeyCheck expected = Expected(length, writer, right);
        SCOPED_TRACE("plain length " + std::to_string(length) +
                     (writer == Writer::Library ? ", library" : ", zero filler") +
                     (right ? ", right key" : ", wrong key") + ": expected " + Describe(expected));
        EXPECT_EQ(CheckBytes(file, key), expected) << Describe(CheckBytes(file, key));
        if (length <= 1001) {
          for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
            EXPECT_EQ(CheckStream(file, key, piece), expected) << "piece " << piece;
          }
        }
      }
    }
  }
}

// The shape alone: files of every length 0 .. 40 ending in a digit that
// asks for a filler, the whole-block digit, or a byte that is no digit.
TEST(KeyCheck, LengthAndLastByteDecideWhenTheKeyCannot) {
  struct Row {
    std::uint8_t last;
    const char* name;
  };
  for (std::size_t length = 0; length <= 40; ++length) {
    for (const Row& row :
         {Row{'3', "digit 3"}, Row{'0', "digit 0"}, Row{'8', "byte '8'"}, Row{0xff, "byte 0xff"}}) {
      SCOPED_TRACE("length " + std::to_string(length) + ", last " + row.name);
      Bytes file = PlainText(length);
      if (length > 0) file.back() = row.last;
      const bool digit = row.last >= '0' && row.last <= '7';
      std::optional<KeyCheck> expected;
      if (length == 0) {
        expected = KeyCheck{KeyVerdict::NotEncrypted, KeyCheckReason::Empty};
      } else if (length == 1 && row.last == '0') {
        expected = KeyCheck{KeyVerdict::CannotTell, KeyCheckReason::NoBlock};
      } else if (length < 8) {
        expected = KeyCheck{KeyVerdict::NotEncrypted, KeyCheckReason::TooShort};
      } else if (length % 8 == 0) {
        expected = KeyCheck{KeyVerdict::Truncated, KeyCheckReason::TrailerMissing};
      } else if (length % 8 != 1) {
        expected = KeyCheck{KeyVerdict::Truncated, KeyCheckReason::CutInsideBlock};
      } else if (!digit) {
        expected = KeyCheck{KeyVerdict::NotEncrypted, KeyCheckReason::BadTrailer};
      } else if (row.last == '0') {
        expected = KeyCheck{KeyVerdict::CannotTell, KeyCheckReason::WholeLastBlock};
      }
      const std::optional<KeyCheck> shape =
          ClassifyEncryptedLength(length, length > 0 ? file.back() : 0);
      EXPECT_EQ(shape, expected);
      if (expected) {
        // No key changes a verdict the shape gave.
        EXPECT_EQ(CheckBytes(file, kRightKey), *expected);
        EXPECT_EQ(CheckBytes(file, kWrongKey), *expected);
      } else {
        EXPECT_EQ(length % 8, 1u);
        EXPECT_GE(length, 9u);
      }
    }
  }
}

// Exactly the bytes r .. 7 of the previous block are compared: a change to
// any of them turns the right key's verdict, a change before them does not.
TEST(KeyCheck, ComparesExactlyTheFillerBytes) {
  for (unsigned digit = 1; digit <= 7; ++digit) {
    const Bytes file = EncryptWithLibrary(PlainText(16 + digit));
    const std::size_t previous = file.size() - 1 - 16;
    for (std::size_t i = 0; i < 8; ++i) {
      SCOPED_TRACE("digit " + std::to_string(digit) + ", byte " + std::to_string(i));
      Bytes changed = file;
      changed[previous + i] ^= 0x01;
      const KeyCheck check = CheckBytes(changed, kRightKey);
      if (i < digit) {
        EXPECT_EQ(check.verdict, KeyVerdict::KeyFits);
      } else {
        EXPECT_EQ(check, (KeyCheck{KeyVerdict::WrongKey, KeyCheckReason::FillerMismatch}));
      }
    }
  }
}

TEST(KeyCheck, TailOfTheWrongSizeIsNeverReadPast) {
  const Bytes file = EncryptWithLibrary(PlainText(20));
  // 17 bytes are needed for a file of 25: 9 given.
  EXPECT_EQ(CheckEncryptedTail(kRightKey, file.data() + file.size() - 9, 9, file.size()),
            (KeyCheck{KeyVerdict::NotEncrypted, KeyCheckReason::TooShort}));
}

TEST(KeyCheck, StreamCutByAReadErrorHasNotEnded) {
  const Bytes file = EncryptWithLibrary(PlainText(100));
  test::MemoryReader inner(file, SIZE_MAX, 50);
  KeyCheckReader reader(inner);
  test::MemoryWriter writer;
  EXPECT_EQ(DecryptStream(reader, writer, kRightKey).step, FailureStep::Read);
  EXPECT_FALSE(reader.ended());
}

TEST(KeyCheck, EveryVerdictAndReasonHasItsWords) {
  EXPECT_STREQ(KeyVerdictText(KeyVerdict::KeyFits), "key fits");
  EXPECT_STREQ(KeyVerdictText(KeyVerdict::CannotTell), "cannot tell");
  EXPECT_STREQ(KeyVerdictText(KeyVerdict::WrongKey), "wrong key");
  EXPECT_STREQ(KeyVerdictText(KeyVerdict::NotEncrypted), "not an encrypted file");
  EXPECT_STREQ(KeyVerdictText(KeyVerdict::Truncated), "truncated");
  for (int reason = 0; reason <= static_cast<int>(KeyCheckReason::CutInsideBlock); ++reason) {
    EXPECT_GT(std::strlen(KeyCheckReasonText(static_cast<KeyCheckReason>(reason))), 0u) << reason;
  }
}

#if !defined(_WIN32)
class KeyCheckDescriptor : public ::testing::Test {
 protected:
  // Writes `bytes` to a file and opens it for reading.
  int Open(const Bytes& bytes) {
    const std::string path = scratch_ / "file.enc";
    test::WriteFileBytes(path, bytes);
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(descriptor, 0);
    return descriptor;
  }
  test::ScratchDir scratch_{"key-check"};
};

TEST_F(KeyCheckDescriptor, SameVerdictAsTheBytesAndTheOffsetStays) {
  for (std::size_t length : {0u, 5u, 8u, 13u, 40u, 65537u}) {
    for (bool right : {true, false}) {
      const Bytes file = EncryptWithLibrary(PlainText(length));
      const int descriptor = Open(file);
      ASSERT_EQ(lseek(descriptor, 3, SEEK_SET), 3);
      struct stat status {};
      ASSERT_EQ(fstat(descriptor, &status), 0);
      const std::uint8_t* key = right ? kRightKey : kWrongKey;
      KeyCheck check{};
      int error = 0;
      ASSERT_TRUE(CheckEncryptedDescriptor(descriptor, static_cast<std::uint64_t>(status.st_size),
                                           key, &check, &error))
          << error;
      EXPECT_EQ(check, Expected(length, Writer::Library, right)) << length;
      EXPECT_EQ(lseek(descriptor, 0, SEEK_CUR), 3);
      close(descriptor);
    }
  }
}

// A large file is checked from its end: a sparse file of 4 GiB and 9 bytes
// whose last two blocks are those of a real encryption.
TEST_F(KeyCheckDescriptor, ReadsOnlyTheEndOfALargeFile) {
  const Bytes small = EncryptWithLibrary(PlainText(21));
  const int descriptor = Open(small);
  close(descriptor);
  const std::string path = scratch_ / "file.enc";
  const int writable = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writable, 0);
  const std::uint64_t length = (std::uint64_t{1} << 32) + 17;
  const Bytes tail(small.end() - 17, small.end());
  ASSERT_EQ(pwrite(writable, tail.data(), tail.size(), static_cast<off_t>(length - 17)), 17);
  KeyCheck check{};
  int error = 0;
  ASSERT_TRUE(CheckEncryptedDescriptor(writable, length, kRightKey, &check, &error)) << error;
  EXPECT_EQ(check, (KeyCheck{KeyVerdict::KeyFits, KeyCheckReason::PreviousBlockFiller}));
  close(writable);
}

TEST_F(KeyCheckDescriptor, AShrunkFileOrAPipeIsAnError) {
  const Bytes file = EncryptWithLibrary(PlainText(30));
  const int descriptor = Open(file);
  KeyCheck check{};
  int error = 0;
  EXPECT_FALSE(CheckEncryptedDescriptor(descriptor, file.size() + 8, kRightKey, &check, &error));
  EXPECT_EQ(error, ENODATA);
  close(descriptor);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  error = 0;
  EXPECT_FALSE(CheckEncryptedDescriptor(ends[0], 25, kRightKey, &check, &error));
  EXPECT_EQ(error, ESPIPE);
  close(ends[0]);
  close(ends[1]);
}
#endif

}  // namespace
}  // namespace quorvel
