// The command and terminals: no cipher text written to one, and the progress
// line it shows there.
#include "cli/quorvel_command_test.h"

namespace quorvel::test {
namespace {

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
  const Child child = Start({kProgram, "encrypt", "-k", key_, dir_ / "plain", "-"}, options);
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
    SCOPED_TRACE(std::to_string(c.columns) + " columns, signal " + std::to_string(c.signal_number));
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

}  // namespace
}  // namespace quorvel::test
