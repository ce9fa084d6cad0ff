#include "progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "support/terminal.h"

namespace quorvel::cli {
namespace {

using std::chrono::milliseconds;

// Below 1024 the count is exact and has no decimal. Above, it is rounded to the nearest tenth:
// 12'900'000 / 1'048'576 = 12.302, shown as 12.3. The largest 64-bit count rounds to 16.0 EiB, so
// no larger unit is needed.
TEST(FormatBytes, ChoosesTheUnitAndRounds) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1024 * 1024 - 1, "1.0 MiB"},  // would be "1024.0 KiB"
      {12'900'000, "12.3 MiB"},
      {3ull << 30, "3.0 GiB"},
      {~0ull, "16.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

// Rounded up, for a bound: the text never says less than the bytes.
TEST(FormatBytes, RoundedUpNeverSaysLess) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1025, "1.1 KiB"},
      {12'600'000, "12.1 MiB"},      // 12.016 MiB; to the nearest "12.0 MiB"
      {1024 * 1024 - 1, "1.0 MiB"},  // would be "1024.0 KiB"
      {3ull << 30, "3.0 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.bytes, Rounding::kUp), c.text) << c.bytes;
}

TEST(FormatDuration, RoundsUpToWholeSeconds) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "0:00"},    {-3, "0:00"},      {0.2, "0:01"},      {59.5, "1:00"},
      {754, "12:34"}, {3723, "1:02:03"}, {1e12, "99:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
}

// The full line, where the width holds it: no rate and no time left before
// any time has passed or any byte is done, and a count past the total (a
// growing source) at 100% with no time left.
TEST(FitProgress, FullLineWithoutARateAndPastTheTotal) {
  const struct {
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    double seconds;
    const char* line;
  } cases[] = {
      {0, 1000, 0.0, "quorvel:   0%  0 B of 1000 B  --/s  -- left"},
      {0, 1000, 3.0, "quorvel:   0%  0 B of 1000 B  --/s  -- left"},
      {10, std::nullopt, 0.0, "quorvel: 10 B  --/s"},
      {1500, 1000, 1.0, "quorvel: 100%  1000 B of 1000 B  1.5 KiB/s  0:00 left"},
      {0, 0, 1.0, "quorvel: 100%  0 B of 0 B  --/s  0:00 left"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitProgress(c.done, c.total, c.seconds, 200), c.line)
        << c.done << " in " << c.seconds;
  }
}

// Most widths come in pairs around an edge. The full form has 58 characters, so it needs 59
// columns; at 58 the program's name goes first, then the amounts, the rate and the time left. When
// not even the bare percentage fits, its text is cut, as "25" at 3 columns.
TEST(FitProgress, TakesTheLongestFormThatLeavesTheLastColumnFree) {
  const std::optional<std::uint64_t> unknown;
  const struct {
    std::optional<std::uint64_t> total;
    std::size_t columns;
    const char* line;
  } cases[] = {
      // 25 MiB of 100 MiB in 5 s.
      {100u << 20, 200, "quorvel:  25%  25.0 MiB of 100.0 MiB  5.0 MiB/s  0:15 left"},
      {100u << 20, 59, "quorvel:  25%  25.0 MiB of 100.0 MiB  5.0 MiB/s  0:15 left"},
      {100u << 20, 58, " 25%  25.0 MiB of 100.0 MiB  5.0 MiB/s  0:15 left"},
      {100u << 20, 50, " 25%  25.0 MiB of 100.0 MiB  5.0 MiB/s  0:15 left"},
      {100u << 20, 49, " 25%  5.0 MiB/s  0:15 left"},
      {100u << 20, 40, " 25%  5.0 MiB/s  0:15 left"},
      {100u << 20, 27, " 25%  5.0 MiB/s  0:15 left"},
      {100u << 20, 26, " 25%  0:15 left"},
      {100u << 20, 16, " 25%  0:15 left"},
      {100u << 20, 15, "25%"},
      {100u << 20, 4, "25%"},
      {100u << 20, 3, "25"},
      {100u << 20, 2, "2"},
      {100u << 20, 1, ""},
      {100u << 20, 0, ""},
      // 25 MiB of a pipe in 5 s.
      {unknown, 80, "quorvel: 25.0 MiB  5.0 MiB/s"},
      {unknown, 29, "quorvel: 25.0 MiB  5.0 MiB/s"},
      {unknown, 28, "25.0 MiB  5.0 MiB/s"},
      {unknown, 20, "25.0 MiB  5.0 MiB/s"},
      {unknown, 19, "25.0 MiB"},
      {unknown, 9, "25.0 MiB"},
      {unknown, 8, "25.0 Mi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + (c.total ? " columns, known total" : " columns"));
    EXPECT_EQ(FitProgress(25u << 20, c.total, 5.0, c.columns), c.line);
  }
}

TEST(FitProgress, NeverFillsTheWidthAndGrowsWithIt) {
  // Together with the counts below, these cover no total, an empty one, a count past the total and
  // the largest total.
  const std::optional<std::uint64_t> totals[] = {std::nullopt, 0, 1000, ~0ull};
  for (const auto total : totals) {
    for (const std::uint64_t done : {0ull, 999ull, 5ull << 40}) {
      std::size_t previous = 0;
      for (std::size_t columns = 0; columns <= 120; ++columns) {
        SCOPED_TRACE(std::to_string(done) + " done, " + std::to_string(columns) + " columns");
        const std::string line = FitProgress(done, total, 3.0, columns);
        // The test for zero columns matters: the width is unsigned, so 0 - 1 would wrap to a huge
        // bound and the check would pass for any line.
        EXPECT_LE(line.size(), columns > 0 ? columns - 1 : 0);
        EXPECT_GE(line.size(), previous);
        previous = line.size();
      }
    }
  }
}

// The order of dropping differs from the single-file line: here the time left goes before the
// rate, and the file count stays longest. A failure count belongs to the file count, so at 22
// columns "(1 failed)" is kept and the rate is dropped.
TEST(FitRunProgress, TakesTheLongestFormOfTheRunsLine) {
  RunCounts run;
  run.files_done = 3;
  run.files_total = 15;
  run.bytes_done = 25u << 20;
  run.bytes_total = 100u << 20;
  RunCounts failing = run;
  failing.files_failed = 1;
  RunCounts piped = run;
  piped.bytes_total.reset();
  // A list read as it goes (from standard input): no total at all.
  RunCounts listed = piped;
  // Zero files in total means the number is unknown, so the line says "3 files" and not "3/0
  // files".
  listed.files_total = 0;
  const struct {
    const RunCounts* counts;
    std::size_t columns;
    const char* line;
  } cases[] = {
      // 25 MiB of 100 MiB in 5 s.
      {&run, 200, "quorvel: 3/15 files  25.0 MiB of 100.0 MiB  5.0 MiB/s  0:15 left"},
      {&run, 65, "quorvel: 3/15 files  25.0 MiB of 100.0 MiB  5.0 MiB/s  0:15 left"},
      {&run, 64, "3/15 files  25.0 MiB of 100.0 MiB  5.0 MiB/s  0:15 left"},
      {&run, 56, "3/15 files  25.0 MiB of 100.0 MiB  5.0 MiB/s  0:15 left"},
      {&run, 55, "3/15 files  5.0 MiB/s  0:15 left"},
      {&run, 33, "3/15 files  5.0 MiB/s  0:15 left"},
      {&run, 32, "3/15 files  5.0 MiB/s"},
      {&run, 22, "3/15 files  5.0 MiB/s"},
      {&run, 21, "3/15 files"},
      {&run, 11, "3/15 files"},
      {&run, 10, "3/15"},
      {&run, 4, "3/1"},
      {&run, 1, ""},
      {&failing, 200,
       "quorvel: 3/15 files (1 failed)  25.0 MiB of 100.0 MiB  5.0 MiB/s  0:15 left"},
      {&failing, 22, "3/15 files (1 failed)"},
      {&piped, 80, "quorvel: 3/15 files  25.0 MiB  5.0 MiB/s"},
      {&piped, 31, "3/15 files  5.0 MiB/s"},
      {&listed, 80, "quorvel: 3 files  25.0 MiB  5.0 MiB/s"},
      {&listed, 8, "3 files"},
      {&listed, 4, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns");
    EXPECT_EQ(FitRunProgress(*c.counts, 5.0, c.columns), c.line);
  }
}

TEST(ProgressThrottle, WaitsForTheDelayThenLimitsTheRate) {
  const ProgressClock::time_point start{};
  ProgressThrottle throttle(start);
  EXPECT_FALSE(throttle.Due(start));
  EXPECT_FALSE(throttle.Due(start + kProgressDelay - milliseconds(1)));
  // A true answer counts as a draw and starts the next interval. The false answers after it do not
  // put that interval off, so the draw is due exactly one interval later.
  EXPECT_TRUE(throttle.Due(start + kProgressDelay));
  EXPECT_FALSE(throttle.Due(start + kProgressDelay + milliseconds(1)));
  EXPECT_FALSE(throttle.Due(start + kProgressDelay + kProgressInterval - milliseconds(1)));
  EXPECT_TRUE(throttle.Due(start + kProgressDelay + kProgressInterval));
  // A long pause allows one draw, not a burst of missed ones.
  const auto later = start + std::chrono::seconds(60);
  EXPECT_TRUE(throttle.Due(later));
  EXPECT_FALSE(throttle.Due(later + milliseconds(1)));
}

// A clock the test moves by hand.
ProgressClock::time_point fake_now{};
// The display takes its clock as a plain function, which cannot carry state of its own; that is
// why the time is a global.
ProgressClock::time_point FakeNow() { return fake_now; }

// The display writing into a memory stream.
class ProgressDisplayTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_now = ProgressClock::time_point{};
    stream_ = open_memstream(&buffer_, &size_);
    ASSERT_NE(stream_, nullptr);
  }
  // The stream must be closed before the buffer is freed, since closing can still write to it. The
  // memory from open_memstream belongs to the caller, so fclose does not free it.
  void TearDown() override {
    std::fclose(stream_);
    std::free(buffer_);
  }
  // The buffer and size of a memory stream are only up to date after a flush, and a later write
  // may move the buffer, so a copy is returned.
  std::string Written() {
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }

  std::FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
};

TEST_F(ProgressDisplayTest, ShortWorkShowsNothing) {
  {
    // The inner block destroys the display before the check, so anything its destructor wrote
    // would be seen too. The last update comes at 400 ms, before the first draw is due.
    ProgressDisplay display(stream_, 100, &FakeNow);
    for (int i = 0; i <= 100; ++i) {
      display.Update(i);
      fake_now += milliseconds(4);
    }
  }
  EXPECT_EQ(Written(), "");
}

TEST_F(ProgressDisplayTest, LongWorkDrawsAFewTimesASecondAndErasesTheLine) {
  std::size_t lines = 0;
  {
    ProgressDisplay display(stream_, 1000, &FakeNow);
    // 3 s of work, updated every millisecond.
    for (int ms = 0; ms < 3000; ++ms) {
      display.Update(static_cast<std::uint64_t>(ms) / 3);
      fake_now += milliseconds(1);
    }
    const std::string shown = Written();
    for (char c : shown) lines += c == '\r';
    EXPECT_NE(shown.find("quorvel:  83%"), std::string::npos) << shown;  // at 2.5 s
    display.Erase();
  }
  // (3 s - 0.5 s delay) / 0.25 s interval + the first draw.
  EXPECT_GE(lines, 10u);
  EXPECT_LE(lines, 11u);
  const std::string all = Written();
  ASSERT_GE(all.size(), 2u);
  // The last output is "\r", blanks over the whole line, "\r".
  const std::size_t erase = all.rfind('\r', all.size() - 2);
  ASSERT_NE(erase, std::string::npos);
  const std::string tail = all.substr(erase);
  std::string erasing(tail.size(), ' ');
  erasing.front() = '\r';
  erasing.back() = '\r';
  EXPECT_EQ(tail, erasing);
  const std::size_t previous = all.rfind('\r', erase - 1);
  EXPECT_EQ(tail.size() - 2, erase - previous - 1) << "the blanks cover the last line";
}

TEST_F(ProgressDisplayTest, ShorterLinePadsOverTheLongerOne) {
  ProgressDisplay display(stream_, std::nullopt, &FakeNow);
  fake_now += kProgressDelay;
  display.Update(5u << 30);  // "5.0 GiB  ..."
  // Includes the leading carriage return, as the second draw does, so equal sizes mean equal
  // widths.
  const std::size_t first = Written().size();
  fake_now += kProgressInterval;
  display.Update(5);  // a much shorter count
  const std::string all = Written();
  EXPECT_EQ(all.size() - first, first) << all;  // same width again
}

}  // namespace
}  // namespace quorvel::cli

namespace quorvel::cli {
namespace {

// The display on a pseudo-terminal of a given width.
class ProgressOnATerminal : public testing::Test {
 protected:
  void SetUp() override {
    fake_now = ProgressClock::time_point{};
    ASSERT_GE(pty_.slave, 0) << "no pseudo-terminal";
    terminal_ = fdopen(dup(pty_.slave), "w");
    ASSERT_NE(terminal_, nullptr);
  }
  void TearDown() override {
    if (terminal_ != nullptr) std::fclose(terminal_);
  }
  void SetColumns(unsigned short columns) { ASSERT_TRUE(pty_.SetColumns(columns)); }
  // What the terminal was sent since the last call.
  std::string Shown() { return pty_.Drain(100); }

  quorvel::test::Terminal pty_;
  std::FILE* terminal_ = nullptr;
};

// The widest stretch between two carriage returns.
std::size_t WidestDraw(const std::string& shown) {
  std::size_t widest = 0, start = 0;
  for (std::size_t end; (end = shown.find('\r', start)) != std::string::npos; start = end + 1) {
    widest = std::max(widest, end - start);
  }
  // The text after the last carriage return counts as well: it is the line still on the screen.
  return std::max(widest, shown.size() - start);
}

TEST_F(ProgressOnATerminal, FollowsTheWidthAndIsErasedFromASignalHandler) {
  EXPECT_EQ(TerminalColumns(terminal_), 80u) << "a pseudo-terminal starts without a size";
  SetColumns(40);
  EXPECT_EQ(TerminalColumns(terminal_), 40u);
  ProgressDisplay display(terminal_, 100u << 20, &FakeNow);
  fake_now += std::chrono::seconds(5);
  display.Update(25u << 20);
  std::string shown = Shown();
  EXPECT_EQ(shown, "\r 25%  5.0 MiB/s  0:15 left");
  EXPECT_LE(WidestDraw(shown), 39u);

  // Narrower now: the next line is shorter, and the blanks over the old one
  // stay within the new width.
  SetColumns(20);
  fake_now += kProgressInterval;
  display.Update(50u << 20);
  shown = Shown();
  EXPECT_EQ(shown.rfind("\r 50%  0:06 left", 0), 0u) << shown;
  EXPECT_LE(WidestDraw(shown), 19u) << shown;
  const std::size_t drawn = shown.size() - 1;

  // What a signal handler writes: blanks over all of it, then back.
  EraseProgressLineFromSignal();
  std::string erasing(drawn + 2, ' ');
  erasing.front() = '\r';
  erasing.back() = '\r';
  EXPECT_EQ(Shown(), erasing);
  // Only once, and nothing after the display erased the line itself.
  EraseProgressLineFromSignal();
  EXPECT_EQ(Shown(), "");
  fake_now += kProgressInterval;
  display.Update(60u << 20);
  display.Erase();
  EXPECT_NE(Shown(), "");
  EraseProgressLineFromSignal();
  EXPECT_EQ(Shown(), "");
}

}  // namespace
}  // namespace quorvel::cli
