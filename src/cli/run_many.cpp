#include "run_many.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "key_file.h"
#include "output_file.h"
#include "pipeline.h"
#include "progress.h"
#include "report.h"
#include "run_one.h"
#include "signals.h"

namespace quorvel::tool {
namespace {

// The destination of FILE under -S, or false after saying why there is none.
bool SuffixDestination(const CommandLine& command, const std::string& file,
                       std::string* destination) {
  if (command.mode == Mode::Encrypt) {
    *destination = file + command.suffix;
    return true;
  }
  const std::string& suffix = command.suffix;
  const std::size_t slash = file.rfind('/');
  const std::size_t base_length = slash == std::string::npos ? file.size() : file.size() - slash - 1;
  if (!file.ends_with(suffix)) {
    Complain("cannot decrypt %s: its name does not end in %s", QuotedName(file).c_str(),
             QuotedName(suffix).c_str());
    return false;
  }
  if (base_length <= suffix.size()) {
    Complain("cannot decrypt %s: its name is only the suffix %s", QuotedName(file).c_str(),
             QuotedName(suffix).c_str());
    return false;
  }
  *destination = file.substr(0, file.size() - suffix.size());
  return true;
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, seconds < 60 ? "%.1f s" : "%.0f s", seconds);
  return text;
}

double SecondsSince(ProgressClock::time_point start) {
  return std::chrono::duration<double>(ProgressClock::now() - start).count();
}

// -S: every FILE, side by side on the cores, each as TransformOne does it.
int TransformMany(const CommandLine& command, const WipedKey& key,
                  const platform::FileIdentity& key_identity, unsigned budget) {
  const std::vector<std::string>& files = command.files;
  const std::size_t jobs =
      std::min<std::size_t>({files.size(), budget, kMaxOpenOutputs});
  RunTally tally;
  RunContext run(command, key, key_identity);
  run.threads = std::max<unsigned>(1, budget / static_cast<unsigned>(jobs));
  run.tally = &tally;
  tally.files_total = files.size();
  // The total, when every FILE's size can be looked up now; and which
  // files the FILEs are, so that none is another's destination.
  std::uint64_t total = 0;
  bool sized = true;
  for (const std::string& file : files) {
    struct stat status;
    const bool found = stat(file.c_str(), &status) == 0;
    if (found) {
      run.files.push_back(platform::FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                                                 static_cast<std::uint64_t>(status.st_ino)});
    }
    if (found && S_ISREG(status.st_mode)) {
      total += static_cast<std::uint64_t>(status.st_size);
    } else {
      sized = false;
    }
  }
  if (sized) tally.bytes_total = total;

  std::optional<ProgressDisplay> progress;
  if (!command.quiet && isatty(STDERR_FILENO)) {
    progress.emplace(stderr, std::nullopt);
    ShowRunProgress(&*progress);
  }

  const ProgressClock::time_point start = ProgressClock::now();
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      if (index >= files.size()) return;
      std::string destination;
      const bool ok = SuffixDestination(command, files[index], &destination) &&
                      TransformOne(run, files[index], destination) == kExitSuccess;
      if (!ok) tally.files_failed.fetch_add(1);
      tally.files_done.fetch_add(1);
      tally.Show();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(jobs);
  for (std::size_t i = 1; i < jobs; ++i) {
    std::optional<std::thread> worker = StartThreadWithoutSignals(work);
    if (!worker) {  // the files go to those that started, the caller at least
      NoteThreadShortfall(static_cast<unsigned>(i), static_cast<unsigned>(jobs));
      break;
    }
    workers.push_back(std::move(*worker));
  }
  work();
  for (std::thread& worker : workers) worker.join();

  ShowRunProgress(nullptr);  // erases the line
  const std::uint64_t failed = tally.files_failed.load();
  if (!command.quiet) {
    const double seconds = SecondsSince(start);
    const std::uint64_t bytes = tally.bytes_done.load();
    const std::uint64_t good = files.size() - failed;
    std::string line = std::string(command.mode == Mode::Encrypt ? "encrypted " : "decrypted ") +
                       std::to_string(good) +
                       (failed > 0 ? " of " + std::to_string(files.size()) : std::string()) +
                       (files.size() == 1 ? " file, " : " files, ") + FormatBytes(bytes) +
                       " in " + SecondsText(seconds);
    if (seconds > 0 && bytes > 0) {
      line += " (" + FormatBytes(static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds)) +
              "/s)";
    }
    if (failed > 0) line += "; " + std::to_string(failed) + " failed";
    Complain("%s", line.c_str());
  }
  return failed > 0 ? kExitFailure : kExitSuccess;
}

// Says once, unless -q, that fewer threads ran than were asked for.
void ReportThreadShortfall(const CommandLine& command) {
  unsigned started = 0, asked = 0;
  if (!TakeThreadShortfall(&started, &asked) || command.quiet) return;
  Complain("only %u of the %u threads asked for could start (a limit on processes or memory);"
           " the work ran on %u, with the same result",
           started, asked, started);
}

}  // namespace

int RunTransform(const CommandLine& command) {
  NewFileMode();  // reads the umask, before any thread starts
  WipedKey key;
  platform::FileIdentity key_identity;
  if (!LoadKey(command, key, &key_identity)) return kExitFailure;
  const unsigned asked =
      std::min(command.threads != 0 ? command.threads : AvailableCpus(), kMaxThreads);
  // Under a limit on memory, no more threads than it holds beside the work.
  const unsigned budget = ThreadsTheAddressSpaceHolds(asked);
  if (budget < asked) NoteThreadShortfall(budget, asked);
  int status = kExitSuccess;
  if (command.suffix_given) {
    status = TransformMany(command, key, key_identity, budget);
  } else {
    RunContext run(command, key, key_identity);
    run.threads = budget;
    status = TransformOne(run, command.source, command.destination);
  }
  ReportThreadShortfall(command);
  return status;
}

}  // namespace quorvel::tool
