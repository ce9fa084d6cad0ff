// Reader for the CAVS response files in tests/data (.rsp, .fax) and the
// Monte Carlo procedure they record.
//
// Monte Carlo (ECB): from record i's keys and input block, apply the
// section's triple-DES operation 10,000 times, each output being the next
// input; the record's result is the last output O[9999]. Record i + 1 then
// has KEY1 ^= O[9999], KEY2 ^= O[9998] (in one-key files KEY2 = new KEY1),
// KEY3 = new KEY1, every key byte set to odd parity, and O[9999] as input.
#ifndef QUORVEL_TESTS_SUPPORT_VECTOR_FILE_H
#define QUORVEL_TESTS_SUPPORT_VECTOR_FILE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::test {

using Key8 = std::array<std::uint8_t, 8>;

struct VectorRecord {
  bool encrypt = true;  // [ENCRYPT] or [DECRYPT] section
  int count = -1;       // COUNT
  Key8 k1{}, k2{}, k3{};
  std::vector<std::uint8_t> input;     // PLAINTEXT when encrypting, else CIPHERTEXT
  std::vector<std::uint8_t> expected;  // the other one
};

// Reads every record of a file; throws std::runtime_error on a malformed one.
std::vector<VectorRecord> ReadVectorFile(const std::string& path);

// Sets the low bit of every byte so that each byte has odd parity.
Key8 WithOddParity(Key8 key);

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_SUPPORT_VECTOR_FILE_H
