/*
 * Gives a test a folder of its own, with helpers for files, descriptors and the environment. The
 * constructor tries random names until it has made a new folder and keeps its path in path_; the
 * destructor gives the owner's permissions back before it removes the tree. Failures are told in
 * different ways: ReadFileBytes returns nothing, ReadFile and the writing helpers throw, and the
 * clean-up ignores them, since a destructor must not throw.
 */
#include "support/scratch_dir.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quorvel::test {

ScratchDir::ScratchDir(const char* purpose) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        base / ("quorvel-" + std::string(purpose) + "-" + std::to_string(random()));
    std::error_code error;
    // False without an error when the folder already exists, so a name in use leads to another try
    // and is never shared.
    if (std::filesystem::create_directory(candidate, error)) {
      using std::filesystem::perms;
      // Set explicitly because the umask may have removed bits when the folder was made.
      std::filesystem::permissions(candidate,
                                   perms::owner_all | perms::group_read | perms::group_exec |
                                       perms::others_read | perms::others_exec,
                                   std::filesystem::perm_options::replace, error);
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("cannot make a scratch folder");
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Permissions a test took away must not stop the clean-up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // permissions() follows links and would change the target, which may lie outside the folder.
    if (it->is_symlink(ignored)) continue;
    // The iterator enters a folder only at the next increment, so a locked folder is opened up
    // just before it is read.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::NamesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives the names in no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteFileText(const std::string& path, const std::string& text) {
  WriteFileBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // In pieces until the end, not byte by byte through an iterator: the
  // command tests read files of many MiB, and under valgrind each byte's
  // trip through the stream buffer cost more than the test's own work.
  // (The size from stat is no guide: /proc files give 0.)
  std::string content;
  char piece[65536];
  // The last, short piece makes read() fail but still has bytes to take: 70000 bytes come as
  // 65536, then 4464, then 0, which ends the loop.
  while (in.read(piece, sizeof piece) || in.gcount() > 0) {
    content.append(piece, static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end sets eofbit and failbit; only badbit means a real read error.
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return content;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so the check below also sees a write that fails this late.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

#ifndef _WIN32
unsigned ModeOf(const std::string& path) {
  struct stat status;
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}
#endif

bool FileExists(const std::string& path) {
  std::error_code error;
  // symlink_status looks at the link itself, so a dangling one counts. Other failures can give a
  // type that is not not_found, hence the check of the error too.
  return std::filesystem::symlink_status(path, error).type() !=
             std::filesystem::file_type::not_found &&
         !error;
}

int OpenDescriptorCount() {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/self/fd", error);
  if (error) return -1;
  int count = 0;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) ++count;
  return count - 1;  // the directory stream's own descriptor
}

void SetEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

void UnsetEnvironment(const char* name) {
#ifdef _WIN32
  // On Windows an empty value removes the variable.
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

}  // namespace quorvel::test
