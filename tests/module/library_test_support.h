// Helpers of the tests that drive the library through its C ABI on real
// files: the key and its key file, what a correct encryption is, and what
// the library reports on standard error.
#ifndef QUORVEL_TESTS_MODULE_LIBRARY_TEST_SUPPORT_H
#define QUORVEL_TESTS_MODULE_LIBRARY_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/expected_encryption.h"
#include "support/scratch_dir.h"
#include "support/stderr_capture.h"
#include "support/test_keys.h"
#include "support/test_support.h"

namespace quorvel::test {

// The key every library test uses: kKey and kKeyHex (support/test_keys.h);
// the text of its key file, the digits and a line feed.
inline const std::string kKeyFileText = std::string(kKeyHex) + "\n";

// The caption the shared library puts before each text it reports.
inline constexpr const char* kLibraryCaption = "libquorvel";

// The scratch folder and the file helpers come from support/scratch_dir.h,
// the stderr capture from support/stderr_capture.h, RunInChild from
// support/child_process.h.

// PatternBytes and RandomBytes come from support/test_support.h,
// ExpectedEncryption from support/expected_encryption.h.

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
