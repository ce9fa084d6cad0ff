/*
 * Sets up what a test of the library needs and works out what the library should produce:
 * temporary folders, a key file setting, redirected standard error, child processes and a model
 * encryption. The objects that change state of the whole process, the environment or descriptor 2,
 * save it in their constructor and put it back in their destructor, so nested ones must end in
 * reverse order. The model encryption is built from the block functions directly, under the fixed
 * key, and does not pass through the library's file handling. A child reports to its parent over a
 * pipe.
 */
#include "harness/harness_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#include "des/des.h"
#include "des/engine.h"

namespace quorvel::test {

const std::uint8_t kHarnessKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                      0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const char kHarnessKeyText[] = "0123456789abcdeffedcba9876543210\n";

namespace {

// Reads errno, so it has to be called directly after the call that failed.
[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}


// A write to a pipe may take only part of the text, hence the loop. An error ends it quietly, and
// the reader then sees a shorter message.
void WriteAll(int fd, const std::string& text) {
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = write(fd, at, left);
    if (written <= 0) return;
    at += written;
    left -= static_cast<std::size_t>(written);
  }
}

// Returns only when each copy of the pipe's write end is closed, so the caller must close its own
// copy first.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  return text;
}

}  // namespace

ScratchDir::ScratchDir(const char* purpose) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so they must come last
  // and the string must be writable.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/quorvel-" + purpose + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) ThrowErrno("mkdtemp " + pattern);
  path_ = pattern;
  // mkdtemp creates the folder with mode 0700, which would keep other users out.
  if (chmod(path_.c_str(), 0755) != 0) ThrowErrno("chmod " + path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Permissions a test took away must not stop the clean-up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Done before the iterator advances, because advancing into a folder needs the right to read
    // it.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::uint8_t> PatternBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::vector<std::uint8_t> bytes(size);
  // The standard fixes this generator's sequence, so a seed gives the same bytes everywhere.
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator() >> 56);
  return bytes;
}

std::vector<std::uint8_t> ExpectedEncryption(const std::vector<std::uint8_t>& plain) {
  const std::size_t whole = plain.size() / 8;
  const std::size_t rest = plain.size() % 8;
  // For 17 bytes, whole is 2 and rest is 1: 16 bytes are encrypted in place, one more block
  // follows, and the trailer '1' makes 25 bytes.
  std::vector<std::uint8_t> cipher(plain.begin(), plain.begin() + 8 * whole);
  TripleDesEncryptBlocks(cipher.data(), whole, kHarnessKey, kHarnessKey + 8);
  if (rest != 0) {
    // The short last block: the plain bytes, then the tail of the cipher
    // block before it (zeros when there is none).
    std::uint8_t block[8] = {};
    // Needs the encrypted blocks, so it comes after the batch call; the plain bytes then overwrite
    // the front and leave the tail as filler.
    if (whole > 0) std::memcpy(block, cipher.data() + 8 * (whole - 1), 8);
    std::memcpy(block, plain.data() + 8 * whole, rest);
    TripleDesEncryptBlock(block, kHarnessKey, kHarnessKey + 8);
    cipher.insert(cipher.end(), block, block + 8);
  }
  cipher.push_back(static_cast<std::uint8_t>('0' + rest));
  return cipher;
}

KeyFileSetting::KeyFileSetting(const std::string& path) {
  if (const char* value = std::getenv("QUORVEL_KEY_FILE"); value != nullptr) {
    // Tells an unset variable from one set to an empty value, which must come back as empty.
    had_previous_ = true;
    previous_ = value;
  }
  setenv("QUORVEL_KEY_FILE", path.c_str(), 1);
}

KeyFileSetting::~KeyFileSetting() {
  if (had_previous_) {
    setenv("QUORVEL_KEY_FILE", previous_.c_str(), 1);
  } else {
    unsetenv("QUORVEL_KEY_FILE");
  }
}

StderrCapture::StderrCapture() {
  // Text still buffered belongs to the old standard error and must leave before the switch.
  std::fflush(stderr);
  char name[] = "/tmp/quorvel-stderr-XXXXXX";
  file_ = mkstemp(name);
  if (file_ < 0) ThrowErrno("mkstemp");
  // The file has no name from here on and vanishes when its descriptor is closed.
  unlink(name);
  saved_ = dup(STDERR_FILENO);
  if (saved_ < 0 || dup2(file_, STDERR_FILENO) < 0) ThrowErrno("dup2");
}

StderrCapture::~StderrCapture() { Finish(); }

std::string StderrCapture::Finish() {
  // A second call, such as the destructor's after an explicit Finish, does nothing and returns an
  // empty text.
  if (saved_ < 0) return {};
  std::fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  saved_ = -1;
  std::string text;
  char chunk[4096];
  ssize_t got = 0;
  off_t at = 0;
  // Reads from position 0 by explicit offset, since the writes left the shared file position at
  // the end.
  while ((got = pread(file_, chunk, sizeof chunk, at)) > 0) {
    text.append(chunk, static_cast<std::size_t>(got));
    at += got;
  }
  close(file_);
  file_ = -1;
  return text;
}

std::string Reported(const std::string& text) { return std::string(kLibraryCaption) + ": " + text; }

std::string SourceOpenFailedText() {
  // "open the source file failed!" in UTF-8.
  return "\xE6\x89\x93\xE5\xBC\x80\xE6\xBA\x90\xE6\x96\x87\xE4\xBB\xB6\xE5\xA4\xB1\xE8\xB4\xA5!\n";
}

bool RunningAsRoot() { return geteuid() == 0; }

ChildEnd RunInChild(const std::function<std::string(int channel)>& body) {
  int channel[2];
  if (pipe(channel) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(channel[0]);
    std::string message;
    try {
      message = body(channel[1]);
    } catch (const std::exception& error) {
      message = std::string("exception: ") + error.what();
    }
    WriteAll(channel[1], message);
    // Skips the exit handlers and static destructors copied from the parent, which must run only
    // there.
    _exit(0);
  }
  close(channel[1]);
  ChildEnd end;
  // Comes before waitpid: a child whose message overfills the pipe would block in write while the
  // parent waited for it.
  end.message = ReadAll(channel[0]);
  close(channel[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  end.exited = WIFEXITED(status);
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return end;
}


}  // namespace quorvel::test
