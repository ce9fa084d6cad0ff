// The hand-over of rekey's plain text from the decrypting side to the
// encrypting one: in memory only, bounded, wiped.
#ifndef QUORVEL_CLI_REKEY_CHANNEL_H
#define QUORVEL_CLI_REKEY_CHANNEL_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "filecrypt/transform.h"

namespace quorvel::cli {

// A bounded hand-over of bytes from one thread's transform (its writer) to
// another's (its reader), in order; at most `capacity` bytes wait at once.
// Write waits for room, Read for bytes. Fail ends the reading with an error
// (the writing side failed); Cancel makes every later Write fail (the
// reading side gave up), so neither side waits forever. Every byte it held
// is wiped.
class PlainChannel final : public ByteWriter, public ByteReader {
 public:
  explicit PlainChannel(std::size_t capacity);
  ~PlainChannel() override;
  PlainChannel(const PlainChannel&) = delete;
  PlainChannel& operator=(const PlainChannel&) = delete;

  bool Write(const std::uint8_t* data, std::size_t size, int* error) override;
  bool Finish(int* error) override;  // the end: Read gives 0 once all is taken
  std::size_t Read(std::uint8_t* buffer, std::size_t size, int* error) override;
  void Fail(int error);
  void Cancel();

 private:
  std::vector<std::uint8_t> ring_;
  std::size_t start_ = 0;  // the first waiting byte
  std::size_t used_ = 0;   // bytes waiting
  bool ended_ = false;
  int failure_ = 0;
  bool cancelled_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_REKEY_CHANNEL_H
