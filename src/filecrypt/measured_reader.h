// A reader of exactly the length a source had when it was opened: the rule
// for regular files. Ending before that length is an error (ENODATA: the
// file shrank while it was read); bytes past it are never read, so a file
// that grows, or one whose size says 0 though it has content (files under
// /proc), gives just the measured length.
#ifndef QUORVEL_FILECRYPT_MEASURED_READER_H
#define QUORVEL_FILECRYPT_MEASURED_READER_H

#include <cstdint>

#include "filecrypt/transform.h"

namespace quorvel {

class MeasuredReader final : public ByteReader {
 public:
  // Reads `length` bytes of `inner`, which must outlive this reader.
  MeasuredReader(ByteReader& inner, std::uint64_t length) : inner_(inner), left_(length) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size, int* error) override;

 private:
  ByteReader& inner_;
  std::uint64_t left_;
};

}  // namespace quorvel

#endif  // QUORVEL_FILECRYPT_MEASURED_READER_H
