// Reading and writing a descriptor on the calling thread: the one read loop
// and the one write loop of the command (interruptions retried, short
// writes gone on with), the write-back a regular file's writes start, and
// the ByteReader and ByteWriter over a descriptor for a source that never
// blocks for long (a regular file) and its destination.
#ifndef QUORVEL_CLI_DESCRIPTOR_IO_H
#define QUORVEL_CLI_DESCRIPTOR_IO_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sys/types.h>

#include "filecrypt/transform.h"

namespace quorvel::cli {

// One read of up to `size` bytes from `fd` into `buffer`, retried when
// interrupted: the bytes read (0 at the end), or 0 with *error set to the
// failing read's errno (EIO when it gave none).
std::size_t ReadSome(int fd, std::uint8_t* buffer, std::size_t size, int* error);

// Writes all `size` bytes at `data` to `fd`, going on after short writes and
// interruptions; false with *error set to the failing write's errno.
bool WriteAll(int fd, const void* data, std::size_t size, int* error);

// The offset where write-back of what is written to `fd` is to start, or
// -1 where starting it early gains nothing: not a regular file, or one in
// memory (tmpfs, ramfs), whose pages are never written back.
off_t WriteBackStart(int fd);
// Starts the disk's write-back of the `size` bytes just written at
// *start, and moves *start past them; nothing where *start is -1.
void StartWriteBack(int fd, off_t* start, std::size_t size);

// Reads descriptor `fd` on the calling thread, straight into the caller's
// buffer; at most `limit` bytes when a limit is given. For a source that
// never blocks for long: a regular file.
class DescriptorReader final : public ByteReader {
 public:
  DescriptorReader(int fd, std::optional<std::uint64_t> limit) : fd_(fd), left_(limit) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size, int* error) override;

 private:
  int fd_;
  std::optional<std::uint64_t> left_;
};

// Writes to descriptor `fd` on the calling thread, straight from the
// caller's bytes; Finish has nothing left to do. With `write_back`, on a
// regular file of a disk file system the write-back of what each Write
// wrote is started at once, as WriteBehind (pipeline.h) does.
class DescriptorWriter final : public ByteWriter {
 public:
  explicit DescriptorWriter(int fd, bool write_back = false);
  bool Write(const std::uint8_t* data, std::size_t size, int* error) override;
  bool Finish(int*) override { return true; }

 private:
  int fd_;
  off_t write_back_ = -1;  // where the next write-back starts; -1: none
};

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_DESCRIPTOR_IO_H
