// The command's bytes: those of the library's functions for files, pipes and
// every length, and decryption of sources of another length.
#include "cli/quorvel_command_test.h"

namespace quorvel::test {
namespace {

// Lengths around every block boundary, and around the transforms' 64 KiB
// chunks.
const std::size_t kLengths[] = {0,  1,  7,    8,    9,         15,        16,        17,    63,
                                64, 65, 1000, 4096, 65536 - 1, 65536 + 1, 65536 + 9, 200003};

// Checks each length three ways: the size and trailer computed from the format, the library's
// output for the same plain text, and the first block from the bare cipher. Decrypting then has to
// give the plain text back.
TEST_F(QuorvelCommand, FileRoundTripMatchesTheLibraryByteForByte) {
  for (std::size_t length : kLengths) {
    SCOPED_TRACE(length);
    const std::string plain = PatternBytes(length, static_cast<unsigned>(length));
    WriteFile(dir_ / "plain", plain);

    RunResult result = Quorvel({"encrypt", "-k", key_, dir_ / "plain", dir_ / "enc"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    const std::string cipher = ReadFile(dir_ / "enc");
    // The size is the length rounded up to whole 8-byte blocks plus one trailer byte: 0 gives 1, 8
    // gives 9, 9 gives 17. It is an ASSERT because back() below needs a non-empty string.
    ASSERT_EQ(cipher.size(), (length + 7) / 8 * 8 + 1);
    // The trailer digit counts the real bytes in a short last block: length 9 ends in '1', while 8
    // and 16 end in '0'.
    EXPECT_EQ(cipher.back(), static_cast<char>('0' + length % 8));
    EXPECT_EQ(cipher, LibraryEncryption(plain));
    // A shorter plain text has no whole first block, and the memcpy would read past its bytes.
    if (length >= 8) {
      // The first block, by the reference cipher: K1 is bytes 0..7.
      std::uint8_t block[8];
      std::memcpy(block, plain.data(), 8);
      // Works in place on the copied block, with K2 starting at byte 8 of the key. No file code is
      // involved, so a mistake shared by the command and the library would still show.
      TripleDesEncryptBlock(block, kKey, kKey + 8);
      EXPECT_EQ(std::memcmp(block, cipher.data(), 8), 0);
    }

    result = Quorvel({"decrypt", "-k", key_, dir_ / "enc", dir_ / "back"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // EXPECT_TRUE on == keeps a failure from printing up to 200003 bytes of binary data.
    EXPECT_TRUE(ReadFile(dir_ / "back") == plain);
    // The exact listing also proves that no temporary file stayed beside the destinations.
    EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"back", "enc", "plain", "test.key"}));
    // Both outputs must go before the next length, since without --force the command refuses a
    // destination that exists.
    std::remove((dir_ / "enc").c_str());
    std::remove((dir_ / "back").c_str());
  }
}

TEST_F(QuorvelCommand, OutputMatchesTheCFunctionsWithTheSameKeyFile) {
  const std::string plain = PatternBytes(1234, 7);
  WriteFile(dir_ / "plain", plain);
  // The C functions take no key argument, so the key file reaches them through this process's own
  // environment.
  setenv("QUORVEL_KEY_FILE", key_.c_str(), 1);
  const QuorvelResult encrypted =
      QuorvelEncrypt((dir_ / "plain").c_str(), (dir_ / "abi.enc").c_str(), 0);
  const QuorvelResult decrypted =
      QuorvelDecrypt((dir_ / "abi.enc").c_str(), (dir_ / "abi.dec").c_str(), 0);
  // Unset before the assertions: a failing ASSERT returns at once and would leave the variable set
  // for later tests.
  unsetenv("QUORVEL_KEY_FILE");
  ASSERT_EQ(encrypted, 1);
  ASSERT_EQ(decrypted, 1);

  // The key named by the environment, as the library reads it.
  RunOptions with_env;
  with_env.set_env = {"QUORVEL_KEY_FILE=" + key_};
  with_env.unset_env = {};
  std::vector<std::string> argv{kProgram, "encrypt", dir_ / "plain", dir_ / "tool.enc"};
  // Calls RunProgram directly because the fixture's Quorvel() unsets QUORVEL_KEY_FILE, the very
  // variable under test here.
  const RunResult result = RunProgram(argv, with_env);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(ReadFile(dir_ / "tool.enc") == ReadFile(dir_ / "abi.enc"));
  EXPECT_TRUE(ReadFile(dir_ / "abi.dec") == plain);
}

TEST_F(QuorvelCommand, PipesGiveTheSameBytesAsFiles) {
  // The three non-empty lengths all leave one byte over a whole block (65545 = 8193 * 8 + 1), so
  // each run ends in a short block, the longer two after more than one 64 KiB chunk.
  for (std::size_t length :
       {std::size_t{0}, std::size_t{9}, std::size_t{65536 + 9}, std::size_t{300001}}) {
    SCOPED_TRACE(length);
    const std::string plain = PatternBytes(length, 3);
    RunOptions feed;
    feed.input = plain;
    const RunResult encrypted = Quorvel({"encrypt", "-k", key_, "-", "-"}, feed);
    ASSERT_EQ(encrypted.exit_code, 0) << encrypted.err;
    EXPECT_EQ(encrypted.err, "");
    EXPECT_TRUE(encrypted.out == LibraryEncryption(plain));

    // Decryption is fed the command's own piped output, so the pair also forms a round trip
    // without any file.
    feed.input = encrypted.out;
    const RunResult decrypted = Quorvel({"decrypt", "-k", key_, "-", "-"}, feed);
    ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
    EXPECT_TRUE(decrypted.out == plain);
  }
  // Pipe in, file out.
  RunOptions feed;
  feed.input = "from a pipe";
  ASSERT_EQ(Quorvel({"encrypt", "-k", key_, "-", dir_ / "enc"}, feed).exit_code, 0);
  EXPECT_TRUE(ReadFile(dir_ / "enc") == LibraryEncryption("from a pipe"));
}

// Decrypt refuses a source no encryption could have written: every
// encrypted file is 8k + 1 bytes long. Nothing is written.
TEST_F(QuorvelCommand, DecryptRefusesASourceOfAnotherLength) {
  const std::string d = dir_.path();
  // None of these is 1 modulo 8: the remainders are 0, 2, 3, 0, 0, 4 and 7. The multiples of 8
  // stand for cipher text without its trailer byte.
  for (const std::size_t length : {std::size_t{0}, std::size_t{2}, std::size_t{3}, std::size_t{8},
                                   std::size_t{16}, std::size_t{100}, std::size_t{588895}}) {
    SCOPED_TRACE(length);
    WriteFile(d + "/text", PatternBytes(length, 11));
    const std::string expected = "quorvel: cannot decrypt '" + d +
                                 "/text': it is not an encrypted file (" + std::to_string(length) +
                                 " bytes long; every encrypted file is 8k + 1 bytes); "
                                 "--lenient decrypts it anyway\n";
    const RunResult to_file = Quorvel({"decrypt", "-k", key_, d + "/text", d + "/out"});
    EXPECT_EQ(to_file.exit_code, 1);
    EXPECT_EQ(to_file.err, expected);
    EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"test.key", "text"}));

    // Standard output gets nothing either; an existing file is kept.
    const RunResult to_stdout = Quorvel({"decrypt", "-k", key_, d + "/text", "-"});
    EXPECT_EQ(to_stdout.exit_code, 1);
    EXPECT_EQ(to_stdout.err, expected);
    EXPECT_EQ(to_stdout.out, "");
    WriteFile(d + "/out", "kept");
    // With -f the existing destination is no reason to refuse, so the failure comes from the
    // length, and it must come before the old content is touched.
    const RunResult forced = Quorvel({"decrypt", "-f", "-k", key_, d + "/text", d + "/out"});
    EXPECT_EQ(forced.exit_code, 1);
    EXPECT_EQ(ReadFile(d + "/out"), "kept");
    // The piped run below has no -f and would otherwise be refused because the file exists; the
    // listing after it also expects no such name.
    std::remove((d + "/out").c_str());

    // A pipe shows its length at its end: nothing is committed, the
    // temporary file goes.
    RunOptions feed;
    feed.input = ReadFile(d + "/text");
    const RunResult piped = Quorvel({"decrypt", "-k", key_, "-", d + "/out"}, feed);
    EXPECT_EQ(piped.exit_code, 1);
    EXPECT_EQ(piped.err, "quorvel: cannot decrypt standard input: it is not an encrypted file (" +
                             std::to_string(length) +
                             " bytes long; every encrypted file is 8k + 1 bytes); "
                             "--lenient decrypts it anyway\n");
    EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"test.key", "text"}));

    // From a pipe to standard output the message says what already went.
    const RunResult streamed = Quorvel({"decrypt", "-k", key_, "-", "-"}, feed);
    EXPECT_EQ(streamed.exit_code, 1);
    ExpectOneMessage(streamed, "cannot decrypt standard input: it is not an encrypted file (" +
                                   std::to_string(length) + " bytes long;");
    // How much plain text leaves before the end of the pipe is not fixed here. Either outcome
    // passes, as long as the message agrees with the bytes really received.
    if (streamed.out.empty()) {
      EXPECT_EQ(streamed.err.find("already written"), std::string::npos) << streamed.err;
    } else {
      EXPECT_NE(streamed.err.find("; " + std::to_string(streamed.out.size()) +
                                  " bytes were already written to standard output;"),
                std::string::npos)
          << streamed.err;
    }
  }
}

// With --lenient every length is decrypted as the library reads it.
TEST_F(QuorvelCommand, LenientDecryptReadsAnyLengthAsTheLibraryDoes) {
  // One source shorter than a block, one of whole blocks with no byte over, and one of many chunks
  // with 7 bytes over.
  for (const std::size_t length : {std::size_t{3}, std::size_t{16}, std::size_t{588895}}) {
    SCOPED_TRACE(length);
    const std::string text = PatternBytes(length, 12);
    const std::string library = LibraryDecryption(text);
    WriteFile(dir_ / "text", text);
    const RunResult from_file =
        Quorvel({"decrypt", "--lenient", "-k", key_, dir_ / "text", dir_ / "out"});
    EXPECT_EQ(from_file.exit_code, 0) << from_file.err;
    EXPECT_EQ(from_file.err, "");
    EXPECT_TRUE(ReadFile(dir_ / "out") == library);
    // The next length writes the same name without --force.
    std::remove((dir_ / "out").c_str());

    RunOptions feed;
    feed.input = text;
    // Here --lenient follows the operands, which checks that an option is accepted there too.
    const RunResult piped = Quorvel({"decrypt", "-k", key_, "-", "-", "--lenient"}, feed);
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_TRUE(piped.out == library);
  }
}

// A file whose size says 0 though it has content: the library's rule (the
// length when opened) holds for the command too.
TEST_F(QuorvelCommand, FilesOfMisleadingSizeGiveTheLibrarysBytes) {
  // /proc/self is the process that opens it, so the library in the test and the command in its
  // child would read different text. The outputs can agree only because both go by the reported
  // size of 0.
  for (const char* name : {"/proc/self/status", "/proc/version"}) {
    SCOPED_TRACE(name);
    setenv("QUORVEL_KEY_FILE", key_.c_str(), 1);
    const QuorvelResult encrypted = QuorvelEncrypt(name, (dir_ / "lib.enc").c_str(), 0);
    unsetenv("QUORVEL_KEY_FILE");
    ASSERT_EQ(encrypted, 1);
    const RunResult result = Quorvel({"encrypt", "-k", key_, name, dir_ / "tool.enc"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(ReadFile(dir_ / "tool.enc") == ReadFile(dir_ / "lib.enc"));
    // An empty source encrypts to the trailer alone: no blocks, then the digit for 0 % 8. Without
    // this line, two equal but wrong outputs would pass.
    EXPECT_TRUE(ReadFile(dir_ / "tool.enc") == "0");
    std::remove((dir_ / "lib.enc").c_str());
    // The second name reuses this destination, again without --force.
    std::remove((dir_ / "tool.enc").c_str());
  }
}

}  // namespace
}  // namespace quorvel::test
