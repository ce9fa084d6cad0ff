#include "length_policy.h"

#include <cerrno>

#include "report.h"

namespace quorvel::cli {

bool IsEncryptedLength(std::uint64_t length) { return length % 8 == 1; }

void ComplainNotEncrypted(const char* verb, const std::string& source_name,
                          std::uint64_t length, const std::string& tail) {
  Complain("cannot %s %s: it is not an encrypted file (%llu bytes long; every encrypted"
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

std::size_t LengthCheckingReader::Read(std::uint8_t* buffer, std::size_t size, int* error) {
  int inner_error = 0;
  const std::size_t got = inner_.Read(buffer, size, &inner_error);
  count_ += got;
  if (inner_error != 0) {
    *error = inner_error;
  } else if (got == 0 && size > 0 && check_ && !IsEncryptedLength(count_)) {
    wrong_length_ = true;
    *error = EILSEQ;
  }
  return got;
}

bool CountingWriter::Write(const std::uint8_t* data, std::size_t size, int* error) {
  if (!inner_.Write(data, size, error)) return false;
  count_ += size;
  return true;
}

}  // namespace quorvel::cli
