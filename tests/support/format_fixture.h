// tests/data/format-fixture.txt: whole encrypted files under one fixed key,
// the bytes both Quorvel.dll and libquorvel.so must write.
#ifndef QUORVEL_TESTS_SUPPORT_FORMAT_FIXTURE_H
#define QUORVEL_TESTS_SUPPORT_FORMAT_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::test {

struct FixtureFile {
  std::vector<std::uint8_t> source;
  std::vector<std::uint8_t> cipher;  // blocks, filler and trailer digit
};

struct FormatFixture {
  std::string key_hex;  // 32 hex digits, K1 then K2
  std::vector<FixtureFile> files;
};

// Reads the fixture from the data folder; throws std::runtime_error when it
// cannot be read or has no key or no files.
FormatFixture ReadFormatFixture();

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_SUPPORT_FORMAT_FIXTURE_H
