/*
 * Draws a one-line progress report on a terminal, redrawn in place with carriage returns. The
 * transform calls Report with a running byte count; Update drops calls that come too soon, formats
 * the rest through FormatProgress and writes them. The width last drawn is the shared state: it
 * tells Update how much to blank and Finish whether there is anything to erase.
 */
#include "progress.h"

#include <cmath>
#include <string>

namespace quorvel::tool {

std::string FormatBytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Move up while the value would print as 1024.0 or more.
  while (value >= 1023.95 && unit + 1 < std::size(units)) {
    // 1048575 bytes is 1023.999 KiB, which would print as 1024.0, so it becomes 1.0 MiB.
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string FormatDuration(double seconds) {
  // The negated test also turns a NaN into 0.
  if (!(seconds > 0)) seconds = 0;
  if (seconds > 359999) seconds = 359999;  // 99:59:59 at most
  // Rounds up, so 0.2 seconds left shows as 0:01, and 0:00 appears only for zero.
  const auto whole = static_cast<unsigned long>(std::ceil(seconds));
  const unsigned long h = whole / 3600, m = whole / 60 % 60, s = whole % 60;
  char text[32];
  if (h > 0) {
    std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", h, m, s);
  } else {
    std::snprintf(text, sizeof text, "%lu:%02lu", m, s);
  }
  return text;
}

std::string FormatProgress(std::uint64_t done, std::optional<std::uint64_t> total,
                           double elapsed_seconds) {
  const bool have_rate = elapsed_seconds > 0 && done > 0;
  const double rate = have_rate ? static_cast<double>(done) / elapsed_seconds : 0;
  std::string line;
  if (total) {
    // Held at the total, so a source that grows while it is read never shows more than 100%.
    const std::uint64_t shown_done = done < *total ? done : *total;
    // The cast truncates: 999 of 1000 shows 99%. An empty total is 100%, avoiding a division by
    // zero.
    const unsigned percent =
        *total == 0 ? 100u
                    : static_cast<unsigned>(static_cast<double>(shown_done) * 100.0 /
                                            static_cast<double>(*total));
    char head[8];
    std::snprintf(head, sizeof head, "%3u%%", percent);
    line = std::string(head) + "  " + FormatBytes(shown_done) + " of " + FormatBytes(*total);
  } else {
    line = FormatBytes(done);
  }
  line += "  ";
  line += have_rate ? FormatBytes(static_cast<std::uint64_t>(rate)) + "/s" : std::string("--/s");
  if (total) {
    line += "  ";
    if (done >= *total) {
      line += FormatDuration(0);
    } else if (have_rate) {
      line += FormatDuration(static_cast<double>(*total - done) / rate);
    } else {
      line += "--";
    }
    line += " left";
  }
  return line;
}

bool ProgressThrottle::Due(ProgressClock::time_point now) {
  if (now < next_) return false;
  // Counted from now, not from the missed deadline, so a long stall is not followed by a burst of
  // redraws.
  next_ = now + kProgressInterval;
  return true;
}

ProgressDisplay::ProgressDisplay(std::FILE* terminal, std::optional<std::uint64_t> total,
                                 Clock clock)
    : terminal_(terminal), total_(total), clock_(clock), start_(clock()), throttle_(start_) {}

ProgressDisplay::~ProgressDisplay() { Finish(); }

void ProgressDisplay::Update(std::uint64_t done) {
  const ProgressClock::time_point now = clock_();
  if (!throttle_.Due(now)) return;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const std::string line = "quorvel: " + FormatProgress(done, total_, elapsed);
  // Pad over the rest of a longer previous line.
  const std::size_t pad = drawn_width_ > line.size() ? drawn_width_ - line.size() : 0;
  std::fprintf(terminal_, "\r%s%*s", line.c_str(), static_cast<int>(pad), "");
  std::fflush(terminal_);
  // Counts the padding too, so the width never shrinks until Finish blanks it all.
  drawn_width_ = line.size() + pad;
}

// Resetting the width makes a second call harmless: RunTransform calls this before printing
// messages, and the destructor calls it again.
void ProgressDisplay::Finish() {
  if (drawn_width_ == 0) return;
  std::fprintf(terminal_, "\r%*s\r", static_cast<int>(drawn_width_), "");
  std::fflush(terminal_);
  drawn_width_ = 0;
}

void ProgressDisplay::Report(void* context, std::uint64_t done) {
  static_cast<ProgressDisplay*>(context)->Update(done);
}

}  // namespace quorvel::tool
