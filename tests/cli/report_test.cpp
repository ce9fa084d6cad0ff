// How the command's messages show names.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "report.h"
#include "cli/cli_test_support.h"

namespace quorvel::cli {
namespace {

struct QuotingCase {
  std::string name;
  std::string shown;
};

// What ls --quoting-style=shell-escape-always shows, and ours for the names
// where ls takes a longer way to the same bytes.
const QuotingCase kQuotingCases[] = {
    {"x", "'x'"},
    {"", "''"},
    {"a b", "'a b'"},
    {"/tmp/dir/file.enc", "'/tmp/dir/file.enc'"},
    {"-n", "'-n'"},
    {"~home", "'~home'"},
    {"d$x", "'d$x'"},
    {"a\\b", "'a\\b'"},
    {"a\"b", "'a\"b'"},
    {"caf\xc3\xa9", "'caf\xc3\xa9'"},  // valid UTF-8 stays as it is
    {"\xe2\x82\xac 5", "'\xe2\x82\xac 5'"},
    {"it's", "\"it's\""},
    {"''", "\"''\""},
    {"it's $x", "'it'\\''s $x'"},
    {"it's!", "'it'\\''s!'"},
    {"it's\\", "'it'\\''s\\'"},
    {"no\nsuch", "'no'$'\\n''such'"},
    {"t\tab", "'t'$'\\t''ab'"},
    {"\r", "''$'\\r'"},
    {"\a\b\f\v", "''$'\\a\\b\\f\\v'"},
    {"\x01\x7f", "''$'\\001\\177'"},
    {"e\x1b[1m", "'e'$'\\033''[1m'"},
    {"\x1b]0;title\x07", "''$'\\033'']0;title'$'\\a'"},
    {"bad\xff\xfe", "'bad'$'\\377\\376'"},              // not UTF-8
    {"c1\xc2\x85", "'c1'$'\\302\\205'"},                // a C1 control
    {"\xe2\x80\xa8", "''$'\\342\\200\\250'"},           // the line separator
    {"\xc0\xaf", "''$'\\300\\257'"},                    // an overlong form
    {"\xed\xa0\x80", "''$'\\355\\240\\200'"},           // a surrogate
    {"\xf4\x90\x80\x80", "''$'\\364\\220\\200\\200'"},  // past U+10FFFF
    {"caf\xc3", "'caf'$'\\303'"},                       // cut short
    {"\x01'x", "''$'\\001'\\''x'"},
    {"'\x01", "''\\'''$'\\001'"},
    {"a\x01'", "'a'$'\\001'\\'''"},
    // ls opens these with one '' more; the shell reads the same bytes.
    {"it's\x01", "'it'\\''s'$'\\001'"},
    {"q'\n", "'q'\\'''$'\\n'"},
};

TEST(QuotedName, ShowsEveryNameAsOneLineAShellReadsBack) {
  for (const QuotingCase& c : kQuotingCases) {
    SCOPED_TRACE(c.shown);
    const std::string shown = QuotedName(c.name);
    EXPECT_EQ(shown, c.shown);
    for (char byte : shown) {
      const auto u = static_cast<unsigned char>(byte);
      EXPECT_FALSE(u < 0x20 || u == 0x7f) << "a control byte reaches the terminal";
    }
  }
}

// The shell gives back the bytes of the name from what is shown.
TEST(QuotedName, TheShellReadsBackTheSameBytes) {
  for (const QuotingCase& c : kQuotingCases) {
    SCOPED_TRACE(c.shown);
    const test::RunResult result =
        test::RunProgram({"/bin/bash", "-c", "printf %s " + QuotedName(c.name)});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.name);
  }
}

// The reference: ls itself, on files of those names (those it shows the
// same way; an empty name cannot be a file's).
TEST(QuotedName, MatchesLsForTheNamesOfFiles) {
  test::ScratchDir dir;
  std::size_t compared = 0;
  for (const QuotingCase& c : kQuotingCases) {
    if (c.name.empty() || c.name.find('/') != std::string::npos) continue;
    if (c.name == "it's\x01" || c.name == "q'\n") continue;  // ls's longer form
    SCOPED_TRACE(c.shown);
    const std::string path = dir / c.name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    test::RunOptions options;
    options.set_env = {"LC_ALL=C.UTF-8"};
    options.directory = dir.path();
    const test::RunResult ls = test::RunProgram(
        {"/bin/ls", "--quoting-style=shell-escape-always", "-d", "--", c.name}, options);
    ASSERT_EQ(ls.exit_code, 0) << ls.err;
    EXPECT_EQ(ls.out, c.shown + "\n");
    std::remove(path.c_str());
    ++compared;
  }
  EXPECT_GT(compared, 20u);
}

}  // namespace
}  // namespace quorvel::cli
