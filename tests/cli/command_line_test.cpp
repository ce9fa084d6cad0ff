/*
 * Checks the command-line parser and the help, usage and version texts by calling their functions
 * directly, without starting the program. Argument lists go through Parse, which puts the
 * program's name in front and calls ParseCommandLine; the tests then read the ParseResult, its
 * command after a success and its error after a failure. Two tables drive parameterized suites of
 * accepted and rejected lines, and plain tests follow for whole messages, help topics, spellings
 * of values and batch options. Many lines are parsed in one process, so the parser must start
 * afresh at each call. The last tests compare wording, so a changed text needs a change here too.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::cli {
namespace {

// "quorvel a b c", for test names.
std::string Joined(const std::vector<const char*>& args) {
  // Arguments are joined by single spaces without quoting, so an empty one shows as a space alone:
  // {"keygen", ""} gives "quorvel keygen " with a trailing space.
  std::string line = "quorvel";
  for (const char* a : args) line += std::string(" ") + a;
  return line;
}

// Taken by value because the program's name is inserted at the front: {"encrypt", "a"} becomes a
// count of 3 with "quorvel" at index 0. Unlike the argv of main, the array has no null pointer
// after its last entry, so the parser must go by the count. The vector is gone once this returns,
// so a result may not refer to it; the strings are literals and outlive it.
ParseResult Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "quorvel");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

// A line that must parse and the values it must give. Where a mode has no use for an operand the
// row expects "": help and version have neither, and keygen puts its one FILE in destination and
// leaves source empty.
struct AcceptedCase {
  std::vector<const char*> args;
  Mode mode;
  const char* key_file;  // nullptr: none given
  bool force;
  bool quiet;
  const char* source;
  const char* destination;
};

// googletest finds this overload through the argument's namespace when it prints a parameter;
// without it, a failing row would be shown as the raw bytes of the struct.
void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << Joined(c.args); }

// Parameterized, so that the rows of the table run as separate tests and a failing row does not
// keep the others from running.
class AcceptedCommandLine : public testing::TestWithParam<AcceptedCase> {};

// Rows that end in help or version check the remaining fields too: these must stay at their
// defaults even when other options and operands are on the line. "encrypt -fV a b" expects Version
// with force false and both operands empty.
TEST_P(AcceptedCommandLine, GivesModeOptionsAndOperands) {
  const AcceptedCase& c = GetParam();
  const ParseResult result = Parse(c.args);
  // ASSERT, because the command means something only after a successful parse; the error is
  // printed to show why the line was refused.
  ASSERT_TRUE(result.ok) << result.error;
  const CommandLine& command = result.command;
  EXPECT_EQ(command.mode, c.mode);
  // Comparing optionals keeps "no key file given" apart from a name. The null pointer has to be
  // turned into nullopt first, since a std::string cannot be built from nullptr.
  EXPECT_EQ(command.key_file, c.key_file ? std::optional<std::string>(c.key_file) : std::nullopt);
  EXPECT_EQ(command.force, c.force);
  EXPECT_EQ(command.quiet, c.quiet);
  EXPECT_EQ(command.source, c.source);
  EXPECT_EQ(command.destination, c.destination);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedCommandLine,
    testing::Values(
        AcceptedCase{{"--help"}, Mode::Help, nullptr, false, false, "", ""},
        AcceptedCase{{"-h"}, Mode::Help, nullptr, false, false, "", ""},
        AcceptedCase{{"encrypt", "--help"}, Mode::Help, nullptr, false, false, "", ""},
        AcceptedCase{{"--version"}, Mode::Version, nullptr, false, false, "", ""},
        // Help and version wherever a user would try them, the rest unread.
        AcceptedCase{{"-V"}, Mode::Version, nullptr, false, false, "", ""},
        AcceptedCase{{"encrypt", "-V"}, Mode::Version, nullptr, false, false, "", ""},
        AcceptedCase{{"decrypt", "--version"}, Mode::Version, nullptr, false, false, "", ""},
        AcceptedCase{{"encrypt", "--version", "a", "b"}, Mode::Version, nullptr, false, false,
                     "", ""},
        AcceptedCase{{"keygen", "-V"}, Mode::Version, nullptr, false, false, "", ""},
        AcceptedCase{{"encrypt", "-fV", "a", "b"}, Mode::Version, nullptr, false, false, "", ""},
        AcceptedCase{{"--help", "encrypt"}, Mode::Help, nullptr, false, false, "", ""},
        AcceptedCase{{"-h", "decrypt", "a", "b"}, Mode::Help, nullptr, false, false, "", ""},
        AcceptedCase{{"decrypt", "-h"}, Mode::Help, nullptr, false, false, "", ""},
        AcceptedCase{{"encrypt", "a", "b", "--help"}, Mode::Help, nullptr, false, false, "", ""},
        AcceptedCase{{"encrypt", "--bogus", "-h"}, Mode::Help, nullptr, false, false, "", ""},
        AcceptedCase{{"keygen", "--help"}, Mode::Help, nullptr, false, false, "", ""},
        AcceptedCase{{"keygen", "-h", "a", "b"}, Mode::Help, nullptr, false, false, "", ""},
        // Not as the file of -k or --key-file, nor after "--".
        AcceptedCase{{"encrypt", "-k", "--help", "a", "b"}, Mode::Encrypt, "--help", false, false,
                     "a", "b"},
        AcceptedCase{{"encrypt", "-fk", "-V", "a", "b"}, Mode::Encrypt, "-V", true, false, "a",
                     "b"},
        AcceptedCase{{"decrypt", "--key-file", "-h", "a", "b"}, Mode::Decrypt, "-h", false, false,
                     "a", "b"},
        AcceptedCase{{"encrypt", "--", "-h", "-V"}, Mode::Encrypt, nullptr, false, false, "-h",
                     "-V"},
        AcceptedCase{{"encrypt", "a", "b"}, Mode::Encrypt, nullptr, false, false, "a", "b"},
        AcceptedCase{{"decrypt", "a", "b"}, Mode::Decrypt, nullptr, false, false, "a", "b"},
        AcceptedCase{{"encrypt", "-k", "k.key", "-f", "-q", "a", "b"}, Mode::Encrypt, "k.key",
                     true, true, "a", "b"},
        AcceptedCase{{"decrypt", "--key-file", "k", "--force", "--quiet", "a", "b"},
                     Mode::Decrypt, "k", true, true, "a", "b"},
        AcceptedCase{{"encrypt", "--key-file=x=y", "a", "b"}, Mode::Encrypt, "x=y", false,
                     false, "a", "b"},
        AcceptedCase{{"encrypt", "-kk.key", "a", "b"}, Mode::Encrypt, "k.key", false, false,
                     "a", "b"},
        // Bundled flags, -k last in the bundle taking the next word.
        AcceptedCase{{"encrypt", "-fqk", "key", "a", "b"}, Mode::Encrypt, "key", true, true, "a",
                     "b"},
        // Options after and between the operands.
        AcceptedCase{{"encrypt", "a", "-f", "b", "-k", "key"}, Mode::Encrypt, "key", true, false,
                     "a", "b"},
        // "-" is an operand, the key file may be named "-f" by its option.
        AcceptedCase{{"encrypt", "-k", "-f", "-", "-"}, Mode::Encrypt, "-f", false, false, "-",
                     "-"},
        // After "--" everything is an operand.
        AcceptedCase{{"decrypt", "--", "-f", "--quiet"}, Mode::Decrypt, nullptr, false, false,
                     "-f", "--quiet"},
        AcceptedCase{{"encrypt", "-f", "-f", "a", "b"}, Mode::Encrypt, nullptr, true, false, "a",
                     "b"},
        AcceptedCase{{"keygen", "new.key"}, Mode::Keygen, nullptr, false, false, "", "new.key"},
        AcceptedCase{{"keygen", "--", "-odd.key"}, Mode::Keygen, nullptr, false, false, "",
                     "-odd.key"},
        // As getopt_long reads them: options before the command word, unique
        // prefixes of long options, with their values attached or not.
        AcceptedCase{{"-f", "encrypt", "a", "b"}, Mode::Encrypt, nullptr, true, false, "a", "b"},
        AcceptedCase{{"encrypt", "--fo", "--qu", "--key=k", "a", "b"}, Mode::Encrypt, "k", true,
                     true, "a", "b"},
        AcceptedCase{{"decrypt", "--ke", "k2", "a", "b"}, Mode::Decrypt, "k2", false, false, "a",
                     "b"},
        AcceptedCase{{"help"}, Mode::Help, nullptr, false, false, "", ""},
        AcceptedCase{{"help", "rekey"}, Mode::Help, nullptr, false, false, "", ""}));
// clang-format on

struct RejectedCase {
  // The words after the program's name; an empty list stands for a bare "quorvel", which must be
  // refused with "no command".
  std::vector<const char*> args;
  const char* error_part;  // a piece of the one-line error
};

void PrintTo(const RejectedCase& c, std::ostream* out) { *out << Joined(c.args); }

// A suite of its own, as its rows carry a piece of the message where the accepted ones carry field
// values.
class RejectedCommandLine : public testing::TestWithParam<RejectedCase> {};

// A piece of the message is enough to tell near cases apart: "encrypt a" and "encrypt a b c"
// differ in the count, "(1 given)" against "(3 given)". Abbreviations show the same care: the
// accepted table has "--fo" standing for --force, while "--r" is refused here because both
// --recursive and --rm begin with it.
TEST_P(RejectedCommandLine, SaysWhatIsWrong) {
  const RejectedCase& c = GetParam();
  const ParseResult result = Parse(c.args);
  // Stops here if the line was accepted, as there is then no message worth searching.
  ASSERT_FALSE(result.ok);
  EXPECT_NE(result.error.find(c.error_part), std::string::npos) << result.error;
  // No line break is allowed at any place in the message, its end included.
  EXPECT_EQ(result.error.find('\n'), std::string::npos) << result.error;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, RejectedCommandLine,
    testing::Values(
        RejectedCase{{}, "no command"},
        RejectedCase{{"scramble", "a", "b"}, "unknown command 'scramble'"},
        RejectedCase{{"-"}, "unknown command '-'"},
        RejectedCase{{"-z", "encrypt", "a", "b"}, "unknown option '-z'"},
        RejectedCase{{"encrpyt", "a", "b"}, "unknown command 'encrpyt'; did you mean 'encrypt'?"},
        RejectedCase{{"decrypt", "--forse", "a", "b"}, "did you mean '--force'?"},
        RejectedCase{{"help", "encrytp"}, "unknown command 'encrytp'; did you mean 'encrypt'?"},
        RejectedCase{{"encrypt", "--r", "-S.e", "a"}, "'--r' is ambiguous (--recursive, --rm)"},
        RejectedCase{{"encrypt", "-r", "a", "b"}, "'-r' needs -S SUFFIX"},
        RejectedCase{{"encrypt", "-o", "out", "a", "b"}, "'-o' needs -S SUFFIX"},
        RejectedCase{{"encrypt", "--files-from=list", "a", "b"}, "needs -S SUFFIX"},
        RejectedCase{{"encrypt", "-0", "-S.e", "a"}, "'-0' is for the names of --files-from"},
        RejectedCase{{"encrypt", "--new-key", "n", "a", "b"}, "'--new-key' is for rekey only"},
        RejectedCase{{"rekey", "-k", "old", "a"}, "rekey needs --new-key FILE"},
        RejectedCase{{"rekey", "--new-key", "n", "-r", "d"}, "rekey -r needs -S SUFFIX"},
        RejectedCase{{"check", "-f", "a"}, "check writes nothing: it takes no -f"},
        RejectedCase{{"check", "--new-key", "n", "a"}, "'--new-key' is for rekey only"},
        RejectedCase{{"check", "-T", "2", "a"}, "check writes nothing: it takes no -T"},
        RejectedCase{{"check"}, "check takes one FILE or more"},
        RejectedCase{{"encrypt", "--no-key-check", "a", "b"},
                     "'--no-key-check' is for decrypt only"},
        RejectedCase{{"rekey", "--new-key", "n", "--rm", "a"}, "takes no --rm"},
        RejectedCase{{"rekey", "--new-key", "n"}, "rekey takes one FILE or more"},
        RejectedCase{{"help", "-f"}, "help takes no options"},
        RejectedCase{{"encrypt", "-S.e", "-o", "", "a"}, "the output folder name is empty"},
        RejectedCase{{"--version", "--help"}, "not both"},
        RejectedCase{{"encrypt", "-V", "a", "b", "-h"}, "not both"},
        RejectedCase{{"encrypt", "--lenient", "a", "b"}, "'--lenient' is for decrypt only"},
        RejectedCase{{"keygen", "--lenient", "a"}, "keygen takes no options"},
        RejectedCase{{"decrypt", "--lenient=yes", "a", "b"}, "takes no value"},
        RejectedCase{{"encrypt", "a"}, "(1 given)"},
        RejectedCase{{"decrypt"}, "(0 given)"},
        RejectedCase{{"encrypt", "a", "b", "c"}, "(3 given)"},
        RejectedCase{{"encrypt", "-x", "a", "b"}, "unknown option '-x'"},
        RejectedCase{{"encrypt", "-fx", "a", "b"}, "unknown option '-x'"},
        RejectedCase{{"encrypt", "--forse", "a", "b"}, "unknown option '--forse'"},
        RejectedCase{{"encrypt", "--force=yes", "a", "b"}, "takes no value"},
        RejectedCase{{"encrypt", "a", "b", "-k"}, "option '-k' needs FILE"},
        RejectedCase{{"encrypt", "a", "b", "--key-file"}, "option '--key-file' needs FILE"},
        RejectedCase{{"encrypt", "--key-file=", "a", "b"}, "empty"},
        RejectedCase{{"encrypt", "-k", "one", "--key-file", "two", "a", "b"}, "given twice"},
        RejectedCase{{"keygen"}, "keygen takes one FILE"},
        RejectedCase{{"encrypt", "a", ""}, "the DESTINATION name is empty"},
        RejectedCase{{"decrypt", "-f", "--", "a", ""}, "the DESTINATION name is empty"},
        RejectedCase{{"keygen", ""}, "the FILE name is empty"},
        RejectedCase{{"keygen", "a", "b"}, "keygen takes one FILE"},
        RejectedCase{{"keygen", "-f", "a"}, "keygen takes no options"},
        RejectedCase{{"keygen", "-k", "x", "a"}, "keygen takes no options"},
        RejectedCase{{"keygen", "-"}, "not standard output"},
        RejectedCase{{"encrypt", "-T", "many", "a", "b"}, "must be 0 to 1024 ('many' given)"},
        RejectedCase{{"encrypt", "--threads=1025", "a", "b"}, "('1025' given)"},
        RejectedCase{{"encrypt", "-T-1", "a", "b"}, "('-1' given)"},
        RejectedCase{{"encrypt", "--threads=", "a", "b"}, "('' given)"},
        RejectedCase{{"encrypt", "a", "b", "-T"}, "option '-T' needs N"},
        RejectedCase{{"encrypt", "a", "--suffix"}, "option '--suffix' needs SUFFIX"},
        RejectedCase{{"encrypt", "-S", "", "a"}, "the suffix is empty"},
        RejectedCase{{"encrypt", "-S", "x/y", "a"}, "may not contain '/'"},
        RejectedCase{{"encrypt", "-S.a", "--suffix=.b", "a"}, "the suffix is given twice"},
        RejectedCase{{"decrypt", "-S", ".enc"}, "takes one FILE or more"},
        RejectedCase{{"encrypt", "-S", ".enc", "a", "-"}, "'-' is not"},
        RejectedCase{{"encrypt", "-S", ".enc", "a", ""}, "a FILE name is empty"},
        RejectedCase{{"keygen", "-T", "2", "a"}, "keygen takes no options"},
        RejectedCase{{"rekey", "--new-key", "n", "-o", "out", "a"}, "takes no -o"},
        RejectedCase{{"rekey", "--new-key", "n", "-f", "a"}, "takes no -f"},
        RejectedCase{{"rekey", "--new-key", "n", "--lenient", "a"}, "is for decrypt only"}));
// clang-format on

// The messages whole, where the first thing wrong is the one named.
TEST(CommandLine, NamesTheFirstThingWrong) {
  // These rows fix the order in which faults are reported. "x.enc --forse" starts with a word that
  // is no command, yet the option is named, and "-T many x" reports the number before the command
  // word. Reordering the parser's checks would change these messages even though the lines would
  // still be refused.
  const struct {
    std::vector<const char*> args;
    // Compared as a whole string, with no newline at its end. In the row with control bytes, the
    // value is x, the escape byte, "]0;PWNED" and the bell byte. Plain stretches come out in
    // single quotes and control bytes as $'\033' and $'\a', in the shell's own notation. The C++
    // escape \x1b ends at the bracket because that is not a hex digit; a letter from a to f there
    // would be read as part of it.
    const char* error;
  } cases[] = {
      // A wrong option before a word that is no command: the option.
      {{"-d", "x.enc"}, "unknown option '-d'"},
      {{"--bogus", "x"}, "unknown option '--bogus'"},
      {{"x.enc", "--forse"}, "unknown option '--forse'; did you mean '--force'?"},
      {{"-T", "many", "x"}, "the number of threads must be 0 to 1024 ('many' given)"},
      // A word that is no command and near none: the command words.
      {{"x.enc"}, "unknown command 'x.enc' (encrypt, decrypt, rekey, check, keygen or help)"},
      {{"help", "x.enc"},
       "unknown command 'x.enc' (encrypt, decrypt, rekey, check, keygen or help)"},
      {{"decrpyt", "a", "b"}, "unknown command 'decrpyt'; did you mean 'decrypt'?"},
      // A value echoed is quoted: no byte of it reaches the terminal raw.
      {{"encrypt", "-T", "x\x1b]0;PWNED\a", "a", "b"},
       "the number of threads must be 0 to 1024 ('x'$'\\033'']0;PWNED'$'\\a' given)"},
      {{"encrypt", "--threads=", "a", "b"}, "the number of threads must be 0 to 1024 ('' given)"},
      // Options a command does not take.
      {{"encrypt", "--lenient", "a", "b"}, "option '--lenient' is for decrypt only"},
      {{"decrypt", "--new-key", "n", "a", "b"}, "option '--new-key' is for rekey only"},
      {{"rekey", "--new-key", "n", "-o", "out", "a"},
       "rekey replaces each FILE in place: it takes no -o"},
      {{"rekey", "--new-key", "n", "--rm", "a"},
       "rekey replaces each FILE in place: it takes no --rm"},
      {{"keygen", "--lenient", "a"}, "keygen takes no options"},
      {{"help", "-q", "rekey"}, "help takes no options"},
  };
  for (const auto& c : cases) {
    // The rows share the same assertions, so the trace is what tells which command line failed.
    SCOPED_TRACE(Joined(c.args));
    const ParseResult result = Parse(c.args);
    // A failed ASSERT leaves the test function, so rows after one that is wrongly accepted are not
    // run; a wrong message fails EXPECT_EQ alone and the loop goes on.
    ASSERT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
  }
}

// "quorvel help COMMAND" and "quorvel COMMAND --help" ask for one
// command's help; --help elsewhere for all of it.
TEST(CommandLine, HelpTopicIsTheCommandNamed) {
  // The topic comes from the command word wherever it stands, so "-h decrypt a b" gives Decrypt
  // although the option is first. Help also wins over a word that is no command: "scramble --help"
  // is accepted and gives the general topic, where "scramble a b" is an error.
  const struct {
    std::vector<const char*> args;
    // Mode::Help as a topic means that no single command was named, so the whole help is wanted.
    Mode topic;
  } cases[] = {
      {{"--help"}, Mode::Help},
      {{"help"}, Mode::Help},
      {{"help", "help"}, Mode::Help},
      {{"help", "rekey"}, Mode::Rekey},
      {{"encrypt", "--help"}, Mode::Encrypt},
      {{"decrypt", "a", "b", "-h"}, Mode::Decrypt},
      {{"-h", "decrypt", "a", "b"}, Mode::Decrypt},
      {{"rekey", "-S.e", "--help"}, Mode::Rekey},
      {{"keygen", "-h"}, Mode::Keygen},
      {{"help", "check"}, Mode::Check},
      {{"help", "keygen", "--help"}, Mode::Keygen},
      {{"scramble", "--help"}, Mode::Help},
      {{"-k", "encrypt", "--help"}, Mode::Help},  // "encrypt" is the key file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const ParseResult result = Parse(c.args);
    ASSERT_TRUE(result.ok) << result.error;
    // The named command goes into help_topic while the mode stays Help; with mode Rekey, "rekey
    // -S.e --help" would ask for a rekey instead of its help.
    EXPECT_EQ(result.command.mode, Mode::Help);
    EXPECT_EQ(result.command.help_topic, c.topic);
  }
}

// -T and -S in each of their spellings, and what they leave to SOURCE and
// DESTINATION or to the FILEs.
TEST(CommandLine, ThreadsAndSuffixInEverySpelling) {
  // In "-fqT 3" the flags f and q take no value and T takes the next word, giving 3. In
  // "--suffix=-old -- -x-old" the equals sign lets the value begin with a dash, and the "--" does
  // the same for the FILE.
  const struct {
    std::vector<const char*> args;
    // Zero is expected both without -T and for an explicit 0, so this field does not tell the two
    // apart. The row with 1024 is the top of the range; 1025 is among the rejected lines.
    unsigned threads;
    const char* suffix;  // nullptr: no -S
    // Filled in the form with a suffix, where operands are a list of FILEs. It stays empty in the
    // two-operand form, whose names go to source and destination.
    std::vector<std::string> files;
  } cases[] = {
      {{"encrypt", "a", "b"}, 0, nullptr, {}},
      {{"encrypt", "-T", "4", "a", "b"}, 4, nullptr, {}},
      {{"encrypt", "-T8", "a", "b"}, 8, nullptr, {}},
      {{"encrypt", "-fqT", "3", "a", "b"}, 3, nullptr, {}},
      {{"encrypt", "a", "b", "--threads", "0"}, 0, nullptr, {}},
      {{"encrypt", "--threads=1024", "a", "b"}, 1024, nullptr, {}},
      {{"encrypt", "-S", ".enc", "a"}, 0, ".enc", {"a"}},
      {{"encrypt", "x", "-S.q", "y", "z"}, 0, ".q", {"x", "y", "z"}},
      {{"decrypt", "--suffix", ".enc", "-T2", "a.enc", "b.enc"}, 2, ".enc", {"a.enc", "b.enc"}},
      {{"decrypt", "--suffix=-old", "--", "-x-old"}, 0, "-old", {"-x-old"}},
      // The value of -S or -T is never taken for help or version.
      {{"encrypt", "-S", "-h", "a"}, 0, "-h", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const ParseResult result = Parse(c.args);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.command.threads, c.threads);
    EXPECT_EQ(result.command.suffix,
              c.suffix ? std::optional<std::string>(c.suffix) : std::nullopt);
    EXPECT_EQ(result.command.files, c.files);
    // The rows without a suffix name their operands a and b, which lets them be checked against
    // fixed strings; a new row without a suffix must use the same two names.
    if (c.suffix == nullptr) {
      EXPECT_EQ(result.command.source, "a");
      EXPECT_EQ(result.command.destination, "b");
    }
  }
}

// The options of the batch forms, and what they leave to the FILEs.
TEST(CommandLine, BatchOptions) {
  // "-rvS" bundles two flags with an option that takes the next word, ".enc". "list" is the value
  // of --files-from, and "-0" after it is read as an option again, which leaves "tree" and "x" as
  // the FILEs.
  const ParseResult encrypt = Parse({"encrypt", "-rvS", ".enc", "--output-dir=out", "--rm",
                                     "--files-from", "list", "-0", "tree", "x"});
  ASSERT_TRUE(encrypt.ok) << encrypt.error;
  const CommandLine& e = encrypt.command;
  // The four flags are checked in one expression, so a failure says that one of them is missing
  // but not which.
  EXPECT_TRUE(e.recursive && e.verbose && e.remove_originals && e.null_separated);
  EXPECT_EQ(e.suffix, ".enc");
  EXPECT_EQ(e.output_dir, "out");
  EXPECT_EQ(e.files_from, "list");
  EXPECT_EQ(e.files, (std::vector<std::string>{"tree", "x"}));

  // "--new" is accepted as a short form of --new-key. The words "a" and "b" must both land in
  // files, not in source and destination, because rekey replaces each FILE in place.
  const ParseResult rekey =
      Parse({"rekey", "-k", "old", "--new", "new", "-r", "-S", ".enc", "a", "b"});
  ASSERT_TRUE(rekey.ok) << rekey.error;
  EXPECT_EQ(rekey.command.mode, Mode::Rekey);
  EXPECT_EQ(rekey.command.key_file, "old");
  EXPECT_EQ(rekey.command.new_key_file, "new");
  EXPECT_TRUE(rekey.command.recursive);
  EXPECT_EQ(rekey.command.suffix, ".enc");
  EXPECT_EQ(rekey.command.files, (std::vector<std::string>{"a", "b"}));

  // "-qv" asks for quiet and verbose together, and both must be kept: the parser does not let one
  // cancel the other. The suffix is attached to its option here, while the rekey line above gives
  // it as a separate word.
  const ParseResult check =
      Parse({"check", "-qv", "-k", "k", "-r", "-S.enc", "-0", "--files-from", "list", "tree"});
  ASSERT_TRUE(check.ok) << check.error;
  EXPECT_EQ(check.command.mode, Mode::Check);
  EXPECT_TRUE(check.command.quiet && check.command.verbose && check.command.recursive &&
              check.command.null_separated);
  EXPECT_EQ(check.command.key_file, "k");
  EXPECT_EQ(check.command.suffix, ".enc");
  EXPECT_EQ(check.command.files_from, "list");
  EXPECT_EQ(check.command.files, (std::vector<std::string>{"tree"}));
  // Tried with decrypt because that is the command that takes the option; the rejected table has
  // encrypt refusing it.
  EXPECT_TRUE(Parse({"decrypt", "--no-key-check", "a", "b"}).command.no_key_check);

  // A list alone is enough FILEs; "help COMMAND" keeps its topic.
  EXPECT_TRUE(Parse({"decrypt", "-S.enc", "--files-from=-"}).ok);
  EXPECT_EQ(Parse({"help", "keygen"}).command.help_topic, Mode::Keygen);
}

// Options after the operands are options whatever the environment asks of
// getopt_long.
TEST(CommandLine, OptionsAfterOperandsEvenWithPosixlyCorrect) {
  // With this variable set, getopt_long by default stops at the first operand. "-f" after "a"
  // would then count as an operand, making three instead of two and a flag, and the line would be
  // refused.
  setenv("POSIXLY_CORRECT", "1", 1);
  const ParseResult result = Parse({"encrypt", "a", "-f", "b"});
  const ParseResult ended = Parse({"encrypt", "a", "b", "--", "-q"});
  // Cleared before the first ASSERT: a failing one returns from the test at once and would leave
  // the variable set for the tests that run later in this process.
  unsetenv("POSIXLY_CORRECT");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(result.command.force);
  EXPECT_EQ(result.command.source, "a");
  EXPECT_EQ(result.command.destination, "b");
  ASSERT_FALSE(ended.ok);  // "-q" after "--" is a third operand
  EXPECT_NE(ended.error.find("(3 given)"), std::string::npos) << ended.error;
}

// The option's position must not matter. It is tried straight after the command word, after both
// operands and between them behind a bundle of flags, and the operands must come out as a and b in
// all three.
TEST(CommandLine, LenientIsOffUnlessAskedFor) {
  const ParseResult plain = Parse({"decrypt", "-k", "key", "a", "b"});
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_FALSE(plain.command.lenient);
  // The element type is written out because a loop over a braced list of plain braced lists would
  // have no type to deduce.
  for (std::vector<const char*> args :
       {std::vector<const char*>{"decrypt", "--lenient", "a", "b"},
        std::vector<const char*>{"decrypt", "a", "b", "--lenient"},
        std::vector<const char*>{"decrypt", "-fq", "a", "--lenient", "b"}}) {
    SCOPED_TRACE(Joined(args));
    const ParseResult result = Parse(args);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(result.command.lenient);
    EXPECT_EQ(result.command.source, "a");
    EXPECT_EQ(result.command.destination, "b");
  }
}

// The option's line in a help text: "  -k, --key-file FILE" and the like.
bool Lists(const std::string& help, const std::string& option) {
  // Looks for the option as an entry of the list: after two spaces or a comma and a space, and
  // before a space or a line end. "--key-file" is found in "  -k, --key-file FILE" through the
  // comma, but "-k" is not, since a comma follows it; callers therefore ask for the long names.
  return help.find("  " + option + " ") != std::string::npos ||
         help.find("  " + option + "\n") != std::string::npos ||
         help.find(", " + option + " ") != std::string::npos ||
         help.find(", " + option + "\n") != std::string::npos;
}

// Each command's help: its usage alone, and the options it takes, no other.
TEST(CommandLineTexts, HelpOfACommandShowsItsUsageAndOnlyItsOptions) {
  // These tables are kept by hand. When a command gains or loses an option, its row has to change
  // along with the help text.
  const struct {
    Mode topic;
    const char* word;
    // Must be present as entries of the option list, as Lists understands them; keygen has none to
    // show.
    std::vector<const char*> shown;
    // Must not occur in the text at all, not even within a sentence, which is stricter than the
    // search for the shown ones. Keygen also has "Options:" here, so its help may not have that
    // heading.
    std::vector<const char*> not_shown;
  } cases[] = {
      {Mode::Encrypt,
       "encrypt",
       {"--key-file", "--force", "--quiet", "--verbose", "--threads", "--suffix", "--recursive",
        "--output-dir", "--rm", "--files-from", "--null", "--help", "--version"},
       {"--new-key", "--lenient"}},
      {Mode::Decrypt,
       "decrypt",
       {"--key-file", "--force", "--quiet", "--verbose", "--lenient", "--threads", "--suffix",
        "--recursive", "--output-dir", "--rm", "--files-from", "--null", "--help", "--version"},
       {"--new-key"}},
      {Mode::Rekey,
       "rekey",
       {"--key-file", "--new-key", "--quiet", "--verbose", "--threads", "--suffix", "--recursive",
        "--files-from", "--null", "--help", "--version"},
       {"--force", "--lenient", "--no-key-check", "--output-dir", "--rm"}},
      {Mode::Check,
       "check",
       {"--key-file", "--quiet", "--verbose", "--suffix", "--recursive", "--files-from", "--null",
        "--help", "--version"},
       {"--force", "--new-key", "--threads", "--lenient", "--output-dir", "--rm"}},
      {Mode::Keygen, "keygen", {}, {"--key-file", "--force", "--help", "Options:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string help = HelpText(15, c.topic);
    for (const char* option : c.shown) EXPECT_TRUE(Lists(help, option)) << option << "\n" << help;
    for (const char* option : c.not_shown) {
      EXPECT_EQ(help.find(option), std::string::npos) << option << "\n" << help;
    }
    // Every usage line (the lines before the first blank one) is of this
    // command.
    const std::string usage = help.substr(0, help.find("\n\n") + 1);
    // Searching backwards from position 0 can match at the very start alone, so this asks that the
    // help begin with "Usage: ". It also catches a help without a blank line: find then gives
    // npos, adding 1 wraps to 0, and usage is empty.
    EXPECT_EQ(usage.rfind("Usage: ", 0), 0u) << help;
    // Steps from newline to newline. The + 1 above keeps the newline that ends the last usage
    // line; without it that line would not be found and would go unchecked.
    for (std::size_t start = 0, end; (end = usage.find('\n', start)) != std::string::npos;
         start = end + 1) {
      // Skips 7 characters, the length of "Usage: "; on later lines those columns are not looked
      // at, but the command must start right after them. The length compared is 8 for "quorvel ",
      // the word, and 1 for the space after it: for "rekey" that is 14. The closing space keeps a
      // longer word with the same beginning from passing.
      EXPECT_EQ(
          usage.compare(start + 7, 9 + std::strlen(c.word), std::string("quorvel ") + c.word + " "),
          0)
          << usage.substr(start, end - start);
    }
  }
  // The batch form, for each command of it and in the whole usage, shows
  // every option of its own.
  EXPECT_NE(HelpText(15, Mode::Encrypt).find("-S SUFFIX [-r] [-o DIR] [--rm] FILE..."),
            std::string::npos);
  // The general usage folds encrypt and decrypt into one line, so the command part differs from
  // the check above while the batch options must read the same.
  EXPECT_NE(std::string(UsageText())
                .find("encrypt|decrypt [OPTIONS] -S SUFFIX [-r] [-o DIR] [--rm] FILE..."),
            std::string::npos);
}

// The whole help lists every option, the help of each command more.
TEST(CommandLineTexts, WholeHelpListsEveryOption) {
  // An option new to the parser is not picked up here by itself: it has to be added to this list
  // as well as to the rows of the commands above.
  const std::string all = HelpText(15);
  for (const char* option : {"--key-file", "--new-key", "--force", "--quiet", "--verbose",
                             "--lenient", "--threads", "--suffix", "--recursive", "--output-dir",
                             "--rm", "--files-from", "--null", "--help", "--version"}) {
    EXPECT_TRUE(Lists(all, option)) << option;
  }
}

TEST(CommandLineTexts, VersionIsTheProjectVersion) {
  // EXPECT_STREQ compares the characters, where EXPECT_EQ on two C strings would compare
  // addresses. The closing newline is part of the text, and a new version number means editing
  // this string.
  EXPECT_STREQ(VersionText(), "quorvel 1.0.0.1\n");
}

TEST(CommandLineTexts, HelpNamesEveryModeAndOption) {
  // The argument 15 goes with the strings below that speak of "-T 15" and "15 files at a time";
  // calling with another number would need other strings. One of them spans a line break, so
  // rewrapping that paragraph of the help fails the test even if its words stay the same.
  const std::string help = HelpText(15);
  for (const char* word : {"encrypt",
                           "decrypt",
                           "keygen",
                           "rekey",
                           "--new-key",
                           "--recursive",
                           "--output-dir",
                           "--rm",
                           "--files-from",
                           "--null",
                           "--verbose",
                           "at most 19.8 MiB for one\nfile (-T 15): 18.8 MiB of buffers",
                           "15 files at a time, about 75.0 MiB",
                           "--key-file",
                           "--force",
                           "--quiet",
                           "QUORVEL_KEY_FILE",
                           "--version",
                           "-V",
                           "-h",
                           "--lenient",
                           "8k + 1",
                           "check",
                           "--no-key-check",
                           "decrypt refuses a FILE the key does not fit",
                           "see quorvel(1), SECURITY"}) {
    // A plain search, not Lists, since the words include commands, an environment variable and
    // pieces of sentences besides options.
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
  // Every line fits a terminal of 80 columns.
  std::size_t start = 0;
  // The condition sets end before the body uses it. The loop stops when no newline is left, so
  // text after the last newline would not be measured.
  for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    // The difference is the line's length in bytes without its newline, so a line of 79 passes and
    // one of 80 fails.
    EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
  }
}

}  // namespace
}  // namespace quorvel::cli
