#include "module/key_setting.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "des/wipe.h"
#include "module/module_name.h"
#include "platform/platform.h"

namespace quorvel {
namespace {

constexpr std::size_t kKeyDigits = 32;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

KeyTextResult ParseKeyText(const char* text, std::size_t size, std::uint8_t key[16]) {
  std::uint8_t parsed[16] = {};
  std::size_t digits = 0;
  std::size_t runs = 0;
  bool bad = false;
  bool in_run = false;
  for (std::size_t i = 0; i < size; ++i) {
    const int value = HexValue(text[i]);
    if (value >= 0) {
      if (!in_run) ++runs;
      in_run = true;
      if (digits < kKeyDigits) {
        parsed[digits / 2] = static_cast<std::uint8_t>(parsed[digits / 2] | value << (digits % 2 ? 0 : 4));
      }
      ++digits;
    } else {
      in_run = false;
      if (!IsWhiteSpace(text[i])) bad = true;
    }
  }

  KeyTextResult result = KeyTextResult::Ok;
  if (bad) {
    result = KeyTextResult::BadCharacter;
  } else if (digits == 0) {
    result = KeyTextResult::Empty;
  } else if (digits > kKeyDigits) {
    result = KeyTextResult::TooManyDigits;
  } else if (digits < kKeyDigits) {
    result = KeyTextResult::TooFewDigits;
  } else if (runs > 1) {
    result = KeyTextResult::SplitDigits;
  }
  for (std::size_t i = 0; i < 16; ++i) key[i] = result == KeyTextResult::Ok ? parsed[i] : 0;
  WipeBytes(parsed, sizeof parsed);
  return result;
}

KeyFileLocation LocateKeyFile() {
  std::string named;
  if (platform::EnvironmentValue(kKeyFileVariable, &named) && !named.empty()) {
    return {std::move(named), KeyFileOrigin::Environment};
  }
  std::string path = ModuleKeyFilePath(platform::ModulePath(), platform::ModuleNamingRule());
  if (path.empty()) return {{}, KeyFileOrigin::Unknown};
  return {std::move(path), KeyFileOrigin::BesideModule};
}

KeyFileResult ReadKeyFile(const char* path, std::uint8_t key[16]) {
  WipeBytes(key, 16);
  if (path == nullptr) return {KeyFileStatus::CannotOpen, KeyTextResult::Ok, EINVAL};
  std::FILE* stream = platform::OpenStream(path, "rb");
  if (stream == nullptr) return {KeyFileStatus::CannotOpen, KeyTextResult::Ok, errno};

  // One byte more than the limit tells a file at the limit from a larger one.
  char text[kKeyFileLimit + 1];
  errno = 0;
  const std::size_t size = std::fread(text, 1, sizeof text, stream);
  const bool failed = std::ferror(stream) != 0;
  const int error = errno != 0 ? errno : EIO;
  std::fclose(stream);

  KeyFileResult result;
  if (failed) {
    result = {KeyFileStatus::CannotRead, KeyTextResult::Ok, error};
  } else if (size > kKeyFileLimit) {
    result = {KeyFileStatus::TooLarge, KeyTextResult::Ok, 0};
  } else {
    const KeyTextResult text_result = ParseKeyText(text, size, key);
    if (text_result != KeyTextResult::Ok) result = {KeyFileStatus::Malformed, text_result, 0};
  }
  WipeBytes(text, sizeof text);
  return result;
}

KeySetting LoadKeySetting(std::uint8_t key[16]) {
  KeySetting setting;
  setting.location = LocateKeyFile();
  if (setting.location.origin == KeyFileOrigin::Unknown) {
    WipeBytes(key, 16);
    setting.result.status = KeyFileStatus::NotLocated;
    return setting;
  }
  setting.result = ReadKeyFile(setting.location.path.c_str(), key);
  return setting;
}

}  // namespace quorvel
