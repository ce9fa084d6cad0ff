// The keys of the tests, each declared once.
#ifndef QUORVEL_TESTS_SUPPORT_TEST_KEYS_H
#define QUORVEL_TESTS_SUPPORT_TEST_KEYS_H

#include <cstdint>

namespace quorvel::test {

// The key of the tests that go through a key file (the command, the
// library's C ABI): the 32 digits of its key file, and its bytes.
inline constexpr const char* kKeyHex = "0123456789abcdeffedcba9876543210";
inline constexpr std::uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                          0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

// A second key for the command's tests that need two (rekey's new key, a
// wrong key): its key file's digits and its bytes.
inline constexpr const char* kSecondKeyHex = "00112233445566778899aabbccddeeff";
inline constexpr std::uint8_t kSecondKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// The key of the stream and file transform tests: K1 is the key of the
// classic worked DES example, 133457799BBCDFF1.
inline constexpr std::uint8_t kStreamKey[16] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1,
                                                0x0E, 0x32, 0x92, 0x32, 0xEA, 0x6D, 0x0D, 0x73};

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_SUPPORT_TEST_KEYS_H
