#include "module/key_setting.h"

#include <cerrno>
#include <cstdlib>

#include "module/module_name.h"
#include "platform/platform.h"
#include "platform/wipe.h"

namespace quorvel {
namespace {

constexpr std::size_t kKeyDigits = 32;

// The key text is secret, where its digits and its white space stand
// included: it is parsed without a branch or a memory index that depends on
// its bytes. The helpers below are arithmetic on values below 2^31, each
// answering 1 or 0 (or a mask of all ones or zeros).

// 1 when a < b.
std::uint32_t Less(std::uint32_t a, std::uint32_t b) { return (a - b) >> 31; }

// 1 when x is not 0.
std::uint32_t NonZero(std::uint32_t x) { return (x | (0u - x)) >> 31; }

std::uint32_t Equal(std::uint32_t a, std::uint32_t b) { return 1u ^ NonZero(a ^ b); }

// 1 when low <= c <= high.
std::uint32_t InRange(std::uint32_t c, std::uint32_t low, std::uint32_t high) {
  return (1u ^ Less(c, low)) & Less(c, high + 1);
}

// All ones for 1, all zeros for 0.
std::uint32_t Mask(std::uint32_t bit) { return 0u - bit; }

// `when` (1 or 0) ? a : b.
std::uint32_t Select(std::uint32_t when, std::uint32_t a, std::uint32_t b) {
  return b ^ (Mask(when) & (a ^ b));
}

// One byte of the text: whether it is a hex digit, its value if so, and
// whether it is white space (space, tab, CR, LF, VT, FF).
struct ByteClass {
  std::uint32_t digit;
  std::uint32_t value;
  std::uint32_t white;
};

ByteClass Classify(unsigned char byte) {
  const std::uint32_t c = byte;
  const std::uint32_t decimal = InRange(c, '0', '9');
  const std::uint32_t lower = InRange(c, 'a', 'f');
  const std::uint32_t upper = InRange(c, 'A', 'F');
  ByteClass result;
  result.digit = decimal | lower | upper;
  result.value =
      (Mask(decimal) & (c - '0')) | (Mask(lower) & (c - 'a' + 10)) | (Mask(upper) & (c - 'A' + 10));
  result.white = InRange(c, '\t', '\r') | Equal(c, ' ');
  return result;
}

}  // namespace

KeyTextResult ParseKeyText(const char* text, std::size_t size, std::uint8_t key[16]) {
  // The digits by their place among the digits: a digit goes to every place
  // at once, masked to nothing but its own.
  std::uint8_t nibbles[kKeyDigits] = {};
  std::uint32_t digits = 0;
  std::uint32_t runs = 0;
  std::uint32_t bad = 0;
  std::uint32_t in_run = 0;
  // Counts stay below 2^31: a text longer than that is bad by its length.
  const bool too_long = size > 0x7FFFFFFFu;
  for (std::size_t i = 0; i < size && !too_long; ++i) {
    const ByteClass byte = Classify(static_cast<unsigned char>(text[i]));
    for (std::uint32_t place = 0; place < kKeyDigits; ++place) {
      const std::uint32_t here = byte.digit & Equal(digits, place);
      nibbles[place] = static_cast<std::uint8_t>(nibbles[place] | (Mask(here) & byte.value));
    }
    runs += byte.digit & (1u ^ in_run);
    in_run = byte.digit;
    digits += byte.digit;
    bad |= 1u ^ (byte.digit | byte.white);
  }
  bad |= too_long ? 1u : 0u;

  // The outcome in the order of KeyTextResult: each check overrides those
  // after it.
  std::uint32_t result = static_cast<std::uint32_t>(KeyTextResult::Ok);
  result = Select(Less(1, runs), static_cast<std::uint32_t>(KeyTextResult::SplitDigits), result);
  result = Select(Less(digits, kKeyDigits), static_cast<std::uint32_t>(KeyTextResult::TooFewDigits),
                  result);
  result = Select(Less(kKeyDigits, digits),
                  static_cast<std::uint32_t>(KeyTextResult::TooManyDigits), result);
  result = Select(Equal(digits, 0), static_cast<std::uint32_t>(KeyTextResult::Empty), result);
  result = Select(bad, static_cast<std::uint32_t>(KeyTextResult::BadCharacter), result);

  const std::uint32_t keep = Mask(Equal(result, static_cast<std::uint32_t>(KeyTextResult::Ok)));
  for (std::size_t i = 0; i < 16; ++i) {
    key[i] = static_cast<std::uint8_t>(
        keep & (static_cast<std::uint32_t>(nibbles[2 * i]) << 4 | nibbles[2 * i + 1]));
  }
  WipeBytes(nibbles, sizeof nibbles);
  return static_cast<KeyTextResult>(result);
}

KeyFilePlaces DefaultKeyFilePlaces(const std::string& module_path, platform::ModuleNaming naming,
                                   const char* key_folder) {
  std::string beside = ModuleKeyFilePath(module_path, naming);
  if (beside.empty()) return {};
  if (key_folder == nullptr) return {{std::move(beside), KeyFileOrigin::BesideModule}, {}};
  std::string in_folder = FolderKeyFilePath(module_path, naming, key_folder);
  if (in_folder.empty()) return {};
  return {{std::move(in_folder), KeyFileOrigin::KeyFolder}, std::move(beside)};
}

KeyFilePlaces LocateKeyFile() {
  std::string named;
  if (platform::EnvironmentValue(kKeyFileVariable, &named) && !named.empty()) {
    return {{std::move(named), KeyFileOrigin::Environment}, {}};
  }
  return DefaultKeyFilePlaces(platform::ModulePath(), platform::ModuleNamingRule(),
                              platform::KeyFolder());
}

KeyFileResult ReadKeyFile(const char* path, std::uint8_t key[16]) {
  WipeBytes(key, 16);
  platform::File file;
  if (!file.OpenForReading(path)) return {KeyFileStatus::CannotOpen, KeyTextResult::Ok, errno, {}};
  platform::FileIdentity identity;
  if (!file.IsRegular() || !file.Identify(&identity)) {
    return {KeyFileStatus::CannotRead, KeyTextResult::Ok, errno, {}};
  }

  // One byte more than the limit tells a file at the limit from a larger one.
  char text[kKeyFileLimit + 1];
  std::size_t size = 0;
  int error = 0;
  for (;;) {
    std::size_t got = 0;
    if (!file.Read(text + size, sizeof text - size, &got)) {
      error = errno != 0 ? errno : EIO;
      break;
    }
    size += got;
    if (got == 0 || size == sizeof text) break;
  }
  file.Close();

  KeyFileResult result;
  if (error != 0) {
    result = {KeyFileStatus::CannotRead, KeyTextResult::Ok, error, {}};
  } else if (size > kKeyFileLimit) {
    result = {KeyFileStatus::TooLarge, KeyTextResult::Ok, 0, {}};
  } else {
    const KeyTextResult text_result = ParseKeyText(text, size, key);
    if (text_result != KeyTextResult::Ok) {
      result = {KeyFileStatus::Malformed, text_result, 0, {}};
    } else {
      result.identity = identity;
    }
  }
  WipeBytes(text, sizeof text);
  return result;
}

KeySetting LoadKeySettingFrom(const KeyFilePlaces& places, std::uint8_t key[16]) {
  KeySetting setting;
  setting.location = places.first;
  if (setting.location.origin == KeyFileOrigin::Unknown) {
    WipeBytes(key, 16);
    setting.result.status = KeyFileStatus::NotLocated;
    return setting;
  }
  setting.result = ReadKeyFile(setting.location.path.c_str(), key);
  const bool missing =
      setting.result.status == KeyFileStatus::CannotOpen && setting.result.system_error == ENOENT;
  if (!missing || places.former.empty()) return setting;

  KeyFileResult former = ReadKeyFile(places.former.c_str(), key);
  if (former.status == KeyFileStatus::CannotOpen && former.system_error == ENOENT) {
    return setting;  // neither exists: the place it belongs is named
  }
  if (former.ok()) setting.move_to = places.first.path;
  setting.location = {places.former, KeyFileOrigin::BesideModule};
  setting.result = former;
  return setting;
}

KeySetting LoadKeySetting(std::uint8_t key[16]) { return LoadKeySettingFrom(LocateKeyFile(), key); }

}  // namespace quorvel
