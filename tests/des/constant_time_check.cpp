// The constant-time check of the code that handles secrets, run under
// valgrind memcheck:
//
//   valgrind --error-exitcode=1 constant_time_check ENGINE
//   valgrind --error-exitcode=1 constant_time_check key-text
//
// the first with QUORVEL_ENGINE=ENGINE in the environment. The key and the plain text
// are marked undefined before they go in, so every branch and every memory
// index that depends on them is reported by memcheck ("Conditional jump or
// move depends on uninitialised value(s)", "Use of uninitialised value").
// It checks ENGINE's key schedule and batch function on batch lengths
// around its widths, one schedule serving several batches, then the stream
// transforms around the engine the library dispatches to (which must be
// ENGINE). "key-text" checks the key file's text instead: the parser with
// every byte of the text secret (which bytes are digits and where the white
// space stands included), and the key's formatting as a new key file's text
// with the key secret. Results are marked defined again before they are
// compared, so the comparisons do not count.
//
// Exit status: 0 when every result was right (valgrind's own status says
// whether anything depended on a secret), 1 when a result was wrong, 77
// when ENGINE cannot run on this machine.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "des/des.h"
#include "des/engine.h"
#include "filecrypt/transform.h"
#include "support/memory_streams.h"
#include "keygen.h"
#include "module/key_setting.h"

namespace {

using quorvel::test::Bytes;

const std::uint8_t kKey[16] = {0x3b, 0x91, 0x5e, 0x07, 0xc4, 0xa2, 0x68, 0xfd,
                               0x1f, 0x80, 0xd6, 0x4b, 0x29, 0xe5, 0x73, 0x0a};

Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  std::uint32_t state = 0x9e3779b9u;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

void Secret(void* bytes, std::size_t size) { VALGRIND_MAKE_MEM_UNDEFINED(bytes, size); }
void Public(void* bytes, std::size_t size) { VALGRIND_MAKE_MEM_DEFINED(bytes, size); }

bool Fail(const std::string& what) {
  std::printf("constant-time check: wrong result: %s\n", what.c_str());
  return false;
}

// The engine's own functions on `count` blocks: encryption with the key and
// the plain text secret, decryption with the key secret (its output, the
// plain text, is then secret too). Each schedule, prepared from the secret
// key, serves two batches, as a stream's serve its chunks.
bool CheckBatch(const quorvel::TripleDesEngine& engine, std::size_t count) {
  const Bytes plain = Pattern(8 * count);
  Bytes expected = plain;
  for (std::size_t i = 0; i < count; ++i) {
    quorvel::TripleDesEncryptBlock(expected.data() + 8 * i, kKey, kKey + 8);
  }

  std::uint8_t key[16];
  std::memcpy(key, kKey, sizeof key);
  Bytes blocks = plain;
  Secret(key, sizeof key);
  Secret(blocks.data(), blocks.size());
  const std::string what = std::string(engine.name) + ", " + std::to_string(count) + " blocks";
  {
    quorvel::TripleDesSchedule schedule;
    engine.prepare(schedule, key, key + 8, quorvel::TripleDesDirection::Encrypt);
    Bytes second = plain;
    Secret(second.data(), second.size());
    engine.crypt(schedule, blocks.data(), count);
    engine.crypt(schedule, second.data(), count);
    Public(blocks.data(), blocks.size());
    Public(second.data(), second.size());
    if (blocks != expected || second != expected) return Fail("encrypt " + what);
  }

  std::memcpy(key, kKey, sizeof key);
  Secret(key, sizeof key);
  {
    quorvel::TripleDesSchedule schedule;
    engine.prepare(schedule, key, key + 8, quorvel::TripleDesDirection::Decrypt);
    Bytes second = expected;
    engine.crypt(schedule, blocks.data(), count);
    engine.crypt(schedule, second.data(), count);
    Public(blocks.data(), blocks.size());
    Public(second.data(), second.size());
    if (blocks != plain || second != plain) return Fail("decrypt " + what);
  }
  return true;
}

// The stream transforms on `length` bytes, read `step` bytes at a time.
bool CheckStreams(std::size_t length, std::size_t step) {
  const Bytes plain = Pattern(length);
  const std::string what = std::to_string(length) + " bytes";

  // The same encryption with nothing secret, to compare with.
  Bytes expected;
  {
    quorvel::test::MemoryReader reader(plain, step == 0 ? SIZE_MAX : step);
    quorvel::test::MemoryWriter writer;
    if (!quorvel::EncryptStream(reader, writer, kKey).ok()) return Fail("encrypt " + what);
    expected = writer.written;
  }

  std::uint8_t key[16];
  std::memcpy(key, kKey, sizeof key);
  Bytes secret_plain = plain;
  Secret(key, sizeof key);
  Secret(secret_plain.data(), secret_plain.size());
  quorvel::test::MemoryReader plain_reader(secret_plain, step == 0 ? SIZE_MAX : step);
  quorvel::test::MemoryWriter cipher_writer;
  const bool encrypted = quorvel::EncryptStream(plain_reader, cipher_writer, key).ok();
  Bytes cipher = cipher_writer.written;
  Public(cipher.data(), cipher.size());
  if (!encrypted || cipher != expected) return Fail("encrypt " + what + " with a secret key");

  std::memcpy(key, kKey, sizeof key);
  Secret(key, sizeof key);
  quorvel::test::MemoryReader cipher_reader(cipher, step == 0 ? SIZE_MAX : step);
  quorvel::test::MemoryWriter plain_writer;
  const bool decrypted = quorvel::DecryptStream(cipher_reader, plain_writer, key).ok();
  Bytes back = plain_writer.written;
  Public(back.data(), back.size());
  if (!decrypted || back != plain) return Fail("decrypt " + what + " with a secret key");
  return true;
}

// The key texts: each outcome of the parser, with the digits in either case
// and white space of each kind around them.
bool CheckKeyText() {
  using quorvel::KeyTextResult;
  const std::string digits = "3b915e07C4A268FD1f80d64b29e5730a";
  struct Case {
    std::string text;
    KeyTextResult result;
  };
  const Case cases[] = {
      {digits, KeyTextResult::Ok},
      {" \t\v\f" + digits + "\r\n", KeyTextResult::Ok},
      {"\n\n" + digits + "\n\n\n", KeyTextResult::Ok},
      {digits + "#", KeyTextResult::BadCharacter},
      {"g" + digits, KeyTextResult::BadCharacter},
      {digits.substr(0, 20) + std::string(1, '\0') + digits.substr(20),
       KeyTextResult::BadCharacter},
      {"", KeyTextResult::Empty},
      {" \r\n", KeyTextResult::Empty},
      {digits + "0", KeyTextResult::TooManyDigits},
      {digits + "\n" + digits, KeyTextResult::TooManyDigits},
      {digits.substr(0, 31) + "\n", KeyTextResult::TooFewDigits},
      {digits.substr(0, 5) + " " + digits.substr(5), KeyTextResult::SplitDigits},
  };
  bool right = true;
  for (const Case& c : cases) {
    std::string text = c.text;
    std::uint8_t key[16];
    std::memset(key, 0x55, sizeof key);
    Secret(text.data(), text.size());
    KeyTextResult result = quorvel::ParseKeyText(text.data(), text.size(), key);
    Public(&result, sizeof result);
    Public(key, sizeof key);
    std::uint8_t expected[16] = {};
    if (c.result == KeyTextResult::Ok) std::memcpy(expected, kKey, sizeof expected);
    if (result != c.result || std::memcmp(key, expected, sizeof key) != 0) {
      right = Fail("key text of " + std::to_string(c.text.size()) + " bytes, case " +
                   std::to_string(&c - cases));
    }
  }

  std::uint8_t key[16];
  std::memcpy(key, kKey, sizeof key);
  Secret(key, sizeof key);
  std::string text = quorvel::cli::KeyFileText(key);
  Public(text.data(), text.size());
  if (text != "3b915e07c4a268fd1f80d64b29e5730a\n") right = Fail("key file text " + text);
  return right;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ENGINE (with QUORVEL_ENGINE=ENGINE) | key-text\n", argv[0]);
    return 2;
  }
  const std::string wanted = argv[1];
  if (wanted == "key-text") {
    const bool right = CheckKeyText();
    std::printf("constant-time check: key text: %s\n", right ? "results right" : "WRONG RESULTS");
    return right ? 0 : 1;
  }
  quorvel::TripleDesEngine engines[quorvel::kTripleDesEngineMax];
  const std::size_t count = quorvel::TripleDesUsableEngines(engines);
  const quorvel::TripleDesEngine* engine = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    if (wanted == engines[i].name) engine = &engines[i];
  }
  if (engine == nullptr) {
    std::printf("constant-time check: engine %s cannot run here; not checked\n", wanted.c_str());
    return 77;
  }
  if (wanted != quorvel::TripleDesSelectedEngine()) {
    std::printf("constant-time check: the dispatched engine is %s, not %s (set QUORVEL_ENGINE)\n",
                quorvel::TripleDesSelectedEngine(), wanted.c_str());
    return 1;
  }
  if (RUNNING_ON_VALGRIND == 0) {
    std::printf("constant-time check: not under valgrind: only the results are checked\n");
  }

  bool right = true;
  if (wanted == "reference") {
    // It branches on secrets by design; a block and a short stream show
    // that the check sees it.
    right = CheckBatch(*engine, 1) && CheckStreams(9, 0);
  } else {
    for (const std::size_t blocks :
         {1, 2, 3, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 300}) {
      right = CheckBatch(*engine, blocks) && right;
    }
    // Around the block and the transforms' 64 KiB chunk, whole and in pieces.
    for (const std::size_t length : {0, 1, 7, 8, 9, 4099, 65536 + 8, 65536 + 13}) {
      right = CheckStreams(length, 0) && right;
    }
    right = CheckStreams(70001, 1000) && right;
  }
  std::printf("constant-time check: engine %s: %s\n", engine->name,
              right ? "results right" : "WRONG RESULTS");
  return right ? 0 : 1;
}
