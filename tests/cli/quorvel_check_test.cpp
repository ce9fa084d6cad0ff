// The key check as the built quorvel program uses it: decrypt refusing a
// FILE the key does not fit (a regular file before writing, a pipe at its
// end), --no-key-check, and quorvel check's verdicts, output and status.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/cli_test_support.h"
#include "cli/command_fixture.h"
#include "filecrypt/files.h"
#include "support/test_keys.h"

namespace quorvel::test {
namespace {

// The wrong key of every case here.
constexpr const char* kOtherKeyHex = kSecondKeyHex;
constexpr const std::uint8_t* kOtherKey = kSecondKey;

class QuorvelKeyCheck : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    WriteFile(other_key_, std::string(kOtherKeyHex) + "\n");
    chmod(other_key_.c_str(), 0600);
  }
  RunResult Run(const std::vector<std::string>& args, RunOptions options = {}) {
    if (options.directory.empty()) options.directory = dir_.path();
    return Quorvel(args, options);
  }
  // What the library's `transform` writes for `input` under `key`.
  std::string Through(Failure (*transform)(const char*, const char*, const std::uint8_t*),
                      const std::string& input, const std::uint8_t* key) {
    WriteFile(dir_ / "ref.in", input);
    EXPECT_TRUE(transform((dir_ / "ref.in").c_str(), (dir_ / "ref.out").c_str(), key).ok());
    const std::string output = ReadFile(dir_ / "ref.out");
    std::remove((dir_ / "ref.in").c_str());
    std::remove((dir_ / "ref.out").c_str());
    return output;
  }
  // What a writer that clears a short last block (in place of keeping the
  // previous block's tail) writes for `plain`: the encryption of `plain`
  // with zeros to a whole block, and the trailer of the true length.
  std::string ZeroFilled(const std::string& plain) {
    std::string padded = plain;
    padded.resize((plain.size() + 7) / 8 * 8, '\0');
    std::string cipher = Through(&EncryptFile, padded, kKey);
    cipher.back() = static_cast<char>('0' + plain.size() % 8);
    return cipher;
  }

  const std::string other_key_ = dir_ / "other.key";
};

const char* const kWrongKey = "the key does not fit it (the last block's filler does not match";

// Whether the format lets a wrong key be told: a short last block after
// another block.
bool Telling(std::size_t length) { return length >= 9 && length % 8 != 0; }

// Every length from 0 to 40 and a few large ones: the right key decrypts,
// as does a file from a zero-filling writer; a wrong key is refused where
// the format tells (before anything is written to a file DESTINATION, at
// the end of a pipe), decrypted where it cannot, and --no-key-check
// decrypts it anyway.
TEST_F(QuorvelKeyCheck, DecryptRefusesAWrongKeyWhereTheFormatTells) {
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 40; ++length) lengths.push_back(length);
  for (std::size_t length : {(1u << 20) + 3, 5u * (1 << 20) + 7, 3u * (1 << 20)}) {
    lengths.push_back(length);
  }
  for (const std::size_t length : lengths) {
    SCOPED_TRACE("length " + std::to_string(length));
    const std::string plain = PatternBytes(length, static_cast<unsigned>(length + 1));
    WriteFile(dir_ / "f.enc", Through(&EncryptFile, plain, kKey));
    std::remove((dir_ / "out").c_str());

    const RunResult right = Run({"decrypt", "-q", "-k", key_, "f.enc", "out"});
    EXPECT_EQ(right.exit_code, 0) << right.err;
    EXPECT_TRUE(ReadFile(dir_ / "out") == plain);
    std::remove((dir_ / "out").c_str());

    const RunResult wrong = Run({"decrypt", "-q", "-k", other_key_, "f.enc", "out"});
    if (Telling(length)) {
      EXPECT_EQ(wrong.exit_code, 1);
      EXPECT_NE(wrong.err.find("quorvel: cannot decrypt 'f.enc': " + std::string(kWrongKey)),
                std::string::npos)
          << wrong.err;
      EXPECT_FALSE(FileExists(dir_ / "out"));
      EXPECT_TRUE(Temporaries(dir_.path()).empty());
    } else {
      EXPECT_EQ(wrong.exit_code, 0) << wrong.err;
      std::remove((dir_ / "out").c_str());
    }

    // Through a pipe: the same verdict at its end; a file DESTINATION is
    // not committed, standard output gets the failure's status.
    RunOptions piped;
    piped.input = ReadFile(dir_ / "f.enc");
    const RunResult to_file = Run({"decrypt", "-q", "-k", other_key_, "-", "out"}, piped);
    const RunResult to_stream = Run({"decrypt", "-q", "-k", other_key_, "-", "-"}, piped);
    if (Telling(length)) {
      EXPECT_EQ(to_file.exit_code, 1);
      EXPECT_NE(to_file.err.find("cannot decrypt standard input: " + std::string(kWrongKey)),
                std::string::npos)
          << to_file.err;
      EXPECT_FALSE(FileExists(dir_ / "out"));
      EXPECT_EQ(to_stream.exit_code, 1);
      EXPECT_NE(to_stream.err.find("cannot decrypt standard input: " + std::string(kWrongKey)),
                std::string::npos)
          << to_stream.err;
      EXPECT_LT(to_stream.out.size(), length);  // the last block never came out
    } else {
      EXPECT_EQ(to_file.exit_code, 0) << to_file.err;
      EXPECT_EQ(to_stream.exit_code, 0) << to_stream.err;
      std::remove((dir_ / "out").c_str());
    }

    // Anyway: the library's bytes under that key.
    const RunResult anyway =
        Run({"decrypt", "-q", "--no-key-check", "-k", other_key_, "-", "-"}, piped);
    EXPECT_EQ(anyway.exit_code, 0) << anyway.err;
    EXPECT_TRUE(anyway.out == Through(&DecryptFile, piped.input, kOtherKey));

    // A writer that fills with zeros: the right key fits.
    if (length % 8 != 0 && length < 100) {
      WriteFile(dir_ / "z.enc", ZeroFilled(plain));
      const RunResult zeros = Run({"decrypt", "-q", "-k", key_, "z.enc", "-"});
      EXPECT_EQ(zeros.exit_code, 0) << zeros.err;
      EXPECT_TRUE(zeros.out == plain);
    }
  }
}

// quorvel check on a small tree, with the right key and a wrong one: one
// line per FILE, a summary, and the status.
TEST_F(QuorvelKeyCheck, CheckSaysWhatEachFileIs) {
  ASSERT_EQ(mkdir((dir_ / "tree").c_str(), 0755), 0);
  WriteFile(dir_ / "tree/fits.enc", Through(&EncryptFile, PatternBytes(1001, 1), kKey));
  WriteFile(dir_ / "tree/whole.enc", Through(&EncryptFile, PatternBytes(1000, 2), kKey));
  WriteFile(dir_ / "tree/other.enc", Through(&EncryptFile, PatternBytes(99, 3), kOtherKey));
  WriteFile(dir_ / "tree/cut.enc", Through(&EncryptFile, PatternBytes(99, 4), kKey).substr(0, 50));
  WriteFile(dir_ / "tree/notes.enc", "notes\n");
  WriteFile(dir_ / "tree/readme", "passed over\n");
  ASSERT_EQ(symlink("fits.enc", (dir_ / "tree/link.enc").c_str()), 0);
  const std::string before = ReadFile(dir_ / "tree/fits.enc");

  const RunResult right = Run({"check", "-k", key_, "-S", ".enc", "-r", "tree"});
  EXPECT_EQ(right.exit_code, 1);
  EXPECT_EQ(right.out,
            "'tree/cut.enc': truncated (cut inside a block)\n"
            "'tree/fits.enc': key fits\n"
            "'tree/notes.enc': not an encrypted file (shorter than one block)\n"
            "'tree/other.enc': wrong key (the last block's filler does not match)\n"
            "'tree/whole.enc': cannot tell (the last block is whole: nothing to compare)\n");
  EXPECT_EQ(right.err,
            "quorvel: checked 5 files: 1 key fits, 1 cannot tell, 1 wrong key, 1 not an "
            "encrypted file, 1 truncated\n");

  // -q: only what is wrong, no summary; -v: the reason of a fit too.
  const RunResult quiet = Run({"check", "-q", "-k", key_, "-S", ".enc", "-r", "tree"});
  EXPECT_EQ(quiet.exit_code, 1);
  EXPECT_EQ(quiet.out,
            "'tree/cut.enc': truncated (cut inside a block)\n"
            "'tree/notes.enc': not an encrypted file (shorter than one block)\n"
            "'tree/other.enc': wrong key (the last block's filler does not match)\n");
  EXPECT_EQ(quiet.err, "");
  const RunResult good = Run({"check", "-v", "-k", key_, "tree/fits.enc", "tree/whole.enc"});
  EXPECT_EQ(good.exit_code, 0) << good.err;
  EXPECT_EQ(good.out,
            "'tree/fits.enc': key fits (the last block's filler is the previous block's tail)\n"
            "'tree/whole.enc': cannot tell (the last block is whole: nothing to compare)\n");

  // The other key: what fitted is wrong now, what fitted it fits.
  const RunResult wrong = Run({"check", "-k", other_key_, "tree/fits.enc", "tree/other.enc"});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.out,
            "'tree/fits.enc': wrong key (the last block's filler does not match)\n"
            "'tree/other.enc': key fits\n");

  // A link typed is not followed; a list is read as elsewhere.
  WriteFile(dir_ / "list", "tree/fits.enc\ntree/link.enc\n");
  const RunResult listed = Run({"check", "-k", key_, "--files-from", "list"});
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_EQ(listed.out, "'tree/fits.enc': key fits\n");
  EXPECT_NE(listed.err.find("cannot check 'tree/link.enc': it is a symbolic link"),
            std::string::npos)
      << listed.err;
  EXPECT_NE(listed.err.find("checked 2 files: 1 key fits, 1 not read"), std::string::npos)
      << listed.err;

  // Nothing was written.
  EXPECT_TRUE(ReadFile(dir_ / "tree/fits.enc") == before);
  EXPECT_EQ(ScratchDir::NamesIn(dir_ / "tree"),
            (std::vector<std::string>{"cut.enc", "fits.enc", "link.enc", "notes.enc", "other.enc",
                                      "readme", "whole.enc"}));
}

}  // namespace
}  // namespace quorvel::test
