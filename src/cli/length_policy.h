// Decrypt's length policy: every file this system encrypts is 8k + 1 bytes
// long (whole blocks and one trailer digit), so decrypt refuses other
// lengths unless --lenient asks for the library's reading of them. A
// regular file is refused before anything is written; a source of unknown
// length (a pipe) at its end, by failing the read, so that nothing is
// committed. And the count of what reached the destination, for the message
// after a failure.
//
// Decrypt's key check goes the same way (filecrypt/key_check.h): a regular
// file the key does not fit ("wrong key") is refused before anything is
// written, from one read of its last 17 bytes; a source read to its end
// (a pipe) is checked when the end arrives, and the read fails there
// (EBADMSG, wrong_key()), so that an output file is discarded and a stream
// ends with the failure. --no-key-check decrypts such a FILE anyway (a file
// from a writer that fills its last block otherwise), and so does --lenient,
// which reads any source as the library does. Every other verdict
// lets decrypt go on: "cannot tell" has nothing to go by, and the length
// policy above deals with the lengths no encryption has.
#ifndef QUORVEL_CLI_LENGTH_POLICY_H
#define QUORVEL_CLI_LENGTH_POLICY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "command_line.h"
#include "des/wiped_key.h"
#include "filecrypt/key_check.h"
#include "endpoints.h"
#include "filecrypt/transform.h"

namespace quorvel::cli {

// True for the length of an encrypted file: 8k + 1.
bool IsEncryptedLength(std::uint64_t length);

// The one text of a source refused for its length: "cannot VERB NAME: it
// is not an encrypted file (N bytes long; every encrypted file is 8k + 1
// bytes)" and `tail` (`verb`: "decrypt", "rekey").
void ComplainNotEncrypted(const char* verb, const std::string& source_name, std::uint64_t length,
                          const std::string& tail = {});

// Decrypt refused `source_name` for its `length`: the text above and
// "; --lenient decrypts it anyway". `already` says what was written before
// the length showed, if anything.
void ComplainOfLength(const std::string& source_name, std::uint64_t length,
                      const std::string& already = {});

// Whether decrypt holds this command's sources to the length: decrypt,
// without --lenient.
bool ChecksLength(const CommandLine& command);

// Refuses, before any byte is written and after saying why, a source whose
// length is known and wrong for decrypt without --lenient.
bool CheckSourceLength(const CommandLine& command, const Source& source);

// Refuses, before any byte is written and after saying why, a regular
// source that `key` does not fit, for decrypt without --no-key-check.
// False too (after a message) when its last bytes cannot be read.
bool CheckSourceKey(const CommandLine& command, const WipedKey& key, const Source& source);

// The key a source read to its end is checked with (StreamKey's argument
// of LengthCheckingReader): decrypt's without --no-key-check, for a
// source CheckSourceKey could not check first; else nullptr.
const std::uint8_t* StreamKey(const CommandLine& command, const WipedKey& key,
                              const Source& source);

// Decrypt refused `source_name`: the key does not fit it (`check`).
// `already` says what was written before the end showed, if anything.
void ComplainOfWrongKey(const std::string& source_name, const KeyCheck& check,
                        const std::string& already = {});

// Reads the source and, when `check` is set, fails the read at the end of a
// source of the wrong length (error EILSEQ, wrong_length()), so that
// nothing is committed: for a source of unknown length (a pipe), whose
// length shows only there (one of known length is refused before, by
// CheckSourceLength: set `check` for the other kind alone). With `key`, the
// same at the end of a source that key does not fit (error EBADMSG,
// wrong_key()).
class LengthCheckingReader final : public ByteReader {
 public:
  LengthCheckingReader(ByteReader& inner, bool check, const std::uint8_t* key = nullptr)
      : inner_(inner), tail_(inner), check_(check), key_(key) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size, int* error) override;
  bool wrong_length() const { return wrong_length_; }
  bool wrong_key() const { return wrong_key_; }
  const KeyCheck& key_check() const { return key_check_; }  // when wrong_key()
  std::uint64_t count() const { return count_; }            // the bytes read so far

 private:
  ByteReader& inner_;
  KeyCheckReader tail_;  // inner_, its last bytes kept for the key check
  bool check_;
  const std::uint8_t* key_;
  bool wrong_length_ = false;
  bool wrong_key_ = false;
  KeyCheck key_check_{};
  std::uint64_t count_ = 0;
};

// Counts what reaches the destination, for the message after a failure.
class CountingWriter final : public ByteWriter {
 public:
  explicit CountingWriter(ByteWriter& inner) : inner_(inner) {}
  bool Write(const std::uint8_t* data, std::size_t size, int* error) override;
  bool Finish(int* error) override { return inner_.Finish(error); }
  std::uint64_t count() const { return count_; }

 private:
  ByteWriter& inner_;
  std::uint64_t count_ = 0;
};

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_LENGTH_POLICY_H
