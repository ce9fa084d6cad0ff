// Files of 2 GiB and more through the C ABI of libquorvel.so: sparse
// sources just under, at and over the 2 GiB and 4 GiB marks, where 32-bit
// lengths and positions would go wrong. Exact lengths, the trailer digit,
// the cipher blocks around the marks and a full round trip, compared by
// streaming. Labelled `long`; they run only with QUORVEL_LONG_TESTS=1.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "des/des.h"
#include "module/library_test_support.h"
#include "quorvel.h"

namespace quorvel::test {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// Room the largest case needs at once (cipher and decrypted copy, 4 GiB
// each), with a margin for everyone else on the disk.
constexpr std::uint64_t kRoomNeeded = 20 * kGiB;

// Closes a file descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

std::uint64_t FileSize(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

// Reads `size` bytes at `offset` (all of them, or fails the test).
std::vector<std::uint8_t> ReadAt(int fd, std::uint64_t offset, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::size_t have = 0;
  while (have < size) {
    const ssize_t got =
        pread(fd, bytes.data() + have, size - have, static_cast<off_t>(offset + have));
    if (got <= 0) {
      ADD_FAILURE() << "short read at " << offset + have;
      return {};
    }
    have += static_cast<std::size_t>(got);
  }
  return bytes;
}

// Marks written into the sparse source: 16 bytes that say where they are,
// at offsets on both sides of the 2 GiB and 4 GiB marks, at unaligned ones
// and at the very end. Everything else is a hole, read as zeros.
std::vector<std::uint64_t> MarkOffsets(std::uint64_t length) {
  const std::vector<std::uint64_t> wanted = {0,
                                             4093,
                                             2 * kGiB - 24,
                                             2 * kGiB - 8,
                                             2 * kGiB + 3,
                                             4 * kGiB - 20,
                                             4 * kGiB - 5,
                                             4 * kGiB + 1,
                                             length - 16,
                                             length - 5};
  std::vector<std::uint64_t> offsets;
  for (const std::uint64_t offset : wanted) {
    if (offset < length) offsets.push_back(offset);
  }
  return offsets;
}

void WriteMarks(int fd, std::uint64_t length) {
  for (const std::uint64_t offset : MarkOffsets(length)) {
    std::uint8_t mark[16];
    for (int i = 0; i < 8; ++i) {
      mark[i] = static_cast<std::uint8_t>(offset >> (8 * i));
      mark[8 + i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(16, length - offset));
    ASSERT_EQ(pwrite(fd, mark, size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
  }
}

class BigFile : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  void SetUp() override {
    // As for every long test: set, not empty and not "0".
    const char* enabled = std::getenv("QUORVEL_LONG_TESTS");
    if (enabled == nullptr || *enabled == '\0' || std::strcmp(enabled, "0") == 0) {
      GTEST_SKIP() << "files of 2 to 4 GiB: set QUORVEL_LONG_TESTS=1 to run them";
    }
    dir_ = std::make_unique<ScratchDir>("big");
    struct statvfs room;
    ASSERT_EQ(statvfs(dir_->path().c_str(), &room), 0);
    const std::uint64_t free = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
    if (free < kRoomNeeded) {
      GTEST_SKIP() << "only " << free / kGiB << " GiB free under " << dir_->path()
                   << "; these tests need " << kRoomNeeded / kGiB << " GiB";
    }
    key_path_ = *dir_ / "library.key";
    WriteFileText(key_path_, kKeyFileText);
    key_setting_ = std::make_unique<KeyFileSetting>(key_path_);
  }

  std::unique_ptr<ScratchDir> dir_;
  std::string key_path_;
  std::unique_ptr<KeyFileSetting> key_setting_;
};

// Checks cipher block `index` against the reference: the encryption of
// source block `index`; for a short last block, its plain part and the
// filler (the tail of the cipher block before it).
void CheckCipherBlock(int source, int cipher, std::uint64_t length, std::uint64_t index) {
  const std::uint64_t offset = 8 * index;
  const std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(8, length - offset));
  const std::vector<std::uint8_t> plain = ReadAt(source, offset, used);
  std::vector<std::uint8_t> block = ReadAt(cipher, offset, 8);
  ASSERT_EQ(block.size(), 8u);
  TripleDesDecryptBlock(block.data(), kKey, kKey + 8);
  EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.begin() + used), plain)
      << "block " << index;
  if (used < 8 && index > 0) {
    const std::vector<std::uint8_t> previous = ReadAt(cipher, offset - 8, 8);
    EXPECT_TRUE(std::equal(block.begin() + used, block.end(), previous.begin() + used))
        << "filler of block " << index;
  }
}

TEST_P(BigFile, RoundTripThroughTheCAbi) {
  const std::uint64_t length = GetParam();
  const std::string plain = *dir_ / "plain";
  const std::string cipher = *dir_ / "cipher";
  const std::string back = *dir_ / "back";
  {
    Descriptor fd(open(plain.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644));
    ASSERT_GE(fd.fd, 0);
    ASSERT_EQ(ftruncate(fd.fd, static_cast<off_t>(length)), 0);
    WriteMarks(fd.fd, length);
  }

  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  StderrCapture encrypt_capture;
  const int encrypted = QuorvelEncrypt(plain.c_str(), cipher.c_str(), 0);
  EXPECT_EQ(encrypt_capture.Finish(), "");
  ASSERT_EQ(encrypted, 1);
  const auto encrypt_done = Clock::now();

  const std::uint64_t blocks = (length + 7) / 8;
  ASSERT_EQ(FileSize(cipher), 8 * blocks + 1);
  {
    Descriptor source(open(plain.c_str(), O_RDONLY));
    Descriptor encrypted_file(open(cipher.c_str(), O_RDONLY));
    ASSERT_GE(source.fd, 0);
    ASSERT_GE(encrypted_file.fd, 0);
    const std::vector<std::uint8_t> trailer = ReadAt(encrypted_file.fd, 8 * blocks, 1);
    ASSERT_EQ(trailer.size(), 1u);
    EXPECT_EQ(trailer[0], '0' + length % 8);
    // The blocks of every mark, a block in a hole, and the last block.
    for (const std::uint64_t offset : MarkOffsets(length)) {
      for (std::uint64_t index = offset / 8; index <= (offset + 15) / 8 && index < blocks;
           ++index) {
        CheckCipherBlock(source.fd, encrypted_file.fd, length, index);
      }
    }
    CheckCipherBlock(source.fd, encrypted_file.fd, length, blocks / 3);
    CheckCipherBlock(source.fd, encrypted_file.fd, length, blocks - 1);
  }

  const auto decrypt_started = Clock::now();
  StderrCapture decrypt_capture;
  const int decrypted = QuorvelDecrypt(cipher.c_str(), back.c_str(), 0);
  EXPECT_EQ(decrypt_capture.Finish(), "");
  ASSERT_EQ(decrypted, 1);
  const auto decrypt_done = Clock::now();
  std::remove(cipher.c_str());

  // The round trip, compared a chunk at a time.
  ASSERT_EQ(FileSize(back), length);
  {
    Descriptor source(open(plain.c_str(), O_RDONLY));
    Descriptor result(open(back.c_str(), O_RDONLY));
    ASSERT_GE(source.fd, 0);
    ASSERT_GE(result.fd, 0);
    constexpr std::size_t kChunk = 4 << 20;
    std::uint64_t first_difference = length;
    for (std::uint64_t at = 0; at < length && first_difference == length; at += kChunk) {
      const std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - at));
      const std::vector<std::uint8_t> expected = ReadAt(source.fd, at, size);
      const std::vector<std::uint8_t> got = ReadAt(result.fd, at, size);
      ASSERT_EQ(got.size(), size);
      if (got != expected) {
        std::size_t i = 0;
        while (got[i] == expected[i]) ++i;
        first_difference = at + i;
      }
    }
    EXPECT_EQ(first_difference, length) << "the decryption differs from the source there";
  }

  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf("[ timing   ] %llu bytes: encrypted in %.1f s, decrypted in %.1f s\n",
              static_cast<unsigned long long>(length), seconds(encrypt_done - started),
              seconds(decrypt_done - decrypt_started));
  RecordProperty("encrypt_seconds", std::to_string(seconds(encrypt_done - started)));
  RecordProperty("decrypt_seconds", std::to_string(seconds(decrypt_done - decrypt_started)));
}

INSTANTIATE_TEST_SUITE_P(Lengths, BigFile,
                         ::testing::Values(2 * kGiB - 1, 2 * kGiB, 2 * kGiB + 13, 4 * kGiB + 5),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                           return std::to_string(info.param);
                         });

}  // namespace
}  // namespace quorvel::test
