/*
 * Tests the progress display from its text formatting up to what it draws. The formatting and
 * throttle tests pass in sizes and times directly. The display tests use a clock moved by hand and
 * a memory stream, so they need no real waiting and can check the exact characters written.
 */
#include "progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvel::tool {
namespace {

using std::chrono::milliseconds;

// Units step by 1024: 12,900,000 / 1,048,576 is about 12.3. The largest 64-bit count rounds to
// 16.0 EiB, the top of the range.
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

// Rounding comes before the split into fields, so 59.5 carries over to 1:00. 3723 is 3600 + 2 * 60
// + 3. Negative times show as zero and huge ones stop at 99:59:59.
TEST(FormatDuration, RoundsUpToWholeSeconds) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "0:00"},     {-3, "0:00"},        {0.2, "0:01"},        {59.5, "1:00"},
      {754, "12:34"},  {3723, "1:02:03"},   {1e12, "99:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
}

TEST(FormatProgress, KnownTotalShowsPercentRateAndTimeLeft) {
  // 25 MiB of 100 MiB in 5 s: 5 MiB/s, 75 MiB left = 15 s.
  EXPECT_EQ(FormatProgress(25u << 20, 100u << 20, 5.0),
            " 25%  25.0 MiB of 100.0 MiB  5.0 MiB/s  0:15 left");
}

TEST(FormatProgress, UnknownTotalShowsCountAndRate) {
  EXPECT_EQ(FormatProgress(3u << 20, std::nullopt, 2.0), "3.0 MiB  1.5 MiB/s");
}

// Without elapsed time or bytes there is no rate to divide by, so dashes stand in for it and for
// the time left.
TEST(FormatProgress, NoRateBeforeTimeOrBytes) {
  EXPECT_EQ(FormatProgress(0, 1000, 0.0), "  0%  0 B of 1000 B  --/s  -- left");
  EXPECT_EQ(FormatProgress(0, 1000, 3.0), "  0%  0 B of 1000 B  --/s  -- left");
  EXPECT_EQ(FormatProgress(10, std::nullopt, 0.0), "10 B  --/s");
}

TEST(FormatProgress, CountPastTheTotalStopsAtOneHundred) {
  EXPECT_EQ(FormatProgress(1500, 1000, 1.0), "100%  1000 B of 1000 B  1.5 KiB/s  0:00 left");
  EXPECT_EQ(FormatProgress(0, 0, 1.0), "100%  0 B of 0 B  --/s  0:00 left");
}

// Both limits are inclusive: one millisecond early is refused, the exact moment is accepted. An
// accepted call starts the next interval.
TEST(ProgressThrottle, WaitsForTheDelayThenLimitsTheRate) {
  const ProgressClock::time_point start{};
  ProgressThrottle throttle(start);
  EXPECT_FALSE(throttle.Due(start));
  EXPECT_FALSE(throttle.Due(start + kProgressDelay - milliseconds(1)));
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
ProgressClock::time_point FakeNow() { return fake_now; }

// The display writing into a memory stream.
class ProgressDisplayTest : public testing::Test {
 protected:
  void SetUp() override {
    // The clock is shared by the tests, so each starts it afresh.
    fake_now = ProgressClock::time_point{};
    stream_ = open_memstream(&buffer_, &size_);
    ASSERT_NE(stream_, nullptr);
  }
  void TearDown() override {
    // Closing comes first because the stream still uses the buffer until then; the buffer is the
    // caller's to free.
    std::fclose(stream_);
    std::free(buffer_);
  }
  std::string Written() {
    // buffer_ and size_ are up to date only after a flush or close.
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }

  std::FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
};

TEST_F(ProgressDisplayTest, ShortWorkShowsNothing) {
  {
    ProgressDisplay display(stream_, 100, &FakeNow);
    // The last update comes at 400 ms, still inside the 0.5 s delay. The inner scope destroys the
    // display before the check, so its destructor must stay silent too.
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
    // Each draw starts with one carriage return, so this counts draws; it runs before Finish adds
    // those of the erasing.
    for (char c : shown) lines += c == '\r';
    // At 2500 ms the count is 2500 / 3 = 833 of 1000, and that moment is a draw: 500 + 8 * 250.
    EXPECT_NE(shown.find("quorvel:  83%"), std::string::npos) << shown;  // at 2.5 s
    display.Finish();
  }
  // (3 s - 0.5 s delay) / 0.25 s interval + the first draw.
  EXPECT_GE(lines, 10u);
  // Draws at 500, 750 and so on to 2750 ms make ten; one more is tolerated.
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
  // Finds the start of the last drawn line. For "\rabc\r   \r" erase is 4 and previous is 0, so
  // both sides give 3.
  const std::size_t previous = all.rfind('\r', erase - 1);
  EXPECT_EQ(tail.size() - 2, erase - previous - 1) << "the blanks cover the last line";
}

TEST_F(ProgressDisplayTest, ShorterLinePadsOverTheLongerOne) {
  ProgressDisplay display(stream_, std::nullopt, &FakeNow);
  fake_now += kProgressDelay;
  display.Update(5u << 30);  // "5.0 GiB  ..."
  const std::size_t first = Written().size();
  fake_now += kProgressInterval;
  display.Update(5);  // a much shorter count
  const std::string all = Written();
  // The display is still alive, so the stream holds just the two draws and no erasing.
  EXPECT_EQ(all.size() - first, first) << all;  // same width again
}

}  // namespace
}  // namespace quorvel::tool
