/*
 * Passes reads through to another reader while counting down the measured bytes still due.
 */
#include "filecrypt/measured_reader.h"

#include <cerrno>

namespace quorvel {

std::size_t MeasuredReader::Read(std::uint8_t* buffer, std::size_t size, int* error) {
  *error = 0;
  if (left_ == 0) return 0;
  // The cast cannot truncate, since left_ is below size here.
  if (size > left_) size = static_cast<std::size_t>(left_);
  const std::size_t got = inner_.Read(buffer, size, error);
  if (*error != 0) return 0;
  if (got == 0) {
    *error = ENODATA;
    return 0;
  }
  left_ -= got;
  return got;
}

}  // namespace quorvel
