/*
 * Checks the text form of a 16-byte key, the creation of key files and the drawing of random keys.
 * The formatting tests compare against fixed or separately built text. The file tests work in a
 * scratch folder and look at content, mode and errno after success and refusal.
 */
#include "keygen.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "cli/cli_test_support.h"

namespace quorvel::cli {
namespace {

using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

TEST(KeyFileText, IsLowercaseHexInByteOrderAndALineFeed) {
  const std::uint8_t key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  EXPECT_EQ(KeyFileText(key), "0123456789abcdeffedcba9876543210\n");
}

TEST(KeyFileText, FormatsEveryByteValue) {
  for (int value = 0; value < 256; ++value) {
    std::uint8_t key[16];
    // i * 0x11 runs from 0x00 to 0xff, so the 16 bytes differ within a key: value 0x01 gives 01,
    // 10, 23, 32 and so on. Over the 256 rounds each position takes every byte value.
    for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(value ^ (i * 0x11));
    std::string expected;
    for (int i = 0; i < 16; ++i) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", key[i]);
      expected += pair;
    }
    EXPECT_EQ(KeyFileText(key), expected + "\n") << value;
  }
}

bool IsKeyText(const std::string& text) {
  // 32 digits and the line feed; the size test comes first because back() on an empty string is
  // undefined.
  if (text.size() != 33 || text.back() != '\n') return false;
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(WriteNewKeyFile, WritesAFreshOwnerOnlyKey) {
  ScratchDir dir;
  const mode_t saved = umask(0);  // the mode must not depend on the umask
  const bool first_ok = WriteNewKeyFile((dir / "a.key").c_str());
  const bool second_ok = WriteNewKeyFile((dir / "b.key").c_str());
  // Restored before the assertion, which returns from the test when it fails and would leave the
  // process with umask 0.
  umask(saved);
  ASSERT_TRUE(first_ok && second_ok) << std::strerror(errno);

  const std::string a = ReadFile(dir / "a.key"), b = ReadFile(dir / "b.key");
  EXPECT_TRUE(IsKeyText(a)) << a;
  EXPECT_TRUE(IsKeyText(b)) << b;
  EXPECT_NE(a, b);
  struct stat status;
  ASSERT_EQ(stat((dir / "a.key").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST(WriteNewKeyFile, NeverTouchesAnExistingFile) {
  ScratchDir dir;
  WriteFile(dir / "taken", "precious");
  errno = 0;
  EXPECT_FALSE(WriteNewKeyFile((dir / "taken").c_str()));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(dir / "taken"), "precious");
}

TEST(WriteNewKeyFile, MissingDirectoryFails) {
  ScratchDir dir;
  errno = 0;
  EXPECT_FALSE(WriteNewKeyFile((dir / "none/k").c_str()));
  EXPECT_EQ(errno, ENOENT);
}

TEST(RandomKey, DrawsDifferentKeys) {
  std::uint8_t a[16] = {}, b[16] = {};
  ASSERT_TRUE(RandomKey(a));
  ASSERT_TRUE(RandomKey(b));
  // Both start as zeros, so a call that reported success without filling its key would fail here
  // too.
  EXPECT_NE(std::memcmp(a, b, 16), 0);
}

}  // namespace
}  // namespace quorvel::cli
