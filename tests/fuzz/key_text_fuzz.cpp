// The key-file parser (ParseKeyText) on arbitrary bytes: it reads nothing
// past the text, and its verdict and key are those of the key file's
// grammar: optional white space, 32 hex digits, optional white space.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "module/key_setting.h"
#include "support/hex_digit.h"

namespace {

bool IsWhiteSpace(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

using quorvel::test::HexValue;

// The verdict the grammar gives, checked in the parser's documented order.
quorvel::KeyTextResult Expected(const std::uint8_t* text, std::size_t size, std::uint8_t key[16]) {
  using quorvel::KeyTextResult;
  std::memset(key, 0, 16);
  std::size_t digits = 0;
  std::size_t first = size;  // position of the first and the last digit
  std::size_t last = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (HexValue(text[i]) >= 0) {
      if (digits == 0) first = i;
      last = i;
      ++digits;
    } else if (!IsWhiteSpace(text[i])) {
      return KeyTextResult::BadCharacter;
    }
  }
  if (digits == 0) return KeyTextResult::Empty;
  if (digits > 32) return KeyTextResult::TooManyDigits;
  if (digits < 32) return KeyTextResult::TooFewDigits;
  if (last - first != 31) return KeyTextResult::SplitDigits;
  for (std::size_t i = 0; i < 16; ++i) {
    key[i] = static_cast<std::uint8_t>(HexValue(text[first + 2 * i]) * 16 +
                                       HexValue(text[first + 2 * i + 1]));
  }
  return KeyTextResult::Ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that AddressSanitizer sees any read past the end.
  std::vector<char> text(data, data + size);
  std::uint8_t key[16];
  std::memset(key, 0xa5, sizeof key);
  const quorvel::KeyTextResult result =
      quorvel::ParseKeyText(size == 0 ? nullptr : text.data(), size, key);

  std::uint8_t expected_key[16];
  const quorvel::KeyTextResult expected = Expected(data, size, expected_key);
  QUORVEL_FUZZ_CHECK(result == expected);
  QUORVEL_FUZZ_CHECK(std::memcmp(key, expected_key, 16) == 0);
  return 0;
}
