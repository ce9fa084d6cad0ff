// The key-file reader (ReadKeyFile) on a real file holding arbitrary bytes
// (a memory file, rewritten for each input), and the text that reports its
// verdict: the reader agrees with the key-text parser on the same bytes
// within the size limit and refuses a larger file; on every failure the key
// is zero; the text names the file and shows none of its content.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "module/key_setting.h"
#include "module/messages.h"

namespace {

// The memory file the inputs are written to, and its name.
struct KeyFile {
  int fd = -1;
  std::string path;

  KeyFile() {
    fd = memfd_create("quorvel-fuzz-key", MFD_CLOEXEC);
    QUORVEL_FUZZ_CHECK(fd >= 0);
    path = "/proc/self/fd/" + std::to_string(fd);
  }

  void Hold(const std::uint8_t* data, std::size_t size) {
    QUORVEL_FUZZ_CHECK(ftruncate(fd, 0) == 0);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t wrote = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      QUORVEL_FUZZ_CHECK(wrote > 0);
      done += static_cast<std::size_t>(wrote);
    }
  }
};

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The longest run of hex digits in `text`.
std::size_t LongestHexRun(const std::string& text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = IsHexDigit(c) ? run + 1 : 0;
    if (run > longest) longest = run;
  }
  return longest;
}

bool IsZero(const std::uint8_t key[16]) {
  for (std::size_t i = 0; i < 16; ++i) {
    if (key[i] != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static KeyFile file;
  file.Hold(data, size);

  std::uint8_t key[16];
  std::memset(key, 0xa5, sizeof key);
  const quorvel::KeyFileResult result = quorvel::ReadKeyFile(file.path.c_str(), key);

  // The verdict: that of the parser on the same bytes, within the limit.
  std::uint8_t parsed[16];
  const bool within = size <= quorvel::kKeyFileLimit;
  const quorvel::KeyTextResult text =
      quorvel::ParseKeyText(reinterpret_cast<const char*>(data), within ? size : 0, parsed);
  if (!within) {
    QUORVEL_FUZZ_CHECK(result.status == quorvel::KeyFileStatus::TooLarge);
  } else if (text != quorvel::KeyTextResult::Ok) {
    QUORVEL_FUZZ_CHECK(result.status == quorvel::KeyFileStatus::Malformed);
    QUORVEL_FUZZ_CHECK(result.text == text);
  } else {
    QUORVEL_FUZZ_CHECK(result.ok());
    QUORVEL_FUZZ_CHECK(std::memcmp(key, parsed, sizeof key) == 0);
  }
  QUORVEL_FUZZ_CHECK(result.system_error == 0);
  if (!result.ok()) QUORVEL_FUZZ_CHECK(IsZero(key));

  // The text of a failure: one line that names the file and holds nothing
  // of it (the path has no hex run longer than its descriptor number).
  if (!result.ok()) {
    quorvel::KeySetting setting;
    setting.location = {file.path, quorvel::KeyFileOrigin::Environment};
    setting.result = result;
    const std::string message = quorvel::KeyFailureText(setting);
    QUORVEL_FUZZ_CHECK(message.ends_with("\n"));
    QUORVEL_FUZZ_CHECK(message.find('\n') == message.size() - 1);
    QUORVEL_FUZZ_CHECK(message.find(file.path) != std::string::npos);
    QUORVEL_FUZZ_CHECK(LongestHexRun(message) < 8);
  }
  return 0;
}
