#include "progress.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <initializer_list>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace quorvel::cli {

std::string FormatBytes(std::uint64_t bytes, Rounding rounding) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // The value as it prints to a tenth: "%.1f" rounds to the nearest.
  const auto shown = [rounding](double value) {
    return rounding == Rounding::kUp ? std::ceil(value * 10.0) / 10.0 : value;
  };
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Move up while the value would print as 1024.0 or more.
  while (shown(value) >= 1023.95 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", shown(value), units[unit]);
  return text;
}

std::string FormatDuration(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  if (seconds > 359999) seconds = 359999;  // 99:59:59 at most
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

namespace {

// The pieces of a progress line; `amount` and `left` are empty where they
// do not apply.
struct ProgressParts {
  std::string percent;  // " 42%", when the total is known
  std::string amount;   // "1.5 MiB of 3.0 MiB", or "1.5 MiB"
  std::string rate;     // "12.3 MiB/s" or "--/s"
  std::string left;     // "0:07 left" or "-- left", when the total is known
};

ProgressParts MakeParts(std::uint64_t done, std::optional<std::uint64_t> total,
                        double elapsed_seconds) {
  const bool have_rate = elapsed_seconds > 0 && done > 0;
  const double rate = have_rate ? static_cast<double>(done) / elapsed_seconds : 0;
  ProgressParts parts;
  if (total) {
    const std::uint64_t shown_done = done < *total ? done : *total;
    const unsigned percent = *total == 0
                                 ? 100u
                                 : static_cast<unsigned>(static_cast<double>(shown_done) * 100.0 /
                                                         static_cast<double>(*total));
    char head[8];
    std::snprintf(head, sizeof head, "%3u%%", percent);
    parts.percent = head;
    parts.amount = FormatBytes(shown_done) + " of " + FormatBytes(*total);
    if (done >= *total) {
      parts.left = FormatDuration(0);
    } else if (have_rate) {
      parts.left = FormatDuration(static_cast<double>(*total - done) / rate);
    } else {
      parts.left = "--";
    }
    parts.left += " left";
  } else {
    parts.amount = FormatBytes(done);
  }
  parts.rate =
      have_rate ? FormatBytes(static_cast<std::uint64_t>(rate)) + "/s" : std::string("--/s");
  return parts;
}

// The pieces that are not empty, two spaces apart.
std::string Joined(std::initializer_list<const std::string*> pieces) {
  std::string line;
  for (const std::string* piece : pieces) {
    if (piece->empty()) continue;
    if (!line.empty()) line += "  ";
    line += *piece;
  }
  return line;
}

}  // namespace

std::string FitProgress(std::uint64_t done, std::optional<std::uint64_t> total,
                        double elapsed_seconds, std::size_t columns) {
  if (columns < 2) return {};
  const std::size_t room = columns - 1;
  const ProgressParts p = MakeParts(done, total, elapsed_seconds);
  const std::string full = Joined({&p.percent, &p.amount, &p.rate, &p.left});
  std::string forms[] = {
      "quorvel: " + full,
      full,
      total ? Joined({&p.percent, &p.rate, &p.left}) : Joined({&p.amount}),
      total ? Joined({&p.percent, &p.left}) : Joined({&p.amount}),
      total ? p.percent.substr(p.percent.find_first_not_of(' ')) : p.amount,
  };
  for (std::string& form : forms) {
    if (form.size() <= room) return std::move(form);
  }
  return forms[std::size(forms) - 1].substr(0, room);
}

std::string FitRunProgress(const RunCounts& counts, double elapsed_seconds, std::size_t columns) {
  if (columns < 2) return {};
  const std::size_t room = columns - 1;
  const ProgressParts p = MakeParts(counts.bytes_done, counts.bytes_total, elapsed_seconds);
  // Without a total (a list read as it goes), the files done alone.
  std::string of_total;
  if (counts.files_total > 0) of_total.append("/").append(std::to_string(counts.files_total));
  std::string files = std::to_string(counts.files_done);
  files.append(of_total).append(" files");
  if (counts.files_failed > 0) files += " (" + std::to_string(counts.files_failed) + " failed)";
  const std::string full = Joined({&files, &p.amount, &p.rate, &p.left});
  const std::string short_files = std::to_string(counts.files_done) + of_total;
  std::string forms[] = {
      "quorvel: " + full,        full,  Joined({&files, &p.rate, &p.left}),
      Joined({&files, &p.rate}), files, short_files,
  };
  for (std::string& form : forms) {
    if (form.size() <= room) return std::move(form);
  }
  return short_files.substr(0, room);
}

std::size_t TerminalColumns(std::FILE* stream) {
  struct winsize size;
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}

namespace {

// What a signal handler needs to erase the line: the descriptor and the
// width drawn (0: nothing on screen). Set only by the drawing code.
constexpr std::size_t kMaxLineWidth = 500;
// Atomics, lock-free: the handler may run on any of the command's threads.
std::atomic<int> erase_fd{-1};
std::atomic<int> erase_width{0};
static_assert(std::atomic<int>::is_always_lock_free);

// A carriage return and blanks enough for the widest line.
struct EraseSequence {
  char text[kMaxLineWidth + 1];
  constexpr EraseSequence() : text() {
    text[0] = '\r';
    for (std::size_t i = 1; i < sizeof text; ++i) text[i] = ' ';
  }
};
constexpr EraseSequence kErase;

}  // namespace

void EraseProgressLineFromSignal() {
  const int fd = erase_fd;
  const int width = erase_width;
  if (fd < 0 || width <= 0) return;
  erase_width = 0;
  // Blanks over the line, and back to its start. A short write leaves at
  // worst a piece of the line: nothing more can be done here.
  if (write(fd, kErase.text, static_cast<std::size_t>(width) + 1) >= 0) {
    (void)!write(fd, "\r", 1);
  }
}

bool ProgressThrottle::Due(ProgressClock::time_point now) {
  if (now < next_) return false;
  next_ = now + kProgressInterval;
  return true;
}

ProgressDisplay::ProgressDisplay(std::FILE* terminal, std::optional<std::uint64_t> total,
                                 Clock clock)
    : terminal_(terminal), total_(total), clock_(clock), start_(clock()), throttle_(start_) {}

ProgressDisplay::~ProgressDisplay() { Erase(); }

template <typename Fit>
void ProgressDisplay::Draw(Fit fit) {
  const ProgressClock::time_point now = clock_();
  if (!throttle_.Due(now)) return;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const std::size_t columns = std::min(TerminalColumns(terminal_), kMaxLineWidth + 1);
  const std::string line = fit(elapsed, columns);
  // Blanks over the rest of a longer previous line, within the width.
  const std::size_t width = std::min(std::max(drawn_width_, line.size()), columns - 1);
  if (width == 0) return;
  const std::size_t pad = width - line.size();
  // Set before drawing: a signal during the draw erases all of it.
  erase_fd = fileno(terminal_);
  erase_width = static_cast<int>(width);
  std::fprintf(terminal_, "\r%s%*s", line.c_str(), static_cast<int>(pad), "");
  std::fflush(terminal_);
  drawn_width_ = width;
}

void ProgressDisplay::Update(std::uint64_t done) {
  Draw([&](double elapsed, std::size_t columns) {
    return FitProgress(done, total_, elapsed, columns);
  });
}

void ProgressDisplay::UpdateRun(const RunCounts& counts) {
  Draw([&](double elapsed, std::size_t columns) {
    return FitRunProgress(counts, elapsed, columns);
  });
}

void ProgressDisplay::Erase() {
  if (drawn_width_ == 0) return;
  // Within the width of now: blanks past it would wrap after a resize.
  const std::size_t columns = std::min(TerminalColumns(terminal_), kMaxLineWidth + 1);
  const std::size_t width = std::max<std::size_t>(std::min(drawn_width_, columns - 1), 1);
  std::fprintf(terminal_, "\r%*s\r", static_cast<int>(width), "");
  std::fflush(terminal_);
  erase_width = 0;
  drawn_width_ = 0;
}

void ProgressDisplay::Report(void* context, std::uint64_t done) {
  static_cast<ProgressDisplay*>(context)->Update(done);
}

}  // namespace quorvel::cli
