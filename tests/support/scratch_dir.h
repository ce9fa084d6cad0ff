// The scratch folder of the tests that work on disk, and small file
// helpers.
#ifndef QUORVEL_TESTS_SUPPORT_SCRATCH_DIR_H
#define QUORVEL_TESTS_SUPPORT_SCRATCH_DIR_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

// A fresh folder under the system's temporary folder ($TMPDIR or /tmp on
// POSIX), named "quorvel-<purpose>-..." and removed with all it holds when
// the object goes away, whatever permissions a test took away inside it.
// Its mode is 0755 so that a child process running as another user can read
// what the test puts there.
class ScratchDir {
 public:
  explicit ScratchDir(const char* purpose = "test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // The names in the folder, sorted, without "." and "..".
  std::vector<std::string> Names() const { return NamesIn(path_); }
  static std::vector<std::string> NamesIn(const std::string& directory);

 private:
  std::string path_;
};

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path);
// Writes `bytes` to `path`, replacing it; throws on failure.
void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
void WriteFileText(const std::string& path, const std::string& text);
// The whole content of a file; throws std::runtime_error if it cannot be read.
std::string ReadFile(const std::string& path);
// Creates or replaces a file with `content`; throws on failure.
void WriteFile(const std::string& path, const std::string& content);
#ifndef _WIN32
// The permission bits of `path` (stat, following links); a failed stat
// fails the test and gives 0.
unsigned ModeOf(const std::string& path);
#endif
// True when the name exists (a dangling symbolic link too).
bool FileExists(const std::string& path);

// How many file descriptors the process has open (from /proc/self/fd; -1
// where there is no such folder).
int OpenDescriptorCount();

// Sets or removes an environment variable of this process (setenv/unsetenv,
// or _putenv_s on Windows).
void SetEnvironment(const char* name, const std::string& value);
void UnsetEnvironment(const char* name);

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_SUPPORT_SCRATCH_DIR_H
