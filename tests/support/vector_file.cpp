/*
 * Reads test vector files line by line into records. A section line sets the direction, COUNT
 * opens a record and the following lines fill it. A record is checked and stored when the next
 * COUNT, the next section or the end of the file closes it. WithOddParity is a separate helper for
 * keys.
 */
#include "support/vector_file.h"

#include <fstream>
#include <stdexcept>

#include "support/test_support.h"

namespace quorvel::test {
namespace {

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

Key8 ToKey(const std::vector<std::uint8_t>& bytes, const std::string& path) {
  if (bytes.size() != 8) throw std::runtime_error(path + ": a key is not 8 bytes");
  Key8 key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace

std::vector<VectorRecord> ReadVectorFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<VectorRecord> records;
  bool encrypt = true;
  bool have_section = false;
  VectorRecord current;
  bool open = false;
  // Does nothing when no record is open, so it can be called at every possible boundary.
  auto finish = [&] {
    if (!open) return;
    if (current.input.empty() || current.expected.size() != current.input.size()) {
      throw std::runtime_error(path + ": incomplete record " + std::to_string(current.count));
    }
    records.push_back(current);
    open = false;
  };
  std::string line;
  while (std::getline(in, line)) {
    // The file is opened in binary mode, so trimming also removes the carriage returns of Windows
    // line ends.
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line == "[ENCRYPT]" || line == "[DECRYPT]") {
      finish();
      encrypt = line == "[ENCRYPT]";
      have_section = true;
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos || !have_section) {
      throw std::runtime_error(path + ": unexpected line: " + line);
    }
    const std::string name = Trim(line.substr(0, equals));
    const std::string value = Trim(line.substr(equals + 1));
    if (name == "COUNT") {
      finish();
      // Starts from a blank record so that no key or data carries over from the one before.
      current = VectorRecord{};
      current.encrypt = encrypt;
      current.count = std::stoi(value);
      open = true;
      continue;
    }
    if (!open) throw std::runtime_error(path + ": value before COUNT: " + line);
    const auto bytes = FromHex(value);
    const bool is_plain = name == "PLAINTEXT";
    if (name == "KEYs") {
      // A one-key record: the same 8 bytes serve as all three keys.
      current.k1 = current.k2 = current.k3 = ToKey(bytes, path);
    } else if (name == "KEY1") {
      current.k1 = ToKey(bytes, path);
    } else if (name == "KEY2") {
      current.k2 = ToKey(bytes, path);
    } else if (name == "KEY3") {
      current.k3 = ToKey(bytes, path);
    } else if (is_plain || name == "CIPHERTEXT") {
      // The input comes first in each record: the plain text when
      // encrypting, the cipher text when decrypting.
      (is_plain == encrypt ? current.input : current.expected) = bytes;
    } else {
      throw std::runtime_error(path + ": unknown field " + name);
    }
  }
  // No later line closes the last record.
  finish();
  return records;
}

Key8 WithOddParity(Key8 key) {
  for (auto& byte : key) {
    int ones = 0;
    // Counts the upper seven bits only, as the mask drops the low one.
    for (int bit = 1; bit < 0x100; bit <<= 1) ones += (byte & bit & 0xFE) ? 1 : 0;
    // The low bit makes the total odd: 0x03 has one upper bit set, so it becomes 0x02, while 0x00
    // becomes 0x01.
    byte = static_cast<std::uint8_t>((byte & 0xFE) | (ones % 2 == 0 ? 1 : 0));
  }
  return key;
}

}  // namespace quorvel::test
