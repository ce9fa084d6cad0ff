/*
 * Wraps the system calls in two retry loops, on which the reader and writer classes rest. The
 * reader counts down an optional limit; the writer carries a file offset from one write to the
 * next, so each write-back covers just the bytes last written.
 */
#include "descriptor_io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace quorvel::cli {

std::size_t ReadSome(int fd, std::uint8_t* buffer, std::size_t size, int* error) {
  for (;;) {
    const ssize_t got = read(fd, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    *error = errno != 0 ? errno : EIO;
    return 0;
  }
}

bool WriteAll(int fd, const void* bytes, std::size_t size, int* error) {
  const auto* data = static_cast<const std::uint8_t*>(bytes);
  while (size > 0) {
    const ssize_t wrote = write(fd, data, size);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      *error = errno != 0 ? errno : EIO;
      return false;
    }
    // After a short write, say 3 of 10 bytes, the next turn sends the remaining 7 from data + 3.
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

off_t WriteBackStart(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  struct statfs file_system;
  if (fstatfs(fd, &file_system) != 0 || file_system.f_type == TMPFS_MAGIC ||
      file_system.f_type == RAMFS_MAGIC) {
    return -1;
  }
  // A failed seek also gives -1, which turns write-back off.
  return lseek(fd, 0, SEEK_CUR);
}

void StartWriteBack(int fd, off_t* start, std::size_t size) {
  if (*start < 0) return;
  // The disk starts on this chunk now, not all at once at the final flush;
  // that flush still says whether it all reached the disk.
  sync_file_range(fd, *start, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
  *start += static_cast<off_t>(size);
}

std::size_t DescriptorReader::Read(std::uint8_t* buffer, std::size_t size, int* error) {
  // With 10 bytes left and room for 64, this asks for 10. The minimum is taken in 64 bits, so a
  // large remainder is not cut before comparing.
  if (left_) size = static_cast<std::size_t>(std::min<std::uint64_t>(*left_, size));
  // A spent limit reads as the end, even if the file has grown since.
  if (size == 0) return 0;
  const std::size_t got = ReadSome(fd_, buffer, size, error);
  if (left_) *left_ -= got;
  return got;
}

DescriptorWriter::DescriptorWriter(int fd, bool write_back)
    : fd_(fd), write_back_(write_back ? WriteBackStart(fd) : -1) {}

bool DescriptorWriter::Write(const std::uint8_t* data, std::size_t size, int* error) {
  if (!WriteAll(fd_, data, size, error)) return false;
  // WriteAll succeeded, so the full size was written and the offset stays in step.
  StartWriteBack(fd_, &write_back_, size);
  return true;
}

}  // namespace quorvel::cli
