// Re-keying an encrypted file in place: decrypted with the old key and
// encrypted with the new one in one pass, the two stream transforms chained
// through memory (PlainChannel), so the plain text is never written to any
// file; the buffers that held it are wiped. The result replaces the file
// through the atomic output (output_file.h), keeping its permission bits: a
// failure, or a signal, leaves the file as it was.
#ifndef QUORVEL_CLI_REKEY_H
#define QUORVEL_CLI_REKEY_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "filecrypt/transform.h"
#include "run_one.h"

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

// Re-keys `path` in place: decrypts it with run.key and encrypts it with
// *run.new_key (run.command.mode is Rekey). Refuses a FILE that is not a
// regular file, is either key file, or whose length is no encrypted file's.
// Returns the exit status, after one message naming the file and the
// reason on a failure.
int RekeyOne(const RunContext& run, const std::string& path);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_REKEY_H
