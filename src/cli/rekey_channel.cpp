/*
 * Passes bytes between two threads through a ring under one mutex. Write copies in behind the
 * waiting bytes, Read takes from the front and wipes what it took, and every state change wakes
 * both sides through one condition variable.
 */
#include "rekey_channel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/wipe.h"

namespace quorvel::cli {

// At least one byte, as the positions are taken modulo the ring's size.
PlainChannel::PlainChannel(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

PlainChannel::~PlainChannel() { WipeBytes(ring_.data(), ring_.size()); }

bool PlainChannel::Write(const std::uint8_t* data, std::size_t size, int* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (size > 0) {
    changed_.wait(lock, [&] { return cancelled_ || used_ < ring_.size(); });
    if (cancelled_) {
      *error = ECANCELED;
      return false;
    }
    const std::size_t end = (start_ + used_) % ring_.size();
    // Stops at the ring's end: with 8 bytes, start_ 6 and used_ 1, end is 7 and room 1; the rest
    // goes to index 0 next turn.
    const std::size_t room = std::min(ring_.size() - used_, ring_.size() - end);
    const std::size_t count = std::min(room, size);
    std::memcpy(ring_.data() + end, data, count);
    used_ += count;
    data += count;
    size -= count;
    changed_.notify_all();
  }
  return true;
}

bool PlainChannel::Finish(int* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) {
    *error = ECANCELED;
    return false;
  }
  ended_ = true;
  changed_.notify_all();
  return true;
}

std::size_t PlainChannel::Read(std::uint8_t* buffer, std::size_t size, int* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return used_ > 0 || ended_ || failure_ != 0; });
  // Bytes still waiting are delivered before a failure is reported; failure_ 0 here means a plain
  // end.
  if (used_ == 0) {
    *error = failure_;
    return 0;
  }
  std::size_t given = 0;
  while (given < size && used_ > 0) {
    const std::size_t count = std::min({size - given, used_, ring_.size() - start_});
    std::memcpy(buffer + given, ring_.data() + start_, count);
    WipeBytes(ring_.data() + start_, count);
    start_ = (start_ + count) % ring_.size();
    used_ -= count;
    given += count;
  }
  changed_.notify_all();
  return given;
}

void PlainChannel::Fail(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Zero would look like a normal end to Read.
  failure_ = error != 0 ? error : EIO;
  changed_.notify_all();
}

void PlainChannel::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  changed_.notify_all();
}

}  // namespace quorvel::cli
