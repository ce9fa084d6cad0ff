/*
 * Builds the command's message lines and sends them to standard error or, on a thread with a live
 * CapturedMessages, to its string, which WriteMessages can print later. Writing a message and
 * drawing progress both happen under output_lock, so neither lands in the middle of the other. The
 * ComplainOf functions only choose the wording and go through Complain, so capture and the quiet
 * setting apply to them too.
 */
#include "report.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace quorvel::cli {
namespace {

std::mutex output_lock;
std::atomic<bool> quiet_run{false};                  // SetQuiet
ProgressDisplay* shown_progress = nullptr;           // under output_lock
thread_local std::string* captured_lines = nullptr;  // CapturedMessages

}  // namespace

void SetQuiet(bool quiet) { quiet_run.store(quiet, std::memory_order_relaxed); }

// The prefix has to match the one Complain puts before its text, or the quiet setting would no
// longer find the warnings.
static bool IsWarning(std::string_view line) { return line.starts_with("quorvel: warning: "); }

void Complain(const char* format, ...) {
  std::string line = "quorvel: ";
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy, taken beforehand.
  va_copy(again, args);
  char text[1024];
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) {
    line += "(a message could not be formatted)";
  } else if (static_cast<std::size_t>(length) < sizeof text) {
    // length leaves out the closing NUL: 1023 characters still fit in text, 1024 take the second
    // pass.
    line += text;
  } else {  // whole, however long: the reason ends the line
    const std::size_t start = line.size();
    // One byte more for the NUL vsnprintf writes, cut off again afterwards: with the 9 characters
    // of the prefix and a text of 1024, the line grows to 1034 and ends at 1033.
    line.resize(start + static_cast<std::size_t>(length) + 1);
    std::vsnprintf(line.data() + start, static_cast<std::size_t>(length) + 1, format, again);
    line.resize(start + static_cast<std::size_t>(length));
  }
  va_end(again);
  if (quiet_run.load(std::memory_order_relaxed) && IsWarning(line)) return;
  line += '\n';
  // No lock is taken here: the pointer belongs to this thread, and no other thread may use the
  // string meanwhile.
  if (captured_lines != nullptr) {
    *captured_lines += line;
    return;
  }
  std::lock_guard<std::mutex> lock(output_lock);
  if (shown_progress != nullptr) shown_progress->Erase();
  std::fputs(line.c_str(), stderr);
}

CapturedMessages::CapturedMessages(std::string* lines) : previous_(captured_lines) {
  captured_lines = lines;
}

// Putting the previous target back lets captures nest, provided they end in reverse order on the
// thread that began them.
CapturedMessages::~CapturedMessages() { captured_lines = previous_; }

void WriteMessages(const std::string& lines) {
  if (lines.empty()) return;
  std::string kept;
  const std::string* out = &lines;
  if (quiet_run.load(std::memory_order_relaxed)) {
    for (std::size_t at = 0; at < lines.size();) {
      std::size_t end = lines.find('\n', at);
      // The line feed stays with its line; a last piece without one counts as a line too.
      end = end == std::string::npos ? lines.size() : end + 1;
      const std::string_view line(lines.data() + at, end - at);
      if (!IsWarning(line)) kept.append(line);
      at = end;
    }
    if (kept.empty()) return;
    out = &kept;
  }
  std::lock_guard<std::mutex> lock(output_lock);
  if (shown_progress != nullptr) shown_progress->Erase();
  std::fwrite(out->data(), 1, out->size(), stderr);
}

// A 0 means no errno was recorded, and its own text would speak of success in a failure message.
const char* Reason(int error) { return std::strerror(error != 0 ? error : EIO); }

void ShowRunProgress(ProgressDisplay* progress) {
  std::lock_guard<std::mutex> lock(output_lock);
  // Erased while the pointer is still known, since no later message could do it. The display is
  // not owned here: pass nullptr before destroying it.
  if (progress == nullptr && shown_progress != nullptr) shown_progress->Erase();
  shown_progress = progress;
}

void UpdateRunProgress(const RunCounts& counts) {
  std::unique_lock<std::mutex> lock(output_lock, std::try_to_lock);
  // Ownership is tested first, so that shown_progress is read only with the lock held.
  if (!lock.owns_lock() || shown_progress == nullptr) return;
  shown_progress->UpdateRun(counts);
}

void ComplainOfFailure(const Failure& failure, bool encrypting, const std::string& source_name,
                       const std::string& destination_name) {
  switch (failure.step) {
    case FailureStep::Read:
      Complain("cannot read %s: %s", source_name.c_str(), Reason(failure.system_error));
      break;
    case FailureStep::Write:
      Complain("cannot write %s: %s", destination_name.c_str(), Reason(failure.system_error));
      break;
    case FailureStep::BadTrailer:
      Complain(
          "cannot decrypt %s: its last byte is not a trailer digit 0 to 7"
          " (not an encrypted file, or damaged)",
          source_name.c_str());
      break;
    default:
      Complain("cannot %s %s: %s", encrypting ? "encrypt" : "decrypt", source_name.c_str(),
               Reason(failure.system_error));
      break;
  }
}

void ComplainOfMemory(const char* verb, const std::string& source_name) {
  Complain("cannot %s %s: out of memory", verb, source_name.c_str());
}

void ComplainOfCommit(const CommitResult& commit, const std::string& destination_name) {
  // Only the first problem is told. With an empty list the step falls through to the tests on
  // system_error below.
  if (commit.step == CommitStep::Attributes && !commit.attribute_problems.empty()) {
    const AttributeProblem& problem = commit.attribute_problems.front();
    Complain("cannot keep the %s on %s: %s", problem.Describe().c_str(), destination_name.c_str(),
             Reason(problem.system_error));
  } else if (commit.step == CommitStep::Write) {
    Complain("cannot write %s: %s", destination_name.c_str(), Reason(commit.system_error));
  } else if (commit.system_error == EEXIST) {
    Complain("%s appeared while it was being written; use --force to replace it",
             destination_name.c_str());
  } else {
    Complain("cannot move the finished file to %s: %s", destination_name.c_str(),
             Reason(commit.system_error));
  }
}

}  // namespace quorvel::cli
