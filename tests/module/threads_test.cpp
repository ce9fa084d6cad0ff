// Many threads calling the two functions of libquorvel.so at once, each on
// its own files: every call gives what a call on its own gives, failures on
// some threads disturb no other, and each failure reports its text once,
// whole. The tsan preset runs this under ThreadSanitizer.
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "module/library_test_support.h"
#include "quorvel.h"

namespace quorvel::test {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 3;
// Around the block and the transforms' 64 KiB chunk; the same plain bytes
// for a length on every thread.
const std::vector<std::size_t> kLengths = {0, 5, 8, 9, 1000, 65536 + 13, 150001};

std::vector<std::uint8_t> PlainOfLength(std::size_t length) {
  return PatternBytes<Bytes>(length, length);
}

// The path of one of the test's files: `prefix` and `what`, then the length.
std::string FileName(const std::string& prefix, const char* what, std::size_t length) {
  std::string name = prefix;
  name.append(what).append(std::to_string(length));
  return name;
}

TEST(Threads, ConcurrentCallsOnDifferentFilesAreAllCorrect) {
  ScratchDir dir("threads");
  const std::string key_path = dir / "library.key";
  WriteFileText(key_path, kKeyFileText);
  KeyFileSetting key_setting(key_path);
  for (const std::size_t length : kLengths) {
    WriteFileBytes(FileName(dir.path(), "/plain-", length), PlainOfLength(length));
  }

  // What each thread found wrong; checked once all have finished.
  std::vector<std::string> problems(kThreads);
  // All threads make their first call together: the library's one-time
  // choices (its engine among them) are made under contention.
  std::latch start(kThreads);
  StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string& problem = problems[t];
      const std::string own = FileName(dir.path(), "/t", t).append("-");
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        for (const std::size_t length : kLengths) {
          const std::string plain = FileName(dir.path(), "/plain-", length);
          const std::string cipher = FileName(own, "cipher-", length);
          const std::string back = FileName(own, "back-", length);
          if (QuorvelEncrypt(plain.c_str(), cipher.c_str(), 0) != 1) {
            problem += "encrypt " + plain + " failed; ";
          }
          if (QuorvelDecrypt(cipher.c_str(), back.c_str(), 0) != 1) {
            problem += "decrypt " + cipher + " failed; ";
          }
        }
        // One failing call per round: a source that does not exist.
        const std::string missing = own + "missing";
        if (QuorvelEncrypt(missing.c_str(), (own + "never").c_str(), 0) != 0) {
          problem += "encrypting a missing source succeeded; ";
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string reported = capture.Finish();

  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
  // Each failed call wrote its whole text once, and nothing else was said.
  std::string expected_report;
  for (int i = 0; i < kThreads * kRounds; ++i) expected_report += Reported(SourceOpenFailedText());
  EXPECT_EQ(reported, expected_report);

  // Every thread's files match those of a call made alone: the cipher text
  // against the reference (the filler of sources under one block is the
  // library's choice, so those are checked by their round trip only), the
  // round trip byte for byte.
  for (const std::size_t length : kLengths) {
    SCOPED_TRACE("length " + std::to_string(length));
    const std::vector<std::uint8_t> plain = PlainOfLength(length);
    const std::string alone = FileName(dir.path(), "/alone-", length);
    ASSERT_EQ(QuorvelEncrypt(FileName(dir.path(), "/plain-", length).c_str(), alone.c_str(), 0), 1);
    const std::vector<std::uint8_t> cipher_alone = ReadFileBytes(alone).value();
    if (length >= 8 && length <= 1000) {
      EXPECT_EQ(cipher_alone, ExpectedEncryption(plain, kKey));
    }
    for (int t = 0; t < kThreads; ++t) {
      const std::string own = FileName(dir.path(), "/t", t).append("-");
      EXPECT_EQ(ReadFileBytes(FileName(own, "cipher-", length)).value(), cipher_alone)
          << "thread " << t;
      EXPECT_EQ(ReadFileBytes(FileName(own, "back-", length)).value(), plain) << "thread " << t;
      EXPECT_FALSE(FileExists(own + "never"));
    }
  }
}

}  // namespace
}  // namespace quorvel::test
