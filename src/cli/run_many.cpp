#include "run_many.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "batch_window.h"
#include "endpoints.h"
#include "file_list.h"
#include "output_file.h"
#include "output_names.h"
#include "output_folder.h"
#include "parent_folders.h"
#include "pipeline.h"
#include "progress.h"
#include "resources.h"
#include "run_files.h"
#include "rekey.h"
#include "quoting.h"
#include "report.h"
#include "run_one.h"
#include "threads.h"

namespace quorvel::cli {
namespace {

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, seconds < 60 ? "%.1f s" : "%.0f s", seconds);
  return text;
}

double SecondsSince(ProgressClock::time_point start) {
  return std::chrono::duration<double>(ProgressClock::now() - start).count();
}

// The identity of the file of `status`.
platform::FileIdentity IdentityOf(const struct stat& status) {
  return platform::FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                                static_cast<std::uint64_t>(status.st_ino)};
}

// Where the work of one planned FILE reads and writes, each resolved once:
// an entry of a walked folder in that folder, held open since the walk; a
// typed FILE resolved here (endpoints.h: its folder part once, a link at
// its end under the link rule). Its output goes beside it (a walked entry:
// in the same folder descriptor; a typed FILE: its typed name's folder),
// or under -o in its folder below the output folder, made relative to that
// folder's descriptor. False after saying why.
bool Locate(const RunContext& run, const Job& job, Location* source, Location* destination) {
  const CommandLine& command = run.command;
  if (job.found.folder != nullptr) {
    source->entry = TypedName{job.found.folder, job.found.name};
    source->path = job.found.path;
  } else if (!ResolveSource(job.found.path, source)) {
    return false;
  }
  if (job.output_folder != nullptr) {
    std::string name;
    FolderRef folder =
        OpenParentBelow(job.output_folder, *command.output_dir, job.plan.below, &name);
    if (folder == nullptr) return false;
    destination->entry = TypedName{std::move(folder), std::move(name)};
    destination->path = job.plan.destination;
    return true;
  }
  if (job.found.folder != nullptr) {
    const std::string& path = job.plan.destination;
    const std::size_t slash = path.rfind('/');
    destination->entry =
        TypedName{job.found.folder, slash == std::string::npos ? path : path.substr(slash + 1)};
    destination->path = path;
    return true;
  }
  return ResolveDestination(job.plan.destination, destination);
}

// The work of one planned file on a worker: its messages go to job.messages.
void RunJob(const RunContext& run, Job& job) {
  CapturedMessages capture(&job.messages);
  const CommandLine& command = run.command;
  const std::string& source = job.found.path;
  const std::string& destination = job.plan.destination;
  const ProgressClock::time_point start = ProgressClock::now();
  // The size as the FILE was met, before --rm may take it (-v alone).
  struct stat status;
  const bool sized = command.verbose && (job.found.status ? (status = *job.found.status, true)
                                                          : stat(source.c_str(), &status) == 0);
  bool ok = false;
  Location from, to;
  if (command.mode == Mode::Rekey) {
    const RekeyOutcome outcome = RekeyOne(run, job.found);
    ok = outcome != RekeyOutcome::Failed;
    job.skipped = outcome == RekeyOutcome::Skipped;
  } else if (Locate(run, job, &from, &to)) {
    ok = TransformOne(run, from, to) == kExitSuccess;
    struct stat output;
    if (ok && run.files != nullptr &&
        fstatat(to.entry.folder->fd(), to.entry.name.c_str(), &output, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(output.st_mode)) {
      // The output is this run's from now on: no later FILE is it, and no
      // later FILE's output replaces it.
      run.files->AddOutput(IdentityOf(output));
    }
  }
  if (ok && command.verbose && !job.skipped) {
    const std::string size =
        sized ? FormatBytes(static_cast<std::uint64_t>(status.st_size)) : std::string("?");
    if (command.mode == Mode::Rekey) {
      Complain("%s rekeyed: %s in %s", QuotedName(source).c_str(), size.c_str(),
               SecondsText(SecondsSince(start)).c_str());
    } else {
      Complain("%s -> %s: %s in %s%s", QuotedName(source).c_str(), QuotedName(destination).c_str(),
               size.c_str(), SecondsText(SecondsSince(start)).c_str(),
               command.remove_originals ? ", original removed" : "");
    }
  }
  job.failed = !ok;
}

// The workers of `window` beside the calling thread, as many of
// `workers` - 1 as start; the files go to those that started, the caller at
// least.
std::vector<std::thread> StartWorkers(Window& window, std::size_t workers) {
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t i = 1; i < workers; ++i) {
    std::optional<std::thread> worker = StartThreadWithoutSignals([&window] { window.Serve(); });
    if (!worker) {
      NoteThreadShortfall(static_cast<unsigned>(i), static_cast<unsigned>(workers));
      break;
    }
    threads.push_back(std::move(*worker));
  }
  return threads;
}

std::int64_t ChangeTime(const struct stat& status) {
  return static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
}

// The plan of one FILE held to the rules that keep FILEs and outputs apart,
// with what the run has met so far (`files`): a FILE that is an output this
// run wrote, or that a FILE in flight is about to replace, fails; an output
// that a FILE in flight writes, or that this run wrote, fails; with
// --skip-existing an output that exists is skipped, unless it is one of
// the FILEs (then it fails, as the destination's own check would say).
// A FILE that stays Work holds its output in the window (Job::held).
void CheckCollisions(const CommandLine& command, RunFiles& files, std::int64_t run_start,
                     Job& job) {
  struct stat status;
  bool exists = false;
  if (job.found.kind == Found::File) {
    if (job.found.status) {
      status = *job.found.status;
      exists = true;
    } else {
      exists = stat(job.found.path.c_str(), &status) == 0;
    }
  }
  if (exists) {
    const platform::FileIdentity identity = IdentityOf(status);
    if (job.plan.kind == Plan::Work && command.mode != Mode::Rekey &&
        (files.HeldReplaced(identity) || files.IsOutput(identity, ChangeTime(status), run_start))) {
      job.plan = Plan{
          Plan::Fail,
          {},
          std::string("cannot ") + (command.mode == Mode::Encrypt ? "encrypt " : "decrypt ") +
              QuotedName(job.found.path) + ": it is the output of an earlier FILE of this run"};
      return;
    }
    files.AddFile(identity);
  }
  // A FILE that is not there fails as its work opens it: its output is
  // never written, so there is nothing to keep apart.
  if (!exists || job.plan.kind != Plan::Work || command.mode == Mode::Rekey) return;
  const std::string& destination = job.plan.destination;
  if (files.HeldOutput(destination)) {
    job.plan = Plan{Plan::Fail,
                    {},
                    "cannot write " + QuotedName(destination) + " for " +
                        QuotedName(job.found.path) + ": an earlier FILE of this run writes it"};
    return;
  }
  struct stat output;
  const bool output_exists = lstat(destination.c_str(), &output) == 0;
  if (output_exists && S_ISREG(output.st_mode)) {
    const platform::FileIdentity identity = IdentityOf(output);
    if (files.IsOutput(identity, ChangeTime(output), run_start)) {
      job.plan = Plan{Plan::Fail,
                      {},
                      "cannot write " + QuotedName(destination) + " for " +
                          QuotedName(job.found.path) + ": an earlier FILE of this run writes it"};
      return;
    }
    if (command.skip_existing && files.IsFile(identity)) {
      job.plan = Plan{Plan::Fail,
                      {},
                      "refusing to overwrite " + QuotedName(destination) +
                          ": it is one of the FILEs of this run"};
      return;
    }
    job.replaced = identity;
  }
  if (output_exists && command.skip_existing) {
    job.plan = Plan{Plan::Existing, {}, QuotedName(destination) + " exists: skipped"};
    return;
  }
  job.held = true;
  files.Hold(destination, job.replaced ? &*job.replaced : nullptr);
}

// Adds every FILE to `window` in order, with its plan; one whose output an
// earlier FILE writes, or that is an earlier one's output, fails.
void AddEveryFile(const CommandLine& command, FileList& list, RunFiles& files,
                  std::int64_t run_start, const FolderRef& output_folder, Window& window) {
  bool said_absolute = false;
  ForEachFile(command, list, [&](const Found& found) {
    auto job = std::make_unique<Job>();
    job->found = found;
    job->plan = MakePlan(command, found);
    if (job->plan.kind == Plan::Work) job->output_folder = output_folder;
    CheckCollisions(command, files, run_start, *job);
    if (job->plan.absolute && !said_absolute) {
      said_absolute = true;  // once, as tar says it
      job->messages =
          "quorvel: warning: removing the leading '/' from names under the output folder\n";
    }
    window.Add(std::move(job));
    return true;
  });
}

// The output folder (-o), opened (made when missing) once before any FILE
// and held to the folder owner rule (output_folder.h): one that cannot be
// made, is not a folder or is refused fails the run once, not every FILE.
// True without -o (`*folder` then null).
bool OpenTheOutputFolder(const CommandLine& command, FolderRef* folder) {
  if (!command.output_dir) return true;
  std::string error;
  *folder = OpenOutputFolder(*command.output_dir, &error);
  if (*folder == nullptr) Complain("%s", error.c_str());
  return *folder != nullptr;
}

// The run's summary line: the files done well of all, the bytes, the time
// and the rate, how many failed and how many were skipped.
void SaySummary(const CommandLine& command, const RunTally& tally, const PassedCounts& passed,
                double seconds) {
  const std::uint64_t failed = tally.files_failed.load();
  const std::uint64_t total = tally.files_done.load();
  const std::uint64_t bytes = tally.bytes_done.load();
  const std::uint64_t skipped = passed.skipped + passed.existing;
  const std::uint64_t good = total - failed - skipped;
  const char* verb = command.mode == Mode::Encrypt   ? "encrypted "
                     : command.mode == Mode::Decrypt ? "decrypted "
                                                     : "rekeyed ";
  std::string line = std::string(verb) + std::to_string(good) +
                     (failed + skipped > 0 ? " of " + std::to_string(total) : std::string()) +
                     (total == 1 ? " file, " : " files, ") + FormatBytes(bytes) + " in " +
                     SecondsText(seconds);
  if (seconds > 0 && bytes > 0) {
    line += " (" + FormatBytes(static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds)) +
            "/s)";
  }
  if (failed > 0) line += "; " + std::to_string(failed) + " failed";
  if (passed.skipped > 0) line += "; " + std::to_string(passed.skipped) + " skipped";
  if (passed.existing > 0) {
    line += "; " + std::to_string(passed.existing) +
            (passed.existing == 1 ? " existing output kept" : " existing outputs kept");
  }
  if (passed.links > 0) {
    line += "; " + std::to_string(passed.links) +
            (passed.links == 1 ? " link not followed" : " links not followed");
  }
  if (passed.passed_over > 0) line += "; " + std::to_string(passed.passed_over) + " passed over";
  Complain("%s", line.c_str());
}

}  // namespace

void RunTally::Show() const {
  RunCounts counts;
  counts.files_done = files_done.load();
  counts.files_total = files_total;
  counts.files_failed = files_failed.load();
  counts.bytes_done = bytes_done.load();
  counts.bytes_total = bytes_total;
  UpdateRunProgress(counts);
}

void TallyProgress::Report(void* context, std::uint64_t done) {
  auto* self = static_cast<TallyProgress*>(context);
  if (self->tally_ == nullptr) return;
  self->tally_->bytes_done.fetch_add(done - self->reported_);
  self->reported_ = done;
  self->tally_->Show();
}

// -S and rekey: every FILE, on a fixed pool of workers each taking whole
// files, as TransformOne (or RekeyOne) does each. With -S the workers are
// as many as the threads, however few the files, and share the files'
// cipher work (Window); each file's share of the threads sizes its chunks
// and, when it is one, has its worker read and write it too, with no
// threads of its own.
int TransformMany(const CommandLine& command, const WipedKey& key,
                  const platform::FileIdentity& key_identity, RekeySession* rekey, unsigned budget,
                  bool limited) {
  FileList list(command);
  // The key files are never a list: a line of one would be taken for a
  // name, and its digits shown in a message.
  if (list.identity() == key_identity ||
      (rekey != nullptr && list.identity() == rekey->new_key_identity)) {
    Complain("cannot read the list %s: it is the %skey file", list.name().c_str(),
             list.identity() == key_identity ? (rekey != nullptr ? "old " : "") : "new ");
    return kExitFailure;
  }
  FolderRef output_folder;
  if (!OpenTheOutputFolder(command, &output_folder)) return kExitFailure;
  RunFiles files;
  RunTally tally;
  const FileCount count = CountFiles(command, list, files);
  tally.files_total = count.files;
  tally.bytes_total = count.bytes;
  // The FILEs' number is known unless they come from a list on standard
  // input.
  std::optional<std::uint64_t> known;
  if (tally.files_total > 0 || !list.given() || list.countable()) known = tally.files_total;
  const RunShare share = ShareThreads(budget, limited, known);
  const std::size_t jobs = share.files;
  RunContext run(command, key, key_identity);
  run.threads = share.threads;
  // Workers beyond the files help with their cipher work: -S only (rekey
  // runs each file's two sides on pools of its own), and not under a limit
  // on memory (the budget's threads are then the one file's).
  const bool shared = command.mode != Mode::Rekey && !limited;
  const std::size_t workers = shared ? std::min<std::size_t>(budget, kMaxOpenOutputs) : jobs;
  run.tally = &tally;
  run.rekey = rekey;
  run.files = &files;

  std::optional<ProgressDisplay> progress;
  if (!command.quiet && isatty(STDERR_FILENO)) {
    progress.emplace(stderr, std::nullopt);
    ShowRunProgress(&*progress);
  }

  const ProgressClock::time_point start = ProgressClock::now();
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Whole seconds: a file system may keep coarser times than the clock.
  const std::int64_t run_start = static_cast<std::int64_t>(now.tv_sec) * 1000000000;
  Window window(run, tally, jobs * kWindowPerWorker, workers, &RunJob);
  if (shared) run.executor = &window;
  // The calling thread is one of the workers: it lists the FILEs, takes a
  // file whenever the window is full, and serves once the list is done.
  std::vector<std::thread> threads = StartWorkers(window, workers);
  window.HelpWhenFull();
  AddEveryFile(command, list, files, run_start, output_folder, window);
  window.Close();
  window.Serve();
  for (std::thread& worker : threads) worker.join();

  ShowRunProgress(nullptr);  // erases the line
  const std::uint64_t failed = tally.files_failed.load();
  // The summary is for a person at a terminal, or one who asks (-v): a run
  // off a terminal (cron, a script) that went well says nothing.
  if (command.verbose || (!command.quiet && isatty(STDERR_FILENO))) {
    SaySummary(command, tally, window.passed(), SecondsSince(start));
  }
  return failed > 0 ? kExitFailure : kExitSuccess;
}

}  // namespace quorvel::cli
