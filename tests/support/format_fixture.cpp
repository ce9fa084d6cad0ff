/*
 * Parses the fixture line by line into one key and a list of files; a source line starts an entry
 * and a cipher line fills the latest one, so their order matters.
 */
#include "support/format_fixture.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/test_support.h"

namespace quorvel::test {

FormatFixture ReadFormatFixture() {
  FormatFixture fixture;
  std::ifstream in(DataPath("format-fixture.txt"));
  if (!in) throw std::runtime_error("cannot read format-fixture.txt");
  std::string line;
  while (std::getline(in, line)) {
    // getline removes only the '\n', so a file with CRLF line ends would leave a '\r' in the
    // value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "name = value"; the value of an empty source is empty.
    const auto value = [&line](const char* name, std::string* out) {
      const std::size_t length = std::strlen(name);
      if (line.compare(0, length, name) != 0) return false;
      const std::size_t start = line.find_first_not_of(' ', length);
      *out = start == std::string::npos ? std::string() : line.substr(start);
      return true;
    };
    std::string text;
    if (value("key =", &text)) {
      fixture.key_hex = text;
    } else if (value("source =", &text)) {
      fixture.files.push_back({FromHex(text), {}});
    } else if (value("cipher =", &text)) {
      // back() on an empty vector is undefined, hence the check first.
      if (fixture.files.empty())
        throw std::runtime_error("format-fixture.txt: cipher before source");
      fixture.files.back().cipher = FromHex(text);
    }
  }
  // Only the key's length is checked here, not its digits.
  if (fixture.key_hex.size() != 32 || fixture.files.empty()) {
    throw std::runtime_error("format-fixture.txt: no key or no files");
  }
  return fixture;
}

}  // namespace quorvel::test
