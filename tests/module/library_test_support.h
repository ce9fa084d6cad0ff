// Helpers of the tests that drive the library through its C ABI on real
// files: the key and its key file, what a correct encryption is, and what
// the library reports on standard error.
#ifndef QUORVEL_TESTS_MODULE_LIBRARY_TEST_SUPPORT_H
#define QUORVEL_TESTS_MODULE_LIBRARY_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/stderr_capture.h"

namespace quorvel::test {

// The key every library test uses, as bytes and as the text of its key file.
extern const std::uint8_t kLibraryKey[16];
extern const char kLibraryKeyText[];  // 32 hex digits and a line feed

// The caption the shared library puts before each text it reports.
inline constexpr const char* kLibraryCaption = "libquorvel";

// The scratch folder and the file helpers come from support/scratch_dir.h,
// the stderr capture from support/stderr_capture.h, RunInChild from
// support/child_process.h.

// `size` pseudo-random bytes from `seed` (reproducible).
std::vector<std::uint8_t> PatternBytes(std::size_t size, std::uint64_t seed);

// What a correct encryption of `plain` under kLibraryKey is: its blocks
// (through the batch engine, which its own tests hold to the reference),
// the filler of a short last block, the trailer digit.
std::vector<std::uint8_t> ExpectedEncryption(const std::vector<std::uint8_t>& plain);

// Points QUORVEL_KEY_FILE at `path` for as long as the object lives, then
// restores the previous value.
class KeyFileSetting {
 public:
  explicit KeyFileSetting(const std::string& path);
  ~KeyFileSetting();
  KeyFileSetting(const KeyFileSetting&) = delete;
  KeyFileSetting& operator=(const KeyFileSetting&) = delete;

 private:
  bool had_previous_ = false;
  std::string previous_;
};

// What the library reports for `text`: the caption, ": " and the text.
std::string Reported(const std::string& text);

// The text of the Chinese source-open failure as the library shows it in
// this process's locale (the tests run in the "C" locale, where it is UTF-8).
std::string SourceOpenFailedText();

// True when the effective user is root.
bool RunningAsRoot();

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_MODULE_LIBRARY_TEST_SUPPORT_H
