#include "run_many.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>
#include <dirent.h>

#include "key_file.h"
#include "output_file.h"
#include "pipeline.h"
#include "progress.h"
#include "rekey.h"
#include "report.h"
#include "run_one.h"
#include "signals.h"

namespace quorvel::cli {
namespace {

// Files a run holds at once for each worker: running, waiting to run, or
// done and waiting for the files before them to be said. Only their names
// and messages are held.
constexpr std::size_t kWindowPerWorker = 4;

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, seconds < 60 ? "%.1f s" : "%.0f s", seconds);
  return text;
}

double SecondsSince(ProgressClock::time_point start) {
  return std::chrono::duration<double>(ProgressClock::now() - start).count();
}

// One name the FILEs stand for: typed (an operand or a line of the list) or
// found below a folder given with -r.
struct Found {
  enum Kind { File, Link, Other, Error } kind = File;
  std::string path;
  bool below_folder = false;  // found with -r, not typed
  std::string error;          // Error: the message
};

// Lists the names of folder `path` in bytewise order and gives each entry
// below it to `give`, folders first walked into; links are not followed.
// Returns false once `give` does.
bool WalkFolder(const std::string& path, const std::function<bool(const Found&)>& give) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return give(Found{Found::Error, path, true,
                      "cannot read folder " + QuotedName(path) + ": " + Reason(errno)});
  }
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) {
    close(fd);
    return give(Found{Found::Error, path, true,
                      "cannot read folder " + QuotedName(path) + ": " + Reason(errno)});
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int read_error = errno;
  std::sort(names.begin(), names.end());  // char_traits<char> compares bytes as unsigned
  bool go_on = true;
  if (read_error != 0) {
    go_on = give(Found{Found::Error, path, true,
                       "cannot read folder " + QuotedName(path) + ": " + Reason(read_error)});
  }
  const std::string prefix = path.ends_with('/') ? path : path + "/";
  for (const std::string& name : names) {
    if (!go_on) break;
    struct stat status;
    const std::string child = prefix + name;
    if (fstatat(dirfd(folder), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      go_on = give(Found{Found::Error, child, true,
                         "cannot look at " + QuotedName(child) + ": " + Reason(errno)});
    } else if (S_ISDIR(status.st_mode)) {
      go_on = WalkFolder(child, give);
    } else if (S_ISREG(status.st_mode)) {
      go_on = give(Found{Found::File, child, true, {}});
    } else {
      go_on = give(Found{S_ISLNK(status.st_mode) ? Found::Link : Found::Other, child, true, {}});
    }
  }
  closedir(folder);
  return go_on;
}

// Gives what one typed FILE stands for: itself, or with -r and a folder,
// every entry below it.
bool Expand(const CommandLine& command, const std::string& file,
            const std::function<bool(const Found&)>& give) {
  struct stat status;
  if (command.recursive && stat(file.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return WalkFolder(file, give);
  }
  return give(Found{Found::File, file, false, {}});
}

// Reads the names of --files-from one at a time (a line, or up to a NUL
// with -0), as the work goes.
class NameList {
 public:
  explicit NameList(const CommandLine& command)
      : separator_(command.null_separated ? '\0' : '\n') {
    if (command.files_from == "-") {
      stream_ = stdin;
    } else {
      stream_ = std::fopen(command.files_from.c_str(), "rbe");
      owned_ = stream_ != nullptr;
      if (stream_ == nullptr) error_ = errno;
    }
  }
  ~NameList() {
    if (owned_) std::fclose(stream_);
  }
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;

  // The open error, 0 when the list is open.
  int error() const { return error_; }
  // The next name, or false at the end (or a read error, then in error()).
  bool Next(std::string* name) {
    if (stream_ == nullptr) return false;
    for (;;) {
      name->clear();
      int c;
      bool any = false;
      while ((c = std::getc(stream_)) != EOF) {
        any = true;
        if (c == separator_) break;
        name->push_back(static_cast<char>(c));
      }
      if (!any) {
        if (std::ferror(stream_)) error_ = errno != 0 ? errno : EIO;
        return false;
      }
      if (!name->empty()) return true;  // empty lines are passed over
    }
  }

 private:
  std::FILE* stream_ = nullptr;
  bool owned_ = false;
  int separator_;
  int error_ = 0;
};

// Every FILE the command line stands for, in order: the operands, then the
// names of --files-from; each expanded by -r. Returns false once `give`
// does, or when the list cannot be read (said through `give` as an Error).
bool ForEachFile(const CommandLine& command, const std::function<bool(const Found&)>& give) {
  for (const std::string& file : command.files) {
    if (!Expand(command, file, give)) return false;
  }
  if (!command.files_from_given) return true;
  NameList list(command);
  const std::string list_name =
      command.files_from == "-" ? std::string("standard input") : QuotedName(command.files_from);
  if (list.error() != 0) {
    give(Found{Found::Error, command.files_from, false,
               "cannot open the list " + list_name + ": " + Reason(list.error())});
    return false;
  }
  std::string name;
  while (list.Next(&name)) {
    if (!Expand(command, name, give)) return false;
  }
  if (list.error() != 0) {
    give(Found{Found::Error, command.files_from, false,
               "cannot read the list " + list_name + ": " + Reason(list.error())});
    return false;
  }
  return true;
}

// What is to be done with one name, decided in order before its work.
struct Plan {
  enum Kind { Work, Skip, PassOver, Fail } kind = Work;
  std::string destination;
  std::string message;  // Skip, Fail: said always; PassOver: said with -v
};

bool HasDotDot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

Plan MakePlan(const CommandLine& command, const Found& found) {
  const std::string& path = found.path;
  switch (found.kind) {
    case Found::Error:
      return Plan{Plan::Fail, {}, found.error};
    case Found::Link:
      return Plan{Plan::PassOver, {}, QuotedName(path) + " is a symbolic link: not followed"};
    case Found::Other:
      return Plan{Plan::Skip, {}, "warning: " + QuotedName(path) + " is not a regular file: skipped"};
    case Found::File:
      break;
  }
  if (command.mode == Mode::Rekey) return Plan{Plan::Work, path, {}};
  const std::string& suffix = command.suffix;
  std::string relative;
  if (command.mode == Mode::Encrypt) {
    if (path.ends_with(suffix)) {
      return Plan{Plan::Skip, {},
                  "warning: " + QuotedName(path) + " already ends in " + QuotedName(suffix) + ": left alone"};
    }
    relative = path + suffix;
  } else {
    const std::size_t slash = path.rfind('/');
    const std::size_t base_length =
        slash == std::string::npos ? path.size() : path.size() - slash - 1;
    if (!path.ends_with(suffix)) {
      if (found.below_folder) {
        return Plan{Plan::PassOver, {},
                    QuotedName(path) + " does not end in " + QuotedName(suffix) + ": passed over"};
      }
      return Plan{Plan::Fail, {},
                  "cannot decrypt " + QuotedName(path) + ": its name does not end in " + QuotedName(suffix) };
    }
    if (base_length <= suffix.size()) {
      return Plan{Plan::Fail, {},
                  "cannot decrypt " + QuotedName(path) + ": its name is only the suffix " + QuotedName(suffix) };
    }
    relative = path.substr(0, path.size() - suffix.size());
  }
  if (!command.output_dir_given) return Plan{Plan::Work, relative, {}};
  if (path.starts_with('/') || HasDotDot(path)) {
    return Plan{Plan::Fail, {},
                "cannot write " + QuotedName(path) + " under the output folder " + QuotedName(command.output_dir) +
                    ": its path is " + (path.starts_with('/') ? "absolute" : "outside it ('..')")};
  }
  const std::string& dir = command.output_dir;
  return Plan{Plan::Work, (dir.ends_with('/') ? dir : dir + "/") + relative, {}};
}

// Makes the folders above `path` that are missing (mode 0777 less the
// umask, as mkdir gives). False after saying why not.
bool MakeParents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (folder.empty() || folder.ends_with('/')) continue;
    if (mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST) continue;
    Complain("cannot make folder %s: %s", QuotedName(folder).c_str(), Reason(errno));
    return false;
  }
  return true;
}

// --rm: removes `path` once its output is committed; never the key file
// (nor rekey's new one) nor anything but a regular file.
bool RemoveOriginal(const RunContext& run, const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) {
    Complain("cannot remove %s: %s", QuotedName(path).c_str(), Reason(errno));
    return false;
  }
  const platform::FileIdentity identity{static_cast<std::uint64_t>(status.st_dev),
                                        static_cast<std::uint64_t>(status.st_ino)};
  if (!S_ISREG(status.st_mode) || identity == run.key_identity) {
    Complain("not removing %s: it is %s", QuotedName(path).c_str(),
             S_ISREG(status.st_mode) ? "the key file" : "no longer a regular file");
    return false;
  }
  if (unlink(path.c_str()) != 0) {
    Complain("cannot remove %s: %s", QuotedName(path).c_str(), Reason(errno));
    return false;
  }
  return true;
}

// One name of the run, from its plan until its messages are out.
struct Job {
  Found found;
  Plan plan;
  std::string messages;
  bool done = false;
  bool failed = false;
};

// The work of one planned file on a worker: its messages go to job.messages.
void RunJob(const RunContext& run, Job& job) {
  CapturedMessages capture(&job.messages);
  const CommandLine& command = run.command;
  const std::string& source = job.found.path;
  const std::string& destination = job.plan.destination;
  const ProgressClock::time_point start = ProgressClock::now();
  struct stat status;
  const bool sized = command.verbose && stat(source.c_str(), &status) == 0;  // for -v alone
  bool ok = !command.output_dir_given || MakeParents(destination);
  if (ok) {
    ok = (command.mode == Mode::Rekey ? RekeyOne(run, source)
                                      : TransformOne(run, source, destination)) == kExitSuccess;
  }
  if (ok && command.remove_originals) ok = RemoveOriginal(run, source);
  if (ok && command.verbose) {
    const std::string size = sized ? FormatBytes(static_cast<std::uint64_t>(status.st_size))
                                   : std::string("?");
    if (command.mode == Mode::Rekey) {
      Complain("%s rekeyed: %s in %s", QuotedName(source).c_str(), size.c_str(),
               SecondsText(SecondsSince(start)).c_str());
    } else {
      Complain("%s -> %s: %s in %s%s", QuotedName(source).c_str(), QuotedName(destination).c_str(), size.c_str(),
               SecondsText(SecondsSince(start)).c_str(),
               command.remove_originals ? ", original removed" : "");
    }
  }
  job.failed = !ok;
}

// The files of a run in flight, in the order of the FILEs: workers take the
// next planned one; a finished one's messages are written once every one
// before it is out. The workers share the files' cipher work too (the
// run's BlockExecutor): a file's worker splits a long run of blocks into
// pieces and takes them in turn with every worker that has no file to
// take, so a big file left alone at the end of a run, or fewer files than
// workers, still use every worker, and no file starts threads of its own
// for its cipher.
class Window final : public BlockExecutor {
 public:
  Window(const RunContext& run, RunTally& tally, std::size_t capacity, std::size_t workers)
      : run_(run), tally_(tally), capacity_(capacity), workers_(std::max<std::size_t>(workers, 1)) {}

  // Adds a job at the end, waiting while the window is full. Work jobs go to
  // the workers; the others are done at once.
  void Add(std::unique_ptr<Job> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (jobs_.size() >= capacity_) {
      if (help_ && !waiting_.empty()) {  // no worker: the caller does one
        Job* waiting = waiting_.front();
        waiting_.pop_front();
        ++running_;
        lock.unlock();
        RunOne(waiting);
        lock.lock();
        --running_;
        continue;
      }
      room_.wait(lock);
    }
    Job* added = job.get();
    jobs_.push_back(std::move(job));
    if (added->plan.kind == Plan::Work) {
      waiting_.push_back(added);
      if (idle_ > 0) work_.notify_one();
    } else {
      added->done = true;
      Flush();
    }
  }

  // No more jobs: the workers end once the queue is empty and no file is
  // left running (they help the running ones until then).
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    work_.notify_all();
  }

  // A worker's loop: a waiting file first, else pieces of a running file's
  // cipher work, else sleep; it ends once the run is closed and done.
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!waiting_.empty()) {
        Job* job = waiting_.front();
        waiting_.pop_front();
        ++running_;
        lock.unlock();
        RunOne(job);
        lock.lock();
        if (--running_ == 0 && closed_ && waiting_.empty()) work_.notify_all();
        continue;
      }
      if (!shared_.empty()) {
        Shared* shared = shared_.front();
        ++shared->helpers;
        lock.unlock();
        TakePieces(*shared);
        lock.lock();
        Retire(shared);
        if (--shared->helpers == 0) pieces_done_.notify_all();
        continue;
      }
      if (closed_ && running_ == 0) return;
      ++idle_;
      idle_count_.store(idle_, std::memory_order_relaxed);
      work_.wait(lock);
      --idle_;
      idle_count_.store(idle_, std::memory_order_relaxed);
    }
  }

  // The cipher work of a run of `count` blocks of one file: on the calling
  // worker alone while every other is busy, else in pieces shared with the
  // idle ones. Returns once every piece is done.
  void Run(std::size_t count, Work work, void* context) override {
    const std::size_t most = workers_ * kPiecesPerThread;
    const std::size_t pieces = std::min(count / kMinimumPieceBlocks, most);
    if (pieces < 2 || idle_count_.load(std::memory_order_relaxed) == 0) {
      work(context, 0, count);
      return;
    }
    Shared shared{work, context, count, static_cast<unsigned>(pieces)};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shared_.push_back(&shared);
      work_.notify_all();
    }
    TakePieces(shared);
    std::unique_lock<std::mutex> lock(mutex_);
    Retire(&shared);
    // Every piece is taken; those the helpers took are done once they let
    // go of it.
    pieces_done_.wait(lock, [&] { return shared.helpers == 0; });
  }

  // Add does a waiting file itself when the window is full: the calling
  // thread works too (and calls Serve once the list is closed).
  void HelpWhenFull() { help_ = true; }

  std::uint64_t skipped() const { return skipped_; }
  std::uint64_t failed_before_work() const { return failed_before_work_; }

 private:
  // One run of cipher work being shared.
  struct Shared {
    Work work;
    void* context;
    std::size_t count;
    unsigned pieces;
    std::atomic<unsigned> next{0};  // the next piece to take
    unsigned helpers = 0;           // workers in it besides its own (under mutex_)
  };

  static void TakePieces(Shared& shared) {
    for (;;) {
      const unsigned index = shared.next.fetch_add(1, std::memory_order_relaxed);
      if (index >= shared.pieces) return;
      const std::size_t base = shared.count / shared.pieces;
      const std::size_t extra = shared.count % shared.pieces;
      const std::size_t first = index * base + std::min<std::size_t>(index, extra);
      shared.work(shared.context, first, base + (index < extra ? 1 : 0));
    }
  }

  // Takes a run whose pieces are all taken off the list. Under mutex_.
  void Retire(Shared* shared) {
    if (shared->next.load(std::memory_order_relaxed) < shared->pieces) return;
    const auto at = std::find(shared_.begin(), shared_.end(), shared);
    if (at != shared_.end()) shared_.erase(at);
  }

  // Does one job taken from waiting_, then says what is done.
  void RunOne(Job* job) {
    RunJob(run_, *job);
    if (job->failed) tally_.files_failed.fetch_add(1);
    tally_.files_done.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    job->done = true;
    Flush();
  }

  // Writes the messages of the finished jobs at the front. Under mutex_.
  void Flush() {
    bool freed = false;
    while (!jobs_.empty() && jobs_.front()->done) {
      Job& job = *jobs_.front();
      switch (job.plan.kind) {
        case Plan::Work:
          break;
        case Plan::Skip:
          ++skipped_;
          tally_.files_done.fetch_add(1);
          job.messages = "quorvel: " + job.plan.message + "\n";
          break;
        case Plan::PassOver:
          if (run_.command.verbose) job.messages = "quorvel: " + job.plan.message + "\n";
          break;
        case Plan::Fail:
          ++failed_before_work_;
          tally_.files_failed.fetch_add(1);
          tally_.files_done.fetch_add(1);
          job.messages = "quorvel: " + job.plan.message + "\n";
          break;
      }
      WriteMessages(job.messages);
      jobs_.pop_front();
      freed = true;
    }
    if (freed) {
      tally_.Show();
      room_.notify_all();
    }
  }

  const RunContext& run_;
  RunTally& tally_;
  const std::size_t capacity_;
  const std::size_t workers_;  // the caller's thread counted
  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable work_;         // a job, shared work or the end
  std::condition_variable pieces_done_;  // a helper let go of shared work
  std::deque<std::unique_ptr<Job>> jobs_;  // in order, until said
  std::deque<Job*> waiting_;               // planned work not yet taken
  std::deque<Shared*> shared_;             // cipher work with pieces left
  std::size_t running_ = 0;                // jobs being done
  std::size_t idle_ = 0;                   // workers asleep in Serve
  std::atomic<std::size_t> idle_count_{0};  // idle_, read without the lock
  bool closed_ = false;
  bool help_ = false;
  std::uint64_t skipped_ = 0;              // under mutex_
  std::uint64_t failed_before_work_ = 0;   // under mutex_
};

// The count and total size of the files the run will work on, looked up
// before it starts, and which files they are (`identities`), so that none
// is another's destination. A list on standard input is read once, as the
// work goes: no total then, and only the operands' identities.
void CountFiles(const CommandLine& command, RunTally* tally,
                std::vector<platform::FileIdentity>* identities) {
  // Every FILE counts, one left alone too: it is an original.
  auto identify = [&](const Found& found, struct stat* status) {
    if (found.kind != Found::File || stat(found.path.c_str(), status) != 0) return false;
    identities->push_back(platform::FileIdentity{static_cast<std::uint64_t>(status->st_dev),
                                                 static_cast<std::uint64_t>(status->st_ino)});
    return true;
  };
  if (command.files_from_given && command.files_from == "-") {
    for (const std::string& file : command.files) {
      Expand(command, file, [&](const Found& found) {
        struct stat status;
        identify(found, &status);
        return true;
      });
    }
    return;
  }
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool sized = true;
  ForEachFile(command, [&](const Found& found) {
    struct stat status;
    const bool known = identify(found, &status);
    const Plan plan = MakePlan(command, found);
    if (plan.kind == Plan::PassOver) return true;
    ++files;
    if (plan.kind == Plan::Work) {
      if (known && S_ISREG(status.st_mode)) {
        bytes += static_cast<std::uint64_t>(status.st_size);
      } else {
        sized = false;
      }
    }
    return true;
  });
  tally->files_total = files;
  if (sized) tally->bytes_total = bytes;
}

// -S and rekey: every FILE, on a fixed pool of workers each taking whole
// files, as TransformOne (or RekeyOne) does each. With -S the workers are
// as many as the threads, however few the files, and share the files'
// cipher work (Window); each file's share of the threads sizes its chunks
// and, when it is one, has its worker read and write it too, with no
// threads of its own.
int TransformMany(const CommandLine& command, const WipedKey& key,
                  const platform::FileIdentity& key_identity, const WipedKey* new_key,
                  const platform::FileIdentity& new_key_identity, unsigned budget,
                  bool limited) {
  RunTally tally;
  std::vector<platform::FileIdentity> run_files;
  CountFiles(command, &tally, &run_files);
  std::size_t jobs = std::min<std::size_t>(budget, kMaxOpenOutputs);
  // Under a limit on memory the budget is the threads the address space
  // holds beside one file's buffers: the files then go one at a time, each
  // with its cipher threads (its worker the first of them) and two more,
  // the read-ahead and the write-behind. Files side by side would share
  // what is left of the address space by chance.
  constexpr unsigned kInputOutputThreads = 2;
  if (limited) jobs = 1;
  if (tally.files_total > 0 || !command.files_from_given) {
    jobs = std::min<std::size_t>(jobs, std::max<std::uint64_t>(tally.files_total, 1));
  }
  RunContext run(command, key, key_identity);
  const unsigned each = budget / static_cast<unsigned>(jobs);
  run.threads = std::max<unsigned>(1, limited && each > kInputOutputThreads
                                          ? each - kInputOutputThreads
                                          : limited ? 1 : each);
  // Workers beyond the files help with their cipher work: -S only (rekey
  // runs each file's two sides on pools of its own), and not under a limit
  // on memory (the budget's threads are then the one file's).
  const bool shared = command.mode != Mode::Rekey && !limited;
  const std::size_t workers = shared ? std::min<std::size_t>(budget, kMaxOpenOutputs) : jobs;
  run.tally = &tally;
  run.new_key = new_key;
  run.new_key_identity = new_key_identity;
  run.files = std::move(run_files);

  std::optional<ProgressDisplay> progress;
  if (!command.quiet && isatty(STDERR_FILENO)) {
    progress.emplace(stderr, std::nullopt);
    ShowRunProgress(&*progress);
  }

  const ProgressClock::time_point start = ProgressClock::now();
  Window window(run, tally, jobs * kWindowPerWorker, workers);
  if (shared) run.executor = &window;
  std::vector<std::thread> threads;
  // The calling thread is one of the workers: it lists the FILEs, takes a
  // file whenever the window is full, and serves once the list is done.
  threads.reserve(workers);
  for (std::size_t i = 1; i < workers; ++i) {
    std::optional<std::thread> worker = StartThreadWithoutSignals([&window] { window.Serve(); });
    if (!worker) {  // the files go to those that started, the caller at least
      NoteThreadShortfall(static_cast<unsigned>(i), static_cast<unsigned>(workers));
      break;
    }
    threads.push_back(std::move(*worker));
  }
  window.HelpWhenFull();
  // The outputs named so far: two FILEs never land on one.
  std::unordered_set<std::string> outputs;
  ForEachFile(command, [&](const Found& found) {
    auto job = std::make_unique<Job>();
    job->found = found;
    job->plan = MakePlan(command, found);
    if (job->plan.kind == Plan::Work && command.mode != Mode::Rekey &&
        !outputs.insert(job->plan.destination).second) {
      job->plan = Plan{Plan::Fail, {},
                       "cannot write " + QuotedName(job->plan.destination) + " for " +
                           QuotedName(found.path) + ": an earlier FILE of this run writes it"};
    }
    window.Add(std::move(job));
    return true;
  });
  window.Close();
  window.Serve();
  for (std::thread& worker : threads) worker.join();

  ShowRunProgress(nullptr);  // erases the line
  const std::uint64_t failed = tally.files_failed.load();
  const std::uint64_t skipped = window.skipped();
  const std::uint64_t total = tally.files_done.load();
  if (!command.quiet) {
    const double seconds = SecondsSince(start);
    const std::uint64_t bytes = tally.bytes_done.load();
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
    if (skipped > 0) line += "; " + std::to_string(skipped) + " skipped";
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
  if (command.mode == Mode::Rekey) {
    CommandLine new_key_command = command;
    new_key_command.key_file_given = true;
    new_key_command.key_file = command.new_key_file;
    WipedKey new_key;
    platform::FileIdentity new_key_identity;
    if (!LoadKey(new_key_command, new_key, &new_key_identity)) return kExitFailure;
    const int status = TransformMany(command, key, key_identity, &new_key, new_key_identity, budget,
                                     budget < asked);
    ReportThreadShortfall(command);
    return status;
  }
  if (command.suffix_given) {
    const int status = TransformMany(command, key, key_identity, nullptr, {}, budget, budget < asked);
    ReportThreadShortfall(command);
    return status;
  }
  RunContext run(command, key, key_identity);
  run.threads = budget;
  const int status = TransformOne(run, command.source, command.destination);
  ReportThreadShortfall(command);
  // --rm removes SOURCE only once a file DESTINATION is in place, never
  // after writing to a device or standard output.
  struct stat status_of_destination;
  if (status == kExitSuccess && command.remove_originals && command.source != "-" &&
      command.destination != "-" &&
      stat(command.destination.c_str(), &status_of_destination) == 0 &&
      S_ISREG(status_of_destination.st_mode)) {
    return RemoveOriginal(run, command.source) ? kExitSuccess : kExitFailure;
  }
  return status;
}

}  // namespace quorvel::cli
