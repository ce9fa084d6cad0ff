// The value of one hex digit: header-only, for the fuzz targets too, which
// link nothing of the test support.
#ifndef QUORVEL_TESTS_SUPPORT_HEX_DIGIT_H
#define QUORVEL_TESTS_SUPPORT_HEX_DIGIT_H

namespace quorvel::test {

// 0 to 15 for a hex digit of either case, -1 for any other byte.
constexpr int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_SUPPORT_HEX_DIGIT_H
