/*
 * Decides whether decrypt may go on with a source, judging its length and how well the key fits. A
 * source with a known size is settled up front by CheckSourceLength and CheckSourceKey. One
 * without a size passes both, and LengthCheckingReader judges it when its end arrives, recording
 * the verdict and failing the read while the message is left to its caller.
 */
#include "length_policy.h"

#include <cerrno>
#include <cstdio>

#include "report.h"

namespace quorvel::cli {

// 17 bytes pass (17 % 8 is 1) and 16 do not; an empty file fails too, since 0 % 8 is 0.
bool IsEncryptedLength(std::uint64_t length) { return length % 8 == 1; }

void ComplainNotEncrypted(const char* verb, const std::string& source_name, std::uint64_t length,
                          const std::string& tail) {
  Complain(
      "cannot %s %s: it is not an encrypted file (%llu bytes long; every encrypted"
      " file is 8k + 1 bytes)%s",
      verb, source_name.c_str(), static_cast<unsigned long long>(length), tail.c_str());
}

void ComplainOfLength(const std::string& source_name, std::uint64_t length,
                      const std::string& already) {
  ComplainNotEncrypted("decrypt", source_name, length, already + "; --lenient decrypts it anyway");
}

bool ChecksLength(const CommandLine& command) {
  return command.mode == Mode::Decrypt && !command.lenient;
}

bool CheckSourceLength(const CommandLine& command, const Source& source) {
  if (!ChecksLength(command) || !source.size) return true;
  if (IsEncryptedLength(*source.size)) return true;
  ComplainOfLength(source.name, *source.size);
  return false;
}

namespace {

// Decrypt's key check applies: not --no-key-check, nor --lenient (which
// reads any source as the library does, and the library checks no key).
bool KeyChecked(const CommandLine& command) {
  return command.mode == Mode::Decrypt && !command.no_key_check && !command.lenient;
}

}  // namespace

bool CheckSourceKey(const CommandLine& command, const WipedKey& key, const Source& source) {
  if (!KeyChecked(command) || !source.size) return true;
  KeyCheck check{};
  int error = 0;
  if (!CheckEncryptedDescriptor(source.fd, *source.size, key.bytes, &check, &error)) {
    // ENODATA gets its own words because the errno's usual text would not tell the user that the
    // file became shorter than the recorded size.
    Complain("cannot read %s: %s", source.name.c_str(),
             error == ENODATA ? "it shrank while it was read" : Reason(error));
    return false;
  }
  if (check.verdict != KeyVerdict::WrongKey) return true;
  ComplainOfWrongKey(source.name, check);
  return false;
}

const std::uint8_t* StreamKey(const CommandLine& command, const WipedKey& key,
                              const Source& source) {
  // The pointer leads into `key`, which must therefore outlive the reader it is given to.
  return KeyChecked(command) && !source.size ? key.bytes : nullptr;
}

void ComplainOfWrongKey(const std::string& source_name, const KeyCheck& check,
                        const std::string& already) {
  Complain(
      "cannot decrypt %s: the key does not fit it (%s: a wrong key, or a file from a"
      " writer that fills its last block otherwise; --no-key-check decrypts it anyway)%s",
      source_name.c_str(), KeyCheckReasonText(check.reason), already.c_str());
}

std::size_t LengthCheckingReader::Read(std::uint8_t* buffer, std::size_t size, int* error) {
  int inner_error = 0;
  // tail_ reads from inner_ itself, so exactly one of the two may be called for a given read.
  const std::size_t got = key_ != nullptr ? tail_.Read(buffer, size, &inner_error)
                                          : inner_.Read(buffer, size, &inner_error);
  count_ += got;
  // A failed read is not an end, so its error comes first. A return of 0 marks the end only when
  // bytes were asked for, hence size > 0. A pipe of 20 bytes (20 % 8 is 4) delivers them all, then
  // fails here with EILSEQ.
  if (inner_error != 0) {
    *error = inner_error;
  } else if (got == 0 && size > 0 && check_ && !IsEncryptedLength(count_)) {
    wrong_length_ = true;
    *error = EILSEQ;
  } else if (got == 0 && size > 0 && key_ != nullptr && tail_.ended()) {
    key_check_ = tail_.Verdict(key_);
    if (key_check_.verdict == KeyVerdict::WrongKey) {
      wrong_key_ = true;
      *error = EBADMSG;
    }
  }
  return got;
}

bool CountingWriter::Write(const std::uint8_t* data, std::size_t size, int* error) {
  if (!inner_.Write(data, size, error)) return false;
  // Added only after success, so a failed write leaves the count as it was.
  count_ += size;
  return true;
}

}  // namespace quorvel::cli
