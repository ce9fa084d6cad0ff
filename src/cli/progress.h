// The progress line shown on standard error during long work.
//
// The line is shown only when the work has lasted a moment (kProgressDelay),
// redrawn at most a few times a second (kProgressInterval), and erased at
// the end, so short jobs and finished jobs leave nothing on the terminal.
#ifndef QUORVEL_CLI_PROGRESS_H
#define QUORVEL_CLI_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace quorvel::cli {

using ProgressClock = std::chrono::steady_clock;

// No line before the work has run this long.
inline constexpr std::chrono::milliseconds kProgressDelay{500};
// At least this long between two redraws.
inline constexpr std::chrono::milliseconds kProgressInterval{250};

// How FormatBytes comes to its tenth of a unit.
enum class Rounding { kNearest, kUp };

// A byte count for people: "512 B", "1.5 KiB", "12.3 MiB", "2.0 GiB". With
// Rounding::kUp the text never says less than `bytes` (for a bound).
std::string FormatBytes(std::uint64_t bytes, Rounding rounding = Rounding::kNearest);

// A duration in whole seconds, rounded up: "0:07", "12:34", "1:02:03".
std::string FormatDuration(double seconds);

// The longest form of the progress line (without "\r"), "quorvel: "
// included, that fits in `columns` - 1 characters (the last column is left
// free, so no terminal wraps the line). The full line holds the percentage
// and the time left when `total` is known, the count done and the rate;
// before any time has passed (elapsed <= 0) or any byte is done the rate
// and time left are shown as "--", and a count past the total (a growing
// source) shows 100% and no time left. The forms, longest first: the full
// line; without "quorvel: "; without the counts; the percentage and the
// time left; the percentage alone (the count alone when the total is
// unknown); at last that cut to the width.
// Empty when `columns` is below 2.
std::string FitProgress(std::uint64_t done, std::optional<std::uint64_t> total,
                        double elapsed_seconds, std::size_t columns);

// Where a run of many files stands.
struct RunCounts {
  std::uint64_t files_done = 0;   // finished, well or not
  std::uint64_t files_total = 0;  // 0: not known
  std::uint64_t files_failed = 0;
  std::uint64_t bytes_done = 0;  // source bytes, of all files
  std::optional<std::uint64_t> bytes_total;
};

// The progress line of a run of many files, fitted like FitProgress: the
// files done of all (and how many failed), the bytes done of all, the rate
// and the time left; then without "quorvel: "; without the byte counts;
// the files and the rate; the files alone; at last that cut to the width.
std::string FitRunProgress(const RunCounts& counts, double elapsed_seconds, std::size_t columns);

// The width of the terminal behind `stream` (TIOCGWINSZ), or
// kDefaultColumns when it does not say.
inline constexpr std::size_t kDefaultColumns = 80;
std::size_t TerminalColumns(std::FILE* stream);

// Erases the progress line on screen, if one is, with write(2) alone: safe
// to call from a signal handler that is about to end the process.
void EraseProgressLineFromSignal();

// Decides when to draw: never before `start + kProgressDelay`, then no more
// often than every kProgressInterval.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(ProgressClock::time_point start) : next_(start + kProgressDelay) {}

  // True when a line is due at `now`; it then counts as drawn.
  bool Due(ProgressClock::time_point now);

 private:
  ProgressClock::time_point next_;
};

// The progress line on a terminal stream. Update may be called as often as
// the work likes; it draws only when the throttle says so, fitted to the
// terminal's width at that moment. Erase (also run by the destructor)
// erases the line if one was drawn; EraseProgressLineFromSignal does the
// same for a signal that ends the process.
class ProgressDisplay {
 public:
  // `clock` returns the current time; tests pass a fake one.
  using Clock = ProgressClock::time_point (*)();

  ProgressDisplay(std::FILE* terminal, std::optional<std::uint64_t> total,
                  Clock clock = &ProgressClock::now);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void Update(std::uint64_t done);
  // The same for a run of many files (the total given at construction is
  // not used).
  void UpdateRun(const RunCounts& counts);
  // Erases the line, if one was drawn.
  void Erase();

  // The adapter for a transform's progress callback: `context` is a
  // ProgressDisplay.
  static void Report(void* context, std::uint64_t done);

 private:
  std::FILE* terminal_;
  std::optional<std::uint64_t> total_;
  Clock clock_;
  ProgressClock::time_point start_;
  ProgressThrottle throttle_;
  std::size_t drawn_width_ = 0;  // width of the line on screen, 0 if none

  // Draws the line `fit(elapsed, columns)` gives, when one is due.
  template <typename Fit>
  void Draw(Fit fit);
};

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_PROGRESS_H
