// The command line as a user meets it: exit status, usage errors, help and
// version, and the messages that name the file and the reason.
#include "cli/quorvel_command_test.h"

namespace quorvel::test {
namespace {

// The cases run in order in one folder and lean on each other. Decrypt reads the 'enc' made by the
// case before it, and the cases marked "exists" fail because earlier ones already made 'enc' and
// 'new.key'. Moving or dropping a case can change the status of a later one.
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
      {{"encrypt", dir_ / "plain", dir_ / "x"}, 1},                        // no key at all
      {{"encrypt", "-k", dir_ / "plain", dir_ / "plain", dir_ / "x"}, 1},  // not a key
      {{"encrypt", "-k", key_, dir_ / "plain", dir_ / "enc"}, 1},          // exists
      {{"keygen", dir_ / "new.key"}, 1},                                   // exists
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
    // A process killed by a signal has no exit status of its own, so this is checked apart from
    // the code.
    EXPECT_EQ(result.signal_number, 0);
    EXPECT_EQ(result.exit_code, c.status) << result.err;
    // Success is silent on standard error; a failure says one thing there.
    if (c.status == 0) {
      EXPECT_EQ(result.err, "");
    }
    // Status 2 is not checked this way: a usage error prints two lines, the message and then the
    // pointer to help.
    if (c.status == 1) {
      ExpectOneMessage(result, "");
    }
  }
  // Several failing encrypt commands name 'x' as their output, so its absence here shows that none
  // of them left a file behind. The names must match in order as well.
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"dec", "enc", "new.key", "plain", "test.key"}));
}

TEST_F(QuorvelCommand, UsageErrorsTouchNoFileAndPointToHelp) {
  WriteFile(dir_ / "plain", "x");
  // Several cases give no key, which by itself ends with status 1 in the test above. Status 2 here
  // shows that a wrong option or operand count is reported ahead of the missing key.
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
    // Two elements are read without a check, so each case needs at least two arguments. A shorter
    // one, such as keygen alone, fits the status table above instead.
    SCOPED_TRACE(args[0] + " " + args[1]);
    const RunResult result = Quorvel(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    // One line saying what is wrong, then where to find more.
    EXPECT_EQ(result.err.rfind("quorvel: ", 0), 0u) << result.err;
    const std::size_t line_feed = result.err.find('\n');
    // Without a line feed, npos + 1 would wrap to 0 and substr would return the whole text, so the
    // test stops here first.
    ASSERT_NE(line_feed, std::string::npos);
    // Comparing the whole rest, not a prefix of it, also proves that the message took exactly one
    // line.
    EXPECT_EQ(result.err.substr(line_feed + 1), "Try 'quorvel --help' for more.\n");
  }
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"plain", "test.key"}));
}

TEST_F(QuorvelCommand, HelpAndVersionGoToStandardOutput) {
  const RunResult version = Quorvel({"--version"});
  EXPECT_EQ(version.out, "quorvel 1.0.0.1\n");
  const RunResult help = Quorvel({"encrypt", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  // Just the start is compared, so the help text after it may change without breaking this test,
  // while the version line above must match to the last byte.
  EXPECT_EQ(help.out.rfind("Usage: quorvel encrypt", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
}

// Some of these commands would be usage errors without the flag: keygen with no file ends with
// status 2, yet keygen -V ends with 0. The request is therefore answered before missing operands
// or a missing key are reported.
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
      // The search covers all the arguments, so "--help decrypt" and "decrypt -h" both expect
      // decrypt's usage, while "-h" alone falls to encrypt's.
      EXPECT_EQ(result.out.rfind(decrypt ? "Usage: quorvel decrypt" : "Usage: quorvel encrypt", 0),
                0u)
          << result.out;
    }
  }
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"test.key"});
}

TEST_F(QuorvelCommand, MessagesNameTheFileAndTheReason) {
  WriteFile(dir_ / "plain", "some plain text");
  // Holds 31 digits, one fewer than a key needs.
  WriteFile(dir_ / "short.key", std::string(kKeyHex).substr(0, 31) + "\n");
  // Keeps the first 8 bytes of a real encryption and ends them with '9', just outside the range 0
  // to 7, so the 9-byte file is refused for its last byte.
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
    // No message may show the key. 'short.key' begins with these same 8 digits, so a message that
    // quoted its content would be caught here.
    EXPECT_EQ(result.err.find(std::string(kKeyHex).substr(0, 8)), std::string::npos);
  }
  // The key file from the environment says where the name came from.
  RunOptions options;
  options.set_env = {"QUORVEL_KEY_FILE=" + d + "/nokey"};
  // Calls RunProgram directly to pass the environment, and gives no -k, so the variable is what
  // names the key file.
  const RunResult from_env = RunProgram({kProgram, "encrypt", d + "/plain", d + "/out"}, options);
  EXPECT_EQ(from_env.exit_code, 1);
  EXPECT_EQ(from_env.err, "quorvel: cannot open key file '" + d +
                              "/nokey' (named by QUORVEL_KEY_FILE): No such file or directory\n");
  // 'folder' is still listed although encrypt -f was pointed at it.
  EXPECT_EQ(dir_.Names(),
            (std::vector<std::string>{"bad-trailer", "folder", "plain", "short.key", "test.key"}));
}

}  // namespace
}  // namespace quorvel::test
