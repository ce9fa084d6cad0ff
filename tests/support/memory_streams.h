// In-memory ByteReader / ByteWriter for the tests of the transforms, with
// the faults the transforms must notice.
#ifndef QUORVEL_TESTS_SUPPORT_MEMORY_STREAMS_H
#define QUORVEL_TESTS_SUPPORT_MEMORY_STREAMS_H

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "filecrypt/transform.h"
#include "support/test_support.h"

namespace quorvel::test {

// Gives `data` in pieces of at most `piece` bytes; after `fail_at` bytes it
// reports EIO instead of more data.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(Bytes data, std::size_t piece = SIZE_MAX, std::size_t fail_at = SIZE_MAX)
      : data_(std::move(data)), piece_(piece), fail_at_(fail_at) {}

  std::size_t Read(std::uint8_t* buffer, std::size_t size, int* error) override {
    if (at_ >= fail_at_) {
      *error = EIO;
      return 0;
    }
    const std::size_t end = std::min({data_.size(), fail_at_, at_ + std::min(size, piece_)});
    std::copy(data_.begin() + at_, data_.begin() + end, buffer);
    const std::size_t got = end - at_;
    at_ = end;
    return got;
  }

 private:
  Bytes data_;
  std::size_t piece_;
  std::size_t fail_at_;
  std::size_t at_ = 0;
};

// Collects what is written, and the size of every Write call in turn;
// refuses (ENOSPC) a write that would take it past `capacity` bytes, and
// fails Finish when `finish_fails`. Counts the calls of Finish, and the
// writes after one (there must be none).
class MemoryWriter final : public ByteWriter {
 public:
  explicit MemoryWriter(std::size_t capacity = SIZE_MAX, bool finish_fails = false)
      : capacity_(capacity), finish_fails_(finish_fails) {}

  bool Write(const std::uint8_t* data, std::size_t size, int* error) override {
    if (finishes > 0) ++writes_after_finish;
    write_sizes.push_back(size);
    if (size > capacity_ - written.size()) {
      *error = ENOSPC;
      return false;
    }
    written.insert(written.end(), data, data + size);
    return true;
  }
  bool Finish(int* error) override {
    ++finishes;
    if (finish_fails_) {
      *error = ENOSPC;
      return false;
    }
    return true;
  }

  Bytes written;
  std::vector<std::size_t> write_sizes;
  int finishes = 0;
  int writes_after_finish = 0;

 private:
  std::size_t capacity_;
  bool finish_fails_;
};

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_SUPPORT_MEMORY_STREAMS_H
