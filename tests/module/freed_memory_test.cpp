// No block the library frees during a call holds plain text or key digits:
// every buffer that held them is wiped before it is given back. A
// replacement of free (free_probe.c) searches each freed block for a marker
// while one call runs, through libquorvel.so as a host calls it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "module/free_probe.h"
#include "quorvel.h"
#include "support/scratch_dir.h"

namespace quorvel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

const char kKeyDigits[] = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
// 16 bytes, repeated through the plain text: any piece of it longer than 31
// bytes holds the marker whole.
const char kMarker[] = "plain!text!mark!";

class FreedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileText(dir_ / "quorvel.key", std::string(kKeyDigits) + "\n");
    SetEnvironment("QUORVEL_KEY_FILE", dir_ / "quorvel.key");
    Bytes plain(200000);
    for (std::size_t i = 0; i < plain.size(); ++i)
      plain[i] = static_cast<std::uint8_t>(kMarker[i % 16]);
    WriteFileBytes(dir_ / "plain", plain);
    ASSERT_EQ(QuorvelEncrypt((dir_ / "plain").c_str(), (dir_ / "cipher").c_str(), 0), 1);
  }
  void TearDown() override { UnsetEnvironment("QUORVEL_KEY_FILE"); }

  ScratchDir dir_;
};

// The probe sees what the C library frees itself: a stream's buffer.
TEST_F(FreedMemoryTest, TheProbeFindsTheMarkerInAFreedStreamBuffer) {
  FreeProbeWatch(kMarker, 16);
  std::FILE* stream = std::fopen((dir_ / "written").c_str(), "wb");
  ASSERT_NE(stream, nullptr);
  std::fputs(kMarker, stream);
  std::fclose(stream);
  EXPECT_EQ(FreeProbeStop(), 1);
}

TEST_F(FreedMemoryTest, NoFreedBlockHoldsPlainTextOrKeyDigits) {
  struct Case {
    const char* name;
    QuorvelResult (*function)(const char*, const char*, std::uint32_t);
    const char* source;
    const char* marker;
    std::size_t size;
  };
  const Case cases[] = {
      {"encrypt: the source read", &QuorvelEncrypt, "plain", kMarker, 16},
      {"decrypt: the destination written", &QuorvelDecrypt, "cipher", kMarker, 16},
      {"encrypt: the key file read", &QuorvelEncrypt, "plain", kKeyDigits, 32},
      {"decrypt: the key file read", &QuorvelDecrypt, "cipher", kKeyDigits, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeProbeWatch(c.marker, c.size);
    const QuorvelResult result = c.function((dir_ / c.source).c_str(), (dir_ / "out").c_str(), 0);
    const int found = FreeProbeStop();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(found, 0) << "a freed block held the marker";
  }
  EXPECT_EQ(ReadFileBytes(dir_ / "out"), ReadFileBytes(dir_ / "plain"));
}

}  // namespace
}  // namespace quorvel::test
