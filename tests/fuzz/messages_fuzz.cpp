// The texts of the two functions' failures (EncryptFailureText,
// DecryptFailureText, KeyTextProblem, KeyFailureText) for arbitrary values
// of what failed, where and why: every one is a text, every failure text is
// one line ending in a line feed, and a key failure names where the key was
// looked for.
//
// Input: byte 0 the failure step, byte 1 the file, bytes 2 .. 5 the system
// error, byte 6 the key file's status, byte 7 the key text's verdict, byte 8
// where the key file was looked for; the rest is its path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "module/messages.h"

namespace {

std::uint8_t ByteAt(const std::uint8_t* data, std::size_t size, std::size_t index) {
  return index < size ? data[index] : 0;
}

// One line ending in a line feed, with something before it; a line feed
// inside may only come from `allowed` (a path that holds one).
void CheckLine(std::string_view text, std::string_view allowed = {}) {
  QUORVEL_FUZZ_CHECK(text.size() >= 2);
  QUORVEL_FUZZ_CHECK(text.back() == '\n');
  if (allowed.find('\n') == std::string_view::npos) {
    QUORVEL_FUZZ_CHECK(text.find('\n') == text.size() - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvel::Failure failure;
  failure.step = static_cast<quorvel::FailureStep>(ByteAt(data, size, 0));
  failure.file = static_cast<quorvel::FileRole>(ByteAt(data, size, 1));
  std::uint32_t error = 0;
  for (std::size_t i = 2; i < 6; ++i) error = error << 8 | ByteAt(data, size, i);
  failure.system_error = static_cast<int>(error);

  const char* encrypt_text = quorvel::EncryptFailureText(failure);
  const char* decrypt_text = quorvel::DecryptFailureText(failure);
  QUORVEL_FUZZ_CHECK(encrypt_text != nullptr && decrypt_text != nullptr);
  CheckLine(encrypt_text);
  CheckLine(decrypt_text);
  // Only opening tells the two apart: the other steps read the same.
  if (failure.step != quorvel::FailureStep::Open) {
    QUORVEL_FUZZ_CHECK(std::strcmp(encrypt_text, decrypt_text) == 0);
  }

  const auto text_result = static_cast<quorvel::KeyTextResult>(ByteAt(data, size, 7));
  const char* problem = quorvel::KeyTextProblem(text_result);
  QUORVEL_FUZZ_CHECK(problem != nullptr && problem[0] != '\0');
  QUORVEL_FUZZ_CHECK(std::strchr(problem, '\n') == nullptr);

  quorvel::KeySetting setting;
  setting.result.status = static_cast<quorvel::KeyFileStatus>(ByteAt(data, size, 6));
  setting.result.text = text_result;
  setting.result.system_error = failure.system_error;
  setting.location.origin = static_cast<quorvel::KeyFileOrigin>(ByteAt(data, size, 8));
  if (size > 9) setting.location.path.assign(reinterpret_cast<const char*>(data) + 9, size - 9);
  const std::string message = quorvel::KeyFailureText(setting);
  CheckLine(message, setting.location.path);

  using quorvel::KeyFileOrigin;
  using quorvel::KeyFileStatus;
  const KeyFileStatus status = setting.result.status;
  const bool names_a_file = status == KeyFileStatus::CannotOpen ||
                            status == KeyFileStatus::CannotRead ||
                            status == KeyFileStatus::TooLarge || status == KeyFileStatus::Malformed;
  const KeyFileOrigin origin = setting.location.origin;
  if (names_a_file &&
      (origin == KeyFileOrigin::Environment || origin == KeyFileOrigin::BesideModule ||
       origin == KeyFileOrigin::KeyFolder)) {
    QUORVEL_FUZZ_CHECK(message.find(setting.location.path) != std::string::npos);
    QUORVEL_FUZZ_CHECK(message.find(quorvel::kKeyFileVariable) != std::string::npos);
  }
  if (status == KeyFileStatus::Malformed) {
    QUORVEL_FUZZ_CHECK(message.find(problem) != std::string::npos);
  }
  return 0;
}
