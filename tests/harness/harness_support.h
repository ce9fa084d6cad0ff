// Helpers of the harness tests, which drive the library through its C ABI
// on real files: scratch folders, key files, capturing what the library
// reports on standard error, and streaming comparisons of large files.
#ifndef QUORVEL_TESTS_HARNESS_HARNESS_SUPPORT_H
#define QUORVEL_TESTS_HARNESS_HARNESS_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quorvel::test {

// The key every harness test uses, as bytes and as the text of its key file.
extern const std::uint8_t kHarnessKey[16];
extern const char kHarnessKeyText[];  // 32 hex digits and a line feed

// The caption the shared library puts before each text it reports.
inline constexpr const char* kLibraryCaption = "libquorvel";

// A fresh folder under $TMPDIR (or /tmp), removed with all it holds when the
// object goes away. Its mode is 0755 so that a child process running as
// another user can read what the test puts there.
class ScratchDir {
 public:
  explicit ScratchDir(const char* purpose);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// File helpers (WriteFileBytes, WriteFileText, ReadFileBytes, FileExists)
// come from support/temp_dir.h.

// `size` pseudo-random bytes from `seed` (reproducible).
std::vector<std::uint8_t> PatternBytes(std::size_t size, std::uint64_t seed);

// What a correct encryption of `plain` under kHarnessKey is: its blocks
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

// Sends this process's standard error to a file until Finish(), which
// restores it and returns everything that was written meanwhile.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Finish();

 private:
  int saved_ = -1;
  int file_ = -1;
};

// What the library reports for `text`: the caption, ": " and the text.
std::string Reported(const std::string& text);

// The text of the Chinese source-open failure as the library shows it in
// this process's locale (the tests run in the "C" locale, where it is UTF-8).
std::string SourceOpenFailedText();

// True when the effective user is root.
bool RunningAsRoot();

// How a child process ended and what it sent back.
struct ChildEnd {
  bool exited = false;  // false: killed by `signal`
  int signal = 0;
  std::string message;
};

// Runs `body` in a child process, which ends with _exit(0) after it; what
// the body returns comes back as the message, after anything else the child
// wrote to `channel` (a body that points standard error there gets what the
// library showed first). Throws std::runtime_error when the process cannot
// be made.
ChildEnd RunInChild(const std::function<std::string(int channel)>& body);

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_HARNESS_HARNESS_SUPPORT_H
