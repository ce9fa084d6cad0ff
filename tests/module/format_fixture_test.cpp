// libquorvel.so writes the bytes of tests/data/format-fixture.txt, the same
// files the Windows host test expects from Quorvel.dll.
#include <gtest/gtest.h>

#include "quorvel.h"
#include "support/format_fixture.h"
#include "support/scratch_dir.h"
#include "support/test_support.h"

namespace quorvel::test {
namespace {

TEST(FormatFixture, TheLibraryWritesTheFixturesBytesAndReadsThemBack) {
  const FormatFixture fixture = ReadFormatFixture();
  ScratchDir dir;
  WriteFileText(dir / "fixture.key", fixture.key_hex + "\n");
  SetEnvironment("QUORVEL_KEY_FILE", dir / "fixture.key");
  for (const FixtureFile& file : fixture.files) {
    SCOPED_TRACE(ToHex(file.source));
    WriteFileBytes(dir / "source", file.source);
    EXPECT_EQ(QuorvelEncrypt((dir / "source").c_str(), (dir / "cipher").c_str(), 0), 1);
    EXPECT_EQ(ReadFileBytes(dir / "cipher"), file.cipher);
    // The fixture's own cipher file, not the one just written.
    WriteFileBytes(dir / "expected", file.cipher);
    EXPECT_EQ(QuorvelDecrypt((dir / "expected").c_str(), (dir / "back").c_str(), 0), 1);
    EXPECT_EQ(ReadFileBytes(dir / "back"), file.source);
  }
  UnsetEnvironment("QUORVEL_KEY_FILE");
}

}  // namespace
}  // namespace quorvel::test
