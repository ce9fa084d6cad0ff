// A fresh temporary directory per test, removed with everything in it, and
// small file helpers for the tests that work on disk.
#ifndef QUORVEL_TESTS_SUPPORT_TEMP_DIR_H
#define QUORVEL_TESTS_SUPPORT_TEMP_DIR_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

class TempDir {
 public:
  TempDir();  // under $TMPDIR or /tmp
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path);
// Writes `bytes` to `path`, replacing it; throws on failure.
void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
void WriteFileText(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

// How many file descriptors the process has open (from /proc/self/fd).
int OpenDescriptorCount();

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_SUPPORT_TEMP_DIR_H
