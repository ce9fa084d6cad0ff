// The built quorvel program, run in scratch directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <atomic>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "des/des.h"
#include "filecrypt/files.h"
#include "quorvel.h"
#include "cli/cli_test_support.h"

namespace quorvel::test {
namespace {

const std::string kProgram = QUORVEL_CLI_PATH;

mode_t ModeOf(const std::string& path) {
  struct stat status;
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Only "quorvel: " lines, exactly one of them, naming what failed.
void ExpectOneMessage(const RunResult& result, const std::string& expected_part) {
  EXPECT_EQ(result.err.rfind("quorvel: ", 0), 0u) << result.err;
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  EXPECT_NE(result.err.find(expected_part), std::string::npos) << result.err;
}

class QuorvelCommand : public testing::Test {
 protected:
  void SetUp() override {
    WriteFile(key_, std::string("  ") + kKeyHex + "\r\n");
    chmod(key_.c_str(), 0600);  // a key open to others draws a warning
  }

  // Runs quorvel with `args`; QUORVEL_KEY_FILE is unset unless the options
  // set it.
  RunResult Quorvel(const std::vector<std::string>& args, RunOptions options = {}) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    options.unset_env.push_back("QUORVEL_KEY_FILE");
    return RunProgram(argv, options);
  }

  // The library's own encryption of `plain` (EncryptFile, same key).
  std::string LibraryEncryption(const std::string& plain) {
    return ThroughTheLibrary(&EncryptFile, plain);
  }

  // The library's own decryption of `cipher` (DecryptFile), whatever its
  // length.
  std::string LibraryDecryption(const std::string& cipher) {
    return ThroughTheLibrary(&DecryptFile, cipher);
  }

  // `input` through one of the library's file transforms, under kKey.
  using FileTransform = Failure (*)(const char*, const char*, const std::uint8_t*);
  std::string ThroughTheLibrary(FileTransform transform, const std::string& input) {
    WriteFile(dir_ / "lib.in", input);
    const Failure failure = transform((dir_ / "lib.in").c_str(), (dir_ / "lib.out").c_str(), kKey);
    EXPECT_TRUE(failure.ok());
    const std::string output = ReadFile(dir_ / "lib.out");
    std::remove((dir_ / "lib.in").c_str());
    std::remove((dir_ / "lib.out").c_str());
    return output;
  }

  // Encrypts `plain_source` and decrypts `cipher_source` to each of
  // `destinations`, with and without --force: every run fails with the
  // message `message(destination)` and `kept` keeps its content.
  void ExpectEveryDestinationRefused(const std::string& plain_source,
                                     const std::string& cipher_source,
                                     const std::vector<std::string>& destinations,
                                     std::string (*message)(const std::string&),
                                     const std::string& kept) {
    const std::string content = ReadFile(kept);
    for (const char* mode : {"encrypt", "decrypt"}) {
      const std::string source = std::string(mode) == "encrypt" ? plain_source : cipher_source;
      for (const std::string& destination : destinations) {
        for (bool force : {false, true}) {
          SCOPED_TRACE(std::string(mode) + " -> " + destination + (force ? " --force" : ""));
          std::vector<std::string> args{mode, "-k", key_, source, destination};
          if (force) args.push_back("--force");
          const RunResult result = Quorvel(args);
          EXPECT_EQ(result.exit_code, 1);
          ExpectOneMessage(result, message(destination));
          EXPECT_TRUE(ReadFile(kept) == content);
        }
      }
    }
  }

  ScratchDir dir_;
  const std::string key_ = dir_ / "test.key";
};


// Lengths around every block boundary, and around the transforms' 64 KiB
// chunks.
const std::size_t kLengths[] = {0,  1,  7,   8,    9,    15,        16,        17,
                                63, 64, 65,  1000, 4096, 65536 - 1, 65536 + 1, 65536 + 9,
                                200003};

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
    ASSERT_EQ(cipher.size(), (length + 7) / 8 * 8 + 1);
    EXPECT_EQ(cipher.back(), static_cast<char>('0' + length % 8));
    EXPECT_EQ(cipher, LibraryEncryption(plain));
    if (length >= 8) {
      // The first block, by the reference cipher: K1 is bytes 0..7.
      std::uint8_t block[8];
      std::memcpy(block, plain.data(), 8);
      TripleDesEncryptBlock(block, kKey, kKey + 8);
      EXPECT_EQ(std::memcmp(block, cipher.data(), 8), 0);
    }

    result = Quorvel({"decrypt", "-k", key_, dir_ / "enc", dir_ / "back"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(ReadFile(dir_ / "back") == plain);
    EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"back", "enc", "plain", "test.key"}));
    std::remove((dir_ / "enc").c_str());
    std::remove((dir_ / "back").c_str());
  }
}

TEST_F(QuorvelCommand, OutputMatchesTheCFunctionsWithTheSameKeyFile) {
  const std::string plain = PatternBytes(1234, 7);
  WriteFile(dir_ / "plain", plain);
  setenv("QUORVEL_KEY_FILE", key_.c_str(), 1);
  const QuorvelResult encrypted =
      QuorvelEncrypt((dir_ / "plain").c_str(), (dir_ / "abi.enc").c_str(), 0);
  const QuorvelResult decrypted =
      QuorvelDecrypt((dir_ / "abi.enc").c_str(), (dir_ / "abi.dec").c_str(), 0);
  unsetenv("QUORVEL_KEY_FILE");
  ASSERT_EQ(encrypted, 1);
  ASSERT_EQ(decrypted, 1);

  // The key named by the environment, as the library reads it.
  RunOptions with_env;
  with_env.set_env = {"QUORVEL_KEY_FILE=" + key_};
  with_env.unset_env = {};
  std::vector<std::string> argv{kProgram, "encrypt", dir_ / "plain", dir_ / "tool.enc"};
  const RunResult result = RunProgram(argv, with_env);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(ReadFile(dir_ / "tool.enc") == ReadFile(dir_ / "abi.enc"));
  EXPECT_TRUE(ReadFile(dir_ / "abi.dec") == plain);
}

TEST_F(QuorvelCommand, KeyFileOptionWinsOverTheEnvironment) {
  WriteFile(dir_ / "other.key", "ffffffffffffffff0000000000000000\n");
  WriteFile(dir_ / "plain", "sixteen bytes!!!");
  RunOptions options;
  options.set_env = {"QUORVEL_KEY_FILE=" + (dir_ / "other.key")};
  std::vector<std::string> argv{kProgram, "encrypt", "-k", key_, dir_ / "plain", "-"};
  const RunResult result = RunProgram(argv, options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out == LibraryEncryption("sixteen bytes!!!"));
}

TEST_F(QuorvelCommand, PipesGiveTheSameBytesAsFiles) {
  for (std::size_t length : {std::size_t{0}, std::size_t{9}, std::size_t{65536 + 9},
                             std::size_t{300001}}) {
    SCOPED_TRACE(length);
    const std::string plain = PatternBytes(length, 3);
    RunOptions feed;
    feed.input = plain;
    const RunResult encrypted = Quorvel({"encrypt", "-k", key_, "-", "-"}, feed);
    ASSERT_EQ(encrypted.exit_code, 0) << encrypted.err;
    EXPECT_EQ(encrypted.err, "");
    EXPECT_TRUE(encrypted.out == LibraryEncryption(plain));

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

// A pseudo-terminal: the master end the test reads, the slave end the child
// gets.
struct Terminal {
  int master = -1;
  int slave = -1;
  Terminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    const char* name = ptsname(master);
    if (name != nullptr) slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Terminal() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  bool SetColumns(unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    return ioctl(master, TIOCSWINSZ, &size) == 0;
  }
  // Whatever the terminal has shown so far (waits up to `ms` for more).
  std::string Drain(int ms = 200) {
    std::string shown;
    pollfd fd{master, POLLIN, 0};
    while (poll(&fd, 1, ms) > 0) {
      char buffer[4096];
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) break;
      shown.append(buffer, static_cast<std::size_t>(got));
    }
    return shown;
  }
};

TEST_F(QuorvelCommand, CipherTextIsNeverWrittenToATerminal) {
  Terminal terminal;
  ASSERT_GE(terminal.slave, 0) << "no pseudo-terminal";
  WriteFile(dir_ / "plain", "secret words");
  RunOptions to_terminal;
  to_terminal.stdout_fd = terminal.slave;
  const RunResult refused = Quorvel({"encrypt", "-k", key_, dir_ / "plain", "-"}, to_terminal);
  EXPECT_EQ(refused.exit_code, 1);
  ExpectOneMessage(refused, "refusing to write cipher text to a terminal");
  EXPECT_EQ(terminal.Drain(), "");

  // Plain text may go to a terminal.
  WriteFile(dir_ / "enc", LibraryEncryption("secret words"));
  const RunResult shown = Quorvel({"decrypt", "-k", key_, dir_ / "enc", "-"}, to_terminal);
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(terminal.Drain().find("secret words"), std::string::npos);
}

TEST_F(QuorvelCommand, ExistingDestinationIsReplacedOnlyWithForce) {
  // Decrypt takes it too: 8k + 1 bytes, the last a trailer digit.
  const std::string plain = "new content: 8k + 1 bytes, last a digit 1";
  WriteFile(dir_ / "plain", plain);
  for (const char* mode : {"encrypt", "decrypt"}) {
    SCOPED_TRACE(mode);
    WriteFile(dir_ / "out", "precious old content");
    const RunResult refused = Quorvel({mode, "-k", key_, dir_ / "plain", dir_ / "out"});
    EXPECT_EQ(refused.exit_code, 1);
    ExpectOneMessage(refused, "'" + (dir_ / "out") + "' already exists; use --force");
    EXPECT_EQ(ReadFile(dir_ / "out"), "precious old content");

    for (const char* force : {"-f", "--force"}) {
      WriteFile(dir_ / "out", "precious old content");
      const RunResult forced = Quorvel({mode, force, "-k", key_, dir_ / "plain", dir_ / "out"});
      EXPECT_EQ(forced.exit_code, 0) << forced.err;
      EXPECT_NE(ReadFile(dir_ / "out"), "precious old content");
    }
    EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"out", "plain", "test.key"}));
  }
  // The forced result is the real encryption.
  ASSERT_EQ(Quorvel({"encrypt", "-f", "-k", key_, dir_ / "plain", dir_ / "out"}).exit_code, 0);
  EXPECT_EQ(ReadFile(dir_ / "out"), LibraryEncryption(plain));
}

TEST_F(QuorvelCommand, NeverOverwritesItsOwnSourceEvenWithForce) {
  const std::string source = dir_ / "source";
  const std::string original = PatternBytes(100, 5);
  WriteFile(source, original);
  ASSERT_EQ(link(source.c_str(), (dir_ / "hard").c_str()), 0);
  ASSERT_EQ(symlink("source", (dir_ / "soft").c_str()), 0);
  mkdir((dir_ / "sub").c_str(), 0700);

  ExpectEveryDestinationRefused(
      source, source,
      {source, dir_ / "hard", dir_ / "soft", dir_ / "sub/../source", dir_.path() + "//source"},
      [](const std::string&) { return std::string("refusing to overwrite the source"); }, source);
  // Standard output appending to the source, and the source on standard
  // input with itself as the destination file.
  const int append = open(source.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(append, 0);
  RunOptions to_source;
  to_source.stdout_fd = append;
  const RunResult appended = Quorvel({"encrypt", "-k", key_, source, "-"}, to_source);
  close(append);
  EXPECT_EQ(appended.exit_code, 1);
  ExpectOneMessage(appended, "standard output is the same file as '" + source + "'");

  const int from = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(from, 0);
  RunOptions from_source;
  from_source.stdin_fd = from;
  const RunResult piped = Quorvel({"encrypt", "-f", "-k", key_, "-", dir_ / "hard"}, from_source);
  close(from);
  EXPECT_EQ(piped.exit_code, 1);
  ExpectOneMessage(piped, "refusing to overwrite the source");

  EXPECT_TRUE(ReadFile(source) == original);
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"hard", "soft", "source", "sub", "test.key"}));
}

// A destination that exists and is no regular file (a device, a pipe) is
// written in place: never replaced by a file, and no --force needed.
TEST_F(QuorvelCommand, DevicesAndPipesAreWrittenInPlace) {
  WriteFile(dir_ / "plain", "to a device");
  const RunResult to_null = Quorvel({"encrypt", "-k", key_, dir_ / "plain", "/dev/null"});
  EXPECT_EQ(to_null.exit_code, 0) << to_null.err;
  struct stat status;
  ASSERT_EQ(stat("/dev/null", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode)) << "/dev/null was replaced";
  for (const std::string& name : {std::string("/dev"), dir_.path()}) {
    for (const std::string& left : ScratchDir::NamesIn(name)) {
      EXPECT_EQ(left.rfind(".quorvel-", 0), std::string::npos) << name << "/" << left;
    }
  }

  // /dev/stdout names the pipe the test reads.
  WriteFile(dir_ / "enc", LibraryEncryption("to a pipe by name"));
  const RunResult to_pipe = Quorvel({"decrypt", "-k", key_, dir_ / "enc", "/dev/stdout"});
  EXPECT_EQ(to_pipe.exit_code, 0) << to_pipe.err;
  EXPECT_EQ(to_pipe.out, "to a pipe by name");

  // A terminal by name gets no cipher text either.
  Terminal terminal;
  ASSERT_GE(terminal.slave, 0) << "no pseudo-terminal";
  const std::string terminal_name = ptsname(terminal.master);
  const RunResult to_terminal = Quorvel({"encrypt", "-k", key_, dir_ / "plain", terminal_name});
  EXPECT_EQ(to_terminal.exit_code, 1);
  ExpectOneMessage(to_terminal, "refusing to write cipher text to a terminal ('" +
                                    terminal_name + "')");
  EXPECT_EQ(terminal.Drain(), "");
}

TEST_F(QuorvelCommand, ExitStatusIsZeroOneOrTwo) {
  WriteFile(dir_ / "plain", "x");
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--version"}, 0},
      {{"--help"}, 0},
      {{"encrypt", "-k", key_, dir_ / "plain", dir_ / "enc"}, 0},
      {{"decrypt", "-q", "-k", key_, dir_ / "enc", dir_ / "dec"}, 0},
      {{"keygen", dir_ / "new.key"}, 0},
      {{"encrypt", "-k", key_, dir_ / "missing", dir_ / "x"}, 1},
      {{"encrypt", dir_ / "plain", dir_ / "x"}, 1},  // no key at all
      {{"encrypt", "-k", dir_ / "plain", dir_ / "plain", dir_ / "x"}, 1},  // not a key
      {{"encrypt", "-k", key_, dir_ / "plain", dir_ / "enc"}, 1},  // exists
      {{"keygen", dir_ / "new.key"}, 1},                           // exists
      {{}, 2},
      {{"encrypt", "-k", key_, dir_ / "plain"}, 2},
      {{"encrypt", "--bogus", "-k", key_, dir_ / "plain", dir_ / "x"}, 2},
      {{"keygen"}, 2},
      {{"encrypt", "-k", key_, dir_ / "plain", ""}, 2},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const RunResult result = Quorvel(c.args);
    EXPECT_EQ(result.signal_number, 0);
    EXPECT_EQ(result.exit_code, c.status) << result.err;
    // Success is silent on standard error; a failure says one thing there.
    if (c.status == 0) {
      EXPECT_EQ(result.err, "");
    }
    if (c.status == 1) {
      ExpectOneMessage(result, "");
    }
  }
  EXPECT_EQ(dir_.Names(),
            (std::vector<std::string>{"dec", "enc", "new.key", "plain", "test.key"}));
}

TEST_F(QuorvelCommand, UsageErrorsTouchNoFileAndPointToHelp) {
  WriteFile(dir_ / "plain", "x");
  const std::vector<std::string> cases[] = {
      {"encrypt", dir_ / "plain"},
      {"encrypt", dir_ / "plain", dir_ / "out", dir_ / "more"},
      {"-f", "encrpyt", dir_ / "plain", dir_ / "out"},
      {"encrypt", "-r", dir_ / "plain", dir_ / "out"},
      {"decrypt", "-k", key_, "--key-file", key_, dir_ / "plain", dir_ / "out"},
      {"encrypt", "-z", dir_ / "plain", dir_ / "out"},
      {"keygen", "-f", dir_ / "out"},
      {"shred", dir_ / "plain"},
      {"--version", "--help"},
      {"encrypt", "-k", key_, dir_ / "plain", ""},
      {"keygen", ""},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const RunResult result = Quorvel(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    // One line saying what is wrong, then where to find more.
    EXPECT_EQ(result.err.rfind("quorvel: ", 0), 0u) << result.err;
    const std::size_t line_feed = result.err.find('\n');
    ASSERT_NE(line_feed, std::string::npos);
    EXPECT_EQ(result.err.substr(line_feed + 1), "Try 'quorvel --help' for more.\n");
  }
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"plain", "test.key"}));
}

TEST_F(QuorvelCommand, HelpAndVersionGoToStandardOutput) {
  const RunResult version = Quorvel({"--version"});
  EXPECT_EQ(version.out, "quorvel 1.0.0.1\n");
  const RunResult help = Quorvel({"encrypt", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage: quorvel encrypt", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST_F(QuorvelCommand, KeygenMakesAUsableOwnerOnlyKeyAndNeverReplacesAFile) {
  RunOptions open_umask;
  open_umask.umask_value = 0;
  const RunResult made = Quorvel({"keygen", dir_ / "fresh.key"}, open_umask);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.out, "");
  const std::string text = ReadFile(dir_ / "fresh.key");
  ASSERT_EQ(text.size(), 33u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_EQ(text[32], '\n');
  EXPECT_EQ(ModeOf(dir_ / "fresh.key"), 0600u);

  // The new key works for a round trip and differs from another new key.
  WriteFile(dir_ / "plain", "round trip under a fresh key");
  ASSERT_EQ(Quorvel({"encrypt", "-k", dir_ / "fresh.key", dir_ / "plain", dir_ / "e"}).exit_code,
            0);
  ASSERT_EQ(Quorvel({"decrypt", "-k", dir_ / "fresh.key", dir_ / "e", dir_ / "d"}).exit_code, 0);
  EXPECT_EQ(ReadFile(dir_ / "d"), "round trip under a fresh key");
  ASSERT_EQ(Quorvel({"keygen", dir_ / "second.key"}).exit_code, 0);
  EXPECT_NE(ReadFile(dir_ / "second.key"), text);

  const RunResult again = Quorvel({"keygen", dir_ / "fresh.key"});
  EXPECT_EQ(again.exit_code, 1);
  ExpectOneMessage(again, "'" + (dir_ / "fresh.key") + "' already exists");
  EXPECT_EQ(ReadFile(dir_ / "fresh.key"), text);
  // Nor through a symbolic link to a file that is not there yet.
  ASSERT_EQ(symlink("target", (dir_ / "link.key").c_str()), 0);
  EXPECT_EQ(Quorvel({"keygen", dir_ / "link.key"}).exit_code, 1);
  EXPECT_FALSE(FileExists(dir_ / "target"));
}

TEST_F(QuorvelCommand, MessagesNameTheFileAndTheReason) {
  WriteFile(dir_ / "plain", "some plain text");
  WriteFile(dir_ / "short.key", std::string(kKeyHex).substr(0, 31) + "\n");
  WriteFile(dir_ / "bad-trailer", LibraryEncryption("12345678").substr(0, 8) + "9");
  mkdir((dir_ / "folder").c_str(), 0700);
  const std::string d = dir_.path();
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"encrypt", "-k", key_, d + "/none", d + "/out"},
       "quorvel: cannot open '" + d + "/none': No such file or directory\n"},
      {{"encrypt", "-k", key_, d + "/folder", d + "/out"},
       "quorvel: cannot read '" + d + "/folder': Is a directory\n"},
      {{"encrypt", "-k", key_, d + "/plain", d + "/none/out"},
       "quorvel: cannot create '" + d + "/none/out': No such file or directory\n"},
      {{"encrypt", "-f", "-k", key_, d + "/plain", d + "/folder"},
       "quorvel: cannot write '" + d + "/folder': Is a directory\n"},
      {{"encrypt", "-k", d + "/nokey", d + "/plain", d + "/out"},
       "quorvel: cannot open key file '" + d + "/nokey': No such file or directory\n"},
      {{"encrypt", "-k", d + "/folder", d + "/plain", d + "/out"},
       "quorvel: cannot read key file '" + d + "/folder': Is a directory\n"},
      {{"encrypt", "-k", "/dev/null", d + "/plain", d + "/out"},
       "quorvel: cannot read key file '/dev/null': it is not a regular file\n"},
      {{"decrypt", "-k", d + "/short.key", d + "/plain", d + "/out"},
       "quorvel: key file '" + d +
           "/short.key' is not a key: it holds fewer than 32 hex digits (a key is 32 "
           "hexadecimal digits, K1 then K2)\n"},
      {{"decrypt", "-k", key_, d + "/bad-trailer", d + "/out"},
       "quorvel: cannot decrypt '" + d +
           "/bad-trailer': its last byte is not a trailer digit 0 to 7 (not an encrypted file, "
           "or damaged)\n"},
      {{"encrypt", d + "/plain", d + "/out"},
       "quorvel: no key file: give one with --key-file FILE or set QUORVEL_KEY_FILE (make one "
       "with 'quorvel keygen FILE')\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult result = Quorvel(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(FileExists(d + "/out"));
    EXPECT_EQ(result.err.find(std::string(kKeyHex).substr(0, 8)), std::string::npos);
  }
  // The key file from the environment says where the name came from.
  RunOptions options;
  options.set_env = {"QUORVEL_KEY_FILE=" + d + "/nokey"};
  const RunResult from_env =
      RunProgram({kProgram, "encrypt", d + "/plain", d + "/out"}, options);
  EXPECT_EQ(from_env.exit_code, 1);
  EXPECT_EQ(from_env.err, "quorvel: cannot open key file '" + d +
                              "/nokey' (named by QUORVEL_KEY_FILE): No such file or directory\n");
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"bad-trailer", "folder", "plain",
                                                    "short.key", "test.key"}));
}

TEST_F(QuorvelCommand, WriteFailuresAreReportedAndLeaveNothing) {
  WriteFile(dir_ / "plain", PatternBytes(100001, 9));  // 8k + 1, decrypt takes it
  // A full device on standard output.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  RunOptions to_full;
  to_full.stdout_fd = full;
  const RunResult stdout_full = Quorvel({"encrypt", "-k", key_, dir_ / "plain", "-"}, to_full);
  close(full);
  EXPECT_EQ(stdout_full.exit_code, 1);
  EXPECT_EQ(stdout_full.err, "quorvel: cannot write standard output: No space left on device\n");

  // A file that may not grow past 4 KiB: the destination is never created
  // and the temporary file is removed.
  // At 64 KiB a write starts exactly at the limit: SIGXFSZ, unless ignored.
  for (const char* mode : {"encrypt", "decrypt"}) {
   for (long limit : {4096L, 65536L}) {
    SCOPED_TRACE(std::string(mode) + " " + std::to_string(limit));
    RunOptions limited;
    limited.file_size_limit = limit;
    const RunResult result = Quorvel({mode, "-k", key_, dir_ / "plain", dir_ / "out"}, limited);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.signal_number, 0);
    EXPECT_EQ(result.err, "quorvel: cannot write '" + (dir_ / "out") + "': File too large\n");
    EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"plain", "test.key"}));
   }
  }
}

TEST_F(QuorvelCommand, FinishedFileHasTheUsualModeForTheUmask) {
  WriteFile(dir_ / "plain", "x");
  RunOptions options;
  options.umask_value = 027;
  ASSERT_EQ(Quorvel({"encrypt", "-k", key_, dir_ / "plain", dir_ / "enc"}, options).exit_code, 0);
  EXPECT_EQ(ModeOf(dir_ / "enc"), 0640u);
  options.umask_value = 077;
  ASSERT_EQ(Quorvel({"decrypt", "-k", key_, dir_ / "enc", dir_ / "dec"}, options).exit_code, 0);
  EXPECT_EQ(ModeOf(dir_ / "dec"), 0600u);
}

// Waits until `predicate` holds, for up to 10 s.
template <typename Predicate>
bool WaitFor(Predicate predicate) {
  for (int i = 0; i < 1000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

TEST_F(QuorvelCommand, InterruptionLeavesNeitherTemporaryFileNorDestination) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    for (bool replacing : {false, true}) {
      SCOPED_TRACE(std::to_string(signal_number) + (replacing ? " replacing" : ""));
      if (replacing) WriteFile(dir_ / "out", "old destination");
      std::vector<std::string> argv{kProgram, "encrypt", "-q", "-f", "-k", key_, "-",
                                    dir_ / "out"};
      RunOptions options;
      options.unset_env = {"QUORVEL_KEY_FILE"};
      const Child child = Start(argv, options);
      close(child.stdout_pipe);
      // Part of the source, then the source stays open and silent.
      const std::string part = PatternBytes(200000, 4);
      ASSERT_EQ(write(child.stdin_pipe, part.data(), part.size()),
                static_cast<ssize_t>(part.size()));
      const std::size_t expected_names = replacing ? 2 : 1;  // test.key, out
      ASSERT_TRUE(WaitFor([&] { return dir_.Names().size() == expected_names + 1; }))
          << "no temporary file appeared";
      const RunResult result = Interrupt(child, signal_number, child.stdin_pipe);
      close(child.stderr_pipe);
      EXPECT_EQ(result.signal_number, signal_number);
      if (replacing) {
        EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"out", "test.key"}));
        EXPECT_EQ(ReadFile(dir_ / "out"), "old destination");
        std::remove((dir_ / "out").c_str());
      } else {
        EXPECT_EQ(dir_.Names(), std::vector<std::string>{"test.key"});
      }
    }
  }
}

TEST_F(QuorvelCommand, ProgressShowsOnATerminalForSlowWorkUnlessQuiet) {
  Terminal terminal;
  ASSERT_GE(terminal.slave, 0) << "no pseudo-terminal";
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    std::vector<std::string> argv{kProgram, "encrypt", "-k", key_, "-", dir_ / "out"};
    if (quiet) argv.push_back("--quiet");
    RunOptions options;
    options.stderr_fd = terminal.slave;
    const Child child = Start(argv, options);
    close(child.stdout_pipe);
    // 1.5 s of a slow source: 16 KiB every 50 ms.
    const std::string chunk = PatternBytes(16384, 2);
    for (int i = 0; i < 30; ++i) {
      ASSERT_EQ(write(child.stdin_pipe, chunk.data(), chunk.size()),
                static_cast<ssize_t>(chunk.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(child.stdin_pipe);
    RunResult result;
    Wait(child, &result);
    EXPECT_EQ(result.exit_code, 0);
    const std::string shown = terminal.Drain();
    if (quiet) {
      EXPECT_EQ(shown, "");
    } else {
      // The size of a pipe is unknown: a count and a rate, then the line is
      // erased (the last thing shown is blanks between two returns).
      EXPECT_NE(shown.find("quorvel: "), std::string::npos) << shown;
      EXPECT_NE(shown.find("iB/s"), std::string::npos) << shown;
      ASSERT_GE(shown.size(), 3u);
      EXPECT_EQ(shown.back(), '\r');
      EXPECT_EQ(shown[shown.size() - 2], ' ');
      EXPECT_EQ(shown.find('\n'), std::string::npos) << "no message lines";
    }
    EXPECT_EQ(ReadFile(dir_ / "out").size(), 30u * 16384 + 1);
    std::remove((dir_ / "out").c_str());
  }
}

TEST_F(QuorvelCommand, NoProgressWhenTheOutputGoesToTheTerminalToo) {
  Terminal terminal;
  ASSERT_GE(terminal.slave, 0) << "no pseudo-terminal";
  const std::string plain(20 * 4096, 'p');
  const std::string cipher = LibraryEncryption(plain);
  RunOptions options;
  options.stdout_fd = terminal.slave;
  options.stderr_fd = terminal.slave;
  const Child child = Start({kProgram, "decrypt", "-k", key_, "-", "-"}, options);
  // About 1 s of a slow source; the terminal is read as it goes.
  std::string shown;
  for (std::size_t at = 0; at < cipher.size(); at += 4096) {
    const std::size_t size = std::min<std::size_t>(4096, cipher.size() - at);
    ASSERT_EQ(write(child.stdin_pipe, cipher.data() + at, size), static_cast<ssize_t>(size));
    shown += terminal.Drain(50);
  }
  close(child.stdin_pipe);
  // Keep reading the terminal until the program ends, or it may block on it.
  RunResult result;
  while (!TryWait(child, &result)) shown += terminal.Drain(50);
  shown += terminal.Drain();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(shown.find("quorvel"), std::string::npos);
  EXPECT_NE(shown.find(std::string(4096, 'p')), std::string::npos);
}

TEST_F(QuorvelCommand, ProgressOfAFileShowsPercentAndTimeLeft) {
  Terminal terminal;
  ASSERT_GE(terminal.slave, 0) << "no pseudo-terminal";
  const std::string plain = PatternBytes(1 << 20, 6);
  WriteFile(dir_ / "plain", plain);
  RunOptions options;
  options.stderr_fd = terminal.slave;
  const Child child =
      Start({kProgram, "encrypt", "-k", key_, dir_ / "plain", "-"}, options);
  close(child.stdin_pipe);
  // The test reads the output slowly, so the work lasts about 1.6 s: 32 KiB
  // every 50 ms.
  std::string cipher;
  for (;;) {
    char buffer[32768];
    const ssize_t got = read(child.stdout_pipe, buffer, sizeof buffer);
    if (got <= 0) break;
    cipher.append(buffer, static_cast<std::size_t>(got));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  close(child.stdout_pipe);
  RunResult result;
  Wait(child, &result);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(cipher == LibraryEncryption(plain));
  const std::string shown = terminal.Drain();
  EXPECT_NE(shown.find("% "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" of 1.0 MiB  "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" left"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
}

// One line of a terminal `columns` wide, as the progress output leaves it:
// "\r" goes back to its start, other bytes overwrite. Counts what would
// break the line: a wrap at the right margin, a line feed.
struct ScreenLine {
  explicit ScreenLine(std::size_t width) : columns(width) {}
  void Show(const std::string& output) {
    for (char c : output) {
      if (c == '\r') {
        column = 0;
      } else if (c == '\n') {
        ++line_feeds;
      } else {
        if (column >= columns) {
          ++wraps;
          column = 0;
          text.clear();
        }
        if (text.size() <= column) text.resize(column + 1, ' ');
        text[column++] = c;
      }
    }
  }
  bool Blank() const { return text.find_first_not_of(' ') == std::string::npos; }
  std::size_t columns;
  std::size_t column = 0;
  std::string text;  // what the line shows
  int wraps = 0;
  int line_feeds = 0;
};

// In a narrow terminal the progress line fits (no wrapped redraws), and
// a signal that ends the command takes it off the screen.
TEST_F(QuorvelCommand, ProgressFitsANarrowTerminalAndGoesOnInterrupt) {
  WriteFile(dir_ / "plain", PatternBytes(1 << 20, 8));
  const struct {
    unsigned short columns;
    int signal_number;  // SIGPIPE: the reader of the output goes away
  } cases[] = {{40, SIGINT}, {24, SIGTERM}, {12, SIGINT}, {40, SIGPIPE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns, signal " +
                 std::to_string(c.signal_number));
    Terminal terminal;
    ASSERT_GE(terminal.slave, 0) << "no pseudo-terminal";
    ASSERT_TRUE(terminal.SetColumns(c.columns));
    RunOptions options;
    options.stderr_fd = terminal.slave;
    options.unset_env = {"QUORVEL_KEY_FILE"};
    const Child child = Start({kProgram, "encrypt", "-k", key_, dir_ / "plain", "-"}, options);
    close(child.stdin_pipe);
    // A slow reader of the output: the work lasts well past the moment the
    // line appears.
    ScreenLine screen(c.columns);
    std::string shown;
    for (int i = 0; i < 20; ++i) {
      char buffer[16384];
      ASSERT_GT(read(child.stdout_pipe, buffer, sizeof buffer), 0);
      shown += terminal.Drain(50);
    }
    screen.Show(shown);
    EXPECT_FALSE(screen.Blank()) << "no progress line after 1 s";
    EXPECT_NE(shown.find('%'), std::string::npos) << shown;
    RunResult result;
    if (c.signal_number != SIGPIPE) {
      // The output stays open until the signal has done its work (or 10 s).
      SignalAndWait(child, c.signal_number, &result);
    }
    close(child.stdout_pipe);
    if (result.exit_code < 0 && result.signal_number == 0) Wait(child, &result);
    close(child.stderr_pipe);
    EXPECT_EQ(result.signal_number, c.signal_number);
    const std::string after = terminal.Drain();
    screen.Show(after);
    EXPECT_EQ(screen.wraps, 0) << shown + after;
    EXPECT_EQ(screen.line_feeds, 0) << shown + after;
    EXPECT_TRUE(screen.Blank()) << "left on screen: '" << screen.text << "'";
    EXPECT_EQ(screen.column, 0u) << "the cursor is back at the start of the line";
  }
}

// Decrypt refuses a source no encryption could have written: every
// encrypted file is 8k + 1 bytes long. Nothing is written.
TEST_F(QuorvelCommand, DecryptRefusesASourceOfAnotherLength) {
  const std::string d = dir_.path();
  for (const std::size_t length : {std::size_t{0}, std::size_t{2}, std::size_t{3},
                                   std::size_t{8}, std::size_t{16}, std::size_t{100},
                                   std::size_t{588895}}) {
    SCOPED_TRACE(length);
    WriteFile(d + "/text", PatternBytes(length, 11));
    const std::string expected = "quorvel: cannot decrypt '" + d +
                                 "/text': it is not an encrypted file (" +
                                 std::to_string(length) +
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
    const RunResult forced = Quorvel({"decrypt", "-f", "-k", key_, d + "/text", d + "/out"});
    EXPECT_EQ(forced.exit_code, 1);
    EXPECT_EQ(ReadFile(d + "/out"), "kept");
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
    std::remove((dir_ / "out").c_str());

    RunOptions feed;
    feed.input = text;
    const RunResult piped = Quorvel({"decrypt", "-k", key_, "-", "-", "--lenient"}, feed);
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_TRUE(piped.out == library);
  }
}

TEST_F(QuorvelCommand, HelpAndVersionAnswerWhereverTheyAreAsked) {
  const struct {
    std::vector<std::string> args;
    bool version;
  } cases[] = {
      {{"-V"}, true},
      {{"--version"}, true},
      {{"encrypt", "-V"}, true},
      {{"decrypt", "a", "b", "--version"}, true},
      {{"keygen", "-V"}, true},
      {{"-h"}, false},
      {{"--help", "decrypt"}, false},
      {{"decrypt", "-h"}, false},
      {{"encrypt", "a", "b", "--help"}, false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const RunResult result = Quorvel(c.args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    if (c.version) {
      EXPECT_EQ(result.out, "quorvel 1.0.0.1\n");
    } else {
      // The help of the command named, else all of it (which starts with
      // encrypt's usage).
      const bool decrypt = std::find(c.args.begin(), c.args.end(), "decrypt") != c.args.end();
      EXPECT_EQ(result.out.rfind(decrypt ? "Usage: quorvel decrypt" : "Usage: quorvel encrypt", 0),
                0u)
          << result.out;
    }
  }
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"test.key"});
}

// A key file that others may read or write is used, with one warning.
TEST_F(QuorvelCommand, KeyFileOpenToOthersIsUsedWithOneWarning) {
  WriteFile(dir_ / "plain", "under a shared key");
  const std::string expected_cipher = LibraryEncryption("under a shared key");
  const struct {
    mode_t mode;
    const char* warning;  // nullptr: none
  } cases[] = {
      {0600, nullptr},
      {0400, nullptr},
      {0700, nullptr},
      {0644, "may be read by others (mode 0644)"},
      {0622, "may be changed by others (mode 0622)"},
      {0640, "may be read by others (mode 0640)"},
      {0604, "may be read by others (mode 0604)"},
      {0620, "may be changed by others (mode 0620)"},
      {0666, "may be read and changed by others (mode 0666)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(key_.c_str(), c.mode), 0);
    for (const bool from_environment : {false, true}) {
      RunResult result;
      if (from_environment) {
        RunOptions options;
        options.set_env = {"QUORVEL_KEY_FILE=" + key_};
        result = RunProgram({kProgram, "encrypt", dir_ / "plain", "-"}, options);
      } else {
        result = Quorvel({"encrypt", "-k", key_, dir_ / "plain", "-"});
      }
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_TRUE(result.out == expected_cipher);
      if (c.warning == nullptr) {
        EXPECT_EQ(result.err, "");
      } else {
        const std::string origin = from_environment ? " (named by QUORVEL_KEY_FILE)" : "";
        EXPECT_EQ(result.err, "quorvel: warning: key file '" + key_ + "'" + origin + " " +
                                  c.warning + "; make it private with 'chmod 600'\n");
      }
    }
  }
}

TEST_F(QuorvelCommand, ReplacedFileKeepsItsModeANewFileFollowsTheUmask) {
  WriteFile(dir_ / "plain", "x");
  ASSERT_EQ(Quorvel({"encrypt", "-k", key_, dir_ / "plain", dir_ / "enc"}).exit_code, 0);
  RunOptions options;
  options.umask_value = 022;
  for (mode_t old_mode : {0600u, 0640u, 0604u, 0400u, 0755u}) {
    SCOPED_TRACE(old_mode);
    WriteFile(dir_ / "dec", "old");
    ASSERT_EQ(chmod((dir_ / "dec").c_str(), old_mode), 0);
    const RunResult result =
        Quorvel({"decrypt", "-f", "-k", key_, dir_ / "enc", dir_ / "dec"}, options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(ReadFile(dir_ / "dec"), "x");
    EXPECT_EQ(ModeOf(dir_ / "dec"), old_mode);
  }
  // A symbolic link that leads nowhere is replaced by a file of the usual
  // mode.
  std::remove((dir_ / "dec").c_str());
  ASSERT_EQ(symlink("nowhere", (dir_ / "dec").c_str()), 0);
  ASSERT_EQ(Quorvel({"decrypt", "-f", "-k", key_, dir_ / "enc", dir_ / "dec"}, options).exit_code,
            0);
  EXPECT_EQ(ModeOf(dir_ / "dec"), 0644u);
}

// A FIFO as the key file is refused at once: nothing writes to it, and the
// command must not wait for a writer. The child is killed after a bound, so
// a command that waits fails the test instead of hanging it.
TEST_F(QuorvelCommand, KeyFileThatIsAFifoIsRefusedWithoutWaiting) {
  WriteFile(dir_ / "plain", "plain words");
  const std::string fifo = dir_ / "fifo.key";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const bool from_environment : {false, true}) {
    SCOPED_TRACE(from_environment);
    RunOptions options;
    std::vector<std::string> args = {kProgram, "encrypt", dir_ / "plain", dir_ / "enc"};
    if (from_environment) {
      options.set_env = {"QUORVEL_KEY_FILE=" + fifo};
    } else {
      options.unset_env = {"QUORVEL_KEY_FILE"};
      args.insert(args.begin() + 2, {"-k", fifo});
    }
    const Child child = Start(args, options);
    close(child.stdin_pipe);
    RunResult result;
    bool ended = false;
    for (int waited_ms = 0; waited_ms < 10000 && !ended; waited_ms += 10) {
      ended = TryWait(child, &result);
      if (!ended) usleep(10000);
    }
    if (!ended) {
      kill(child.pid, SIGKILL);
      Wait(child, &result);
    }
    close(child.stdout_pipe);
    char chunk[4096];
    for (ssize_t got; (got = read(child.stderr_pipe, chunk, sizeof chunk)) > 0;) {
      result.err.append(chunk, static_cast<std::size_t>(got));
    }
    close(child.stderr_pipe);
    ASSERT_TRUE(ended) << "the command waited on a FIFO key file";
    EXPECT_EQ(result.exit_code, 1);
    ExpectOneMessage(result, "cannot read key file '" + fifo + "'");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "enc"));
  }
}

TEST_F(QuorvelCommand, NeverOverwritesTheKeyFileEvenWithForce) {
  const std::string key_text = ReadFile(key_);
  WriteFile(dir_ / "plain", "plain words");
  WriteFile(dir_ / "enc", LibraryEncryption("plain words"));
  ASSERT_EQ(link(key_.c_str(), (dir_ / "hard.key").c_str()), 0);
  ASSERT_EQ(symlink("test.key", (dir_ / "soft.key").c_str()), 0);
  ExpectEveryDestinationRefused(
      dir_ / "plain", dir_ / "enc", {key_, dir_ / "hard.key", dir_ / "soft.key"},
      [](const std::string& destination) {
        return "refusing to overwrite the key file: '" + destination + "'";
      },
      key_);
  // Standard output appending to the key file.
  const int append = open(key_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(append, 0);
  RunOptions to_key;
  to_key.stdout_fd = append;
  const RunResult appended = Quorvel({"decrypt", "-k", key_, dir_ / "enc", "-"}, to_key);
  close(append);
  EXPECT_EQ(appended.exit_code, 1);
  ExpectOneMessage(appended, "refusing to overwrite the key file: standard output");
  EXPECT_EQ(ReadFile(key_), key_text);
  // A symbolic link that loops is no way round --force.
  ASSERT_EQ(symlink("loop", (dir_ / "loop").c_str()), 0);
  const RunResult looping = Quorvel({"encrypt", "-k", key_, dir_ / "plain", dir_ / "loop"});
  EXPECT_EQ(looping.exit_code, 1);
  ExpectOneMessage(looping, "already exists; use --force");
  std::remove((dir_ / "loop").c_str());
  // The key named by the environment is as safe.
  RunOptions options;
  options.set_env = {"QUORVEL_KEY_FILE=" + key_};
  const RunResult from_env =
      RunProgram({kProgram, "encrypt", "-f", dir_ / "plain", dir_ / "hard.key"}, options);
  EXPECT_EQ(from_env.exit_code, 1);
  ExpectOneMessage(from_env, "refusing to overwrite the key file");
  EXPECT_EQ(ReadFile(key_), key_text);
  EXPECT_EQ(dir_.Names(),
            (std::vector<std::string>{"enc", "hard.key", "plain", "soft.key", "test.key"}));
}

// A file whose size says 0 though it has content: the library's rule (the
// length when opened) holds for the command too.
TEST_F(QuorvelCommand, FilesOfMisleadingSizeGiveTheLibrarysBytes) {
  for (const char* name : {"/proc/self/status", "/proc/version"}) {
    SCOPED_TRACE(name);
    setenv("QUORVEL_KEY_FILE", key_.c_str(), 1);
    const QuorvelResult encrypted = QuorvelEncrypt(name, (dir_ / "lib.enc").c_str(), 0);
    unsetenv("QUORVEL_KEY_FILE");
    ASSERT_EQ(encrypted, 1);
    const RunResult result = Quorvel({"encrypt", "-k", key_, name, dir_ / "tool.enc"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(ReadFile(dir_ / "tool.enc") == ReadFile(dir_ / "lib.enc"));
    EXPECT_TRUE(ReadFile(dir_ / "tool.enc") == "0");
    std::remove((dir_ / "lib.enc").c_str());
    std::remove((dir_ / "tool.enc").c_str());
  }
}

// A run writing `dir_/out` (or `destination`) from a pipe the test holds,
// stopped where the temporary file exists. The child's group is its own.
class SlowRun {
 public:
  SlowRun(const std::vector<std::string>& argv, const std::string& directory,
          std::size_t names_before) {
    RunOptions options;
    options.unset_env = {"QUORVEL_KEY_FILE"};
    options.new_process_group = true;
    child_ = Start(argv, options);
    close(child_.stdout_pipe);
    Feed(PatternBytes(100000, 11));
    appeared_ = WaitFor([&] {
      return ScratchDir::NamesIn(directory).size() == names_before + 1;
    });
  }
  ~SlowRun() {
    EndInput();
    if (child_.pid > 0) {
      RunResult ignored;
      if (!TryWait(child_, &ignored)) {
        kill(child_.pid, SIGKILL);
        Wait(child_, &ignored);
      }
    }
    close(child_.stderr_pipe);
  }
  bool temporary_file_appeared() const { return appeared_; }
  const Child& child() const { return child_; }
  void Feed(const std::string& data) {
    fed_ += data;
    ASSERT_EQ(write(child_.stdin_pipe, data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
  }
  const std::string& fed() const { return fed_; }
  void EndInput() {
    if (child_.stdin_pipe >= 0) close(child_.stdin_pipe);
    child_.stdin_pipe = -1;
  }
  RunResult Finish() {
    EndInput();
    RunResult result;
    Wait(child_, &result);
    child_.pid = -1;
    return result;
  }
  // Sends the signal; the input stays open until the run has ended (up to
  // 10 s), then as Finish().
  RunResult Interrupt(int signal_number) {
    const RunResult result = test::Interrupt(child_, signal_number, child_.stdin_pipe);
    child_.stdin_pipe = -1;
    child_.pid = -1;
    return result;
  }
  // Waits up to 10 s for the end after `signal_number` was sent (as
  // AwaitEndBySignal: sent again in the thread-sanitizer build), the input
  // left open (another thread may be writing it); false if it has not ended.
  bool EndedBy(int signal_number, RunResult* result) {
    if (!AwaitEndBySignal(child_, signal_number, result)) return false;
    child_.pid = -1;
    return true;
  }

 private:
  Child child_;
  bool appeared_ = false;
  std::string fed_;
};

// No core files from the signals whose default action dumps one.
void NoCoreFiles() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// Every signal whose default action ends the process removes the temporary
// file, and the process still ends by that signal. (SIGRTMAX itself is left
// out: valgrind keeps it for its own use.)
TEST_F(QuorvelCommand, EveryFatalSignalRemovesTheTemporaryFile) {
  NoCoreFiles();
  for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                            SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGRTMIN, SIGRTMAX - 1}) {
    // SIGPIPE, which every thread of the command takes, is left to the
    // other builds in the thread-sanitizer build: there the signal, sent
    // again as it may be dropped, now and then ended the command by SIGSEGV
    // with its temporary file left (once in about 400 signals under load;
    // never in 200 rounds of the other builds). That runtime defers a
    // signal on each thread that got it; once a handler has restored the
    // default action, the deferred one on another thread finds no handler.
    if (signal_number == SIGPIPE && SignalsMayBeDropped()) continue;
    SCOPED_TRACE(strsignal(signal_number));
    SlowRun run({kProgram, "encrypt", "-q", "-k", key_, "-", dir_ / "out"}, dir_.path(), 1);
    ASSERT_TRUE(run.temporary_file_appeared());
    const RunResult result = run.Interrupt(signal_number);
    EXPECT_EQ(result.signal_number, signal_number);
    EXPECT_EQ(dir_.Names(), std::vector<std::string>{"test.key"});
    for (const std::string& left : dir_.Names()) {
      if (left != "test.key") std::remove((dir_ / left).c_str());
    }
  }
}

// A second signal while the first one's clean-up runs: sent to the process
// twice, or to the process and then its group as timeout(1) does. The
// source keeps coming, so the command is busy when the signals arrive.
TEST_F(QuorvelCommand, SignalsSentTwiceStillRemoveTheTemporaryFile) {
  NoCoreFiles();
  const auto saved_pipe = signal(SIGPIPE, SIG_IGN);
  const struct {
    const char* name;
    int first;
    int second;
    bool second_to_group;
  } cases[] = {
      {"SIGTERM twice", SIGTERM, SIGTERM, false},
      {"SIGINT twice", SIGINT, SIGINT, false},
      {"SIGTERM then SIGINT", SIGTERM, SIGINT, false},
      {"SIGTERM to the process, then its group", SIGTERM, SIGTERM, true},
  };
  // Under valgrind the first, middle and last rounds only (see
  // UnderValgrind): the second signal at once, midway and late.
  const int round_step = UnderValgrind() ? 12 : 1;
  for (const auto& c : cases) {
    for (int round = 0; round < 25; round += round_step) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      SlowRun run({kProgram, "decrypt", "-q", "-k", key_, "-", dir_ / "out"}, dir_.path(), 1);
      ASSERT_TRUE(run.temporary_file_appeared());
      std::atomic<bool> stop{false};
      const int input = run.child().stdin_pipe;
      std::thread feeder([&] {
        const std::string chunk = PatternBytes(65536, 12);
        while (!stop && write(input, chunk.data(), chunk.size()) > 0) {
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + round % 5));
      const pid_t pid = run.child().pid;
      kill(pid, c.first);
      // The second one a little later each round: from at once to about
      // when the first one's handler runs.
      const auto second_at = std::chrono::steady_clock::now() + std::chrono::microseconds(round * 4);
      while (std::chrono::steady_clock::now() < second_at) {
      }
      kill(c.second_to_group ? -pid : pid, c.second);
      RunResult result;
      const bool ended = run.EndedBy(c.second, &result);  // the feeder's writes fail then
      stop = true;
      if (!ended) kill(pid, SIGKILL);
      feeder.join();
      EXPECT_TRUE(ended) << "the signals did not end it";
      // One of the two ends it (two pending at once go lowest first).
      EXPECT_TRUE(result.signal_number == c.first || result.signal_number == c.second)
          << result.signal_number;
      EXPECT_EQ(dir_.Names(), std::vector<std::string>{"test.key"});
      if (dir_.Names().size() != 1) {
        for (const std::string& left : dir_.Names()) {
          if (left != "test.key") std::remove((dir_ / left).c_str());
        }
        break;
      }
    }
  }
  signal(SIGPIPE, saved_pipe);
}

// The destination's folder is renamed and another put in its place during
// the run: the temporary file stays in the folder that was opened, and is
// removed from it or lands there, never in the new one.
TEST_F(QuorvelCommand, DestinationFolderSwappedDuringTheRun) {
  for (bool completes : {false, true}) {
    SCOPED_TRACE(completes ? "run completes" : "run stopped");
    const std::string folder = dir_ / "d";
    const std::string moved = dir_ / "d.old";
    const std::string elsewhere = dir_ / "elsewhere";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    SlowRun run({kProgram, "encrypt", "-q", "-k", key_, "-", folder + "/out"}, folder, 0);
    ASSERT_TRUE(run.temporary_file_appeared());
    ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink("elsewhere", folder.c_str()), 0);
    run.Feed(PatternBytes(5000, 13));
    if (completes) {
      const RunResult result = run.Finish();
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(ScratchDir::NamesIn(moved), std::vector<std::string>{"out"});
      EXPECT_TRUE(ReadFile(moved + "/out") == LibraryEncryption(run.fed()));
    } else {
      const RunResult result = run.Interrupt(SIGTERM);
      EXPECT_EQ(result.signal_number, SIGTERM);
      EXPECT_EQ(ScratchDir::NamesIn(moved), std::vector<std::string>{});
    }
    EXPECT_EQ(ScratchDir::NamesIn(elsewhere), std::vector<std::string>{});
    std::filesystem::remove_all(moved);
    std::filesystem::remove_all(elsewhere);
    std::remove(folder.c_str());
  }
}

}  // namespace
}  // namespace quorvel::test
