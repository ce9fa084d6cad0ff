// The files of a run of many in flight (-S, rekey), in the order of the
// FILEs: a window of jobs that a fixed set of workers takes one by one,
// whose messages come out in order, and whose workers also share the
// running files' cipher work (the run's BlockExecutor).
#ifndef QUORVEL_CLI_BATCH_WINDOW_H
#define QUORVEL_CLI_BATCH_WINDOW_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "file_list.h"
#include "filecrypt/transform.h"
#include "output_names.h"
#include "pipeline.h"
#include "run_many.h"
#include "run_one.h"

namespace quorvel::cli {

// Files a run holds at once for each worker: running, waiting to run, or
// done and waiting for the files before them to be said. Only their names
// and messages are held.
inline constexpr std::size_t kWindowPerWorker = 4;

// What a run did not work on, for its summary.
struct PassedCounts {
  std::uint64_t skipped = 0;      // Plan::Skip: not a regular file, already suffixed;
                                  // rekey: a FILE done already (Job::skipped)
  std::uint64_t existing = 0;     // Plan::Existing: --skip-existing
  std::uint64_t links = 0;        // links found below a folder, not followed
  std::uint64_t passed_over = 0;  // other names passed over (decrypt: no suffix)
};

// One name of the run, from its plan until its messages are out.
struct Job {
  Found found;
  Plan plan;
  FolderRef output_folder;  // -o: the run's output folder, open
  bool held = false;        // its output is held in the run's RunFiles until it is said
  std::optional<platform::FileIdentity> replaced;  // the file its output replaces
  std::string messages;                            // the work's messages, said in the FILEs' order
  bool done = false;
  bool failed = false;
  bool skipped = false;  // the work found nothing to do (rekey: done already)
};

// The work of one planned file on a worker: it sets job.failed, and its
// messages go to job.messages.
using RunJobFunction = void (*)(const RunContext& run, Job& job);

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
  Window(const RunContext& run, RunTally& tally, std::size_t capacity, std::size_t workers,
         RunJobFunction run_job)
      : run_(run),
        tally_(tally),
        capacity_(capacity),
        workers_(std::max<std::size_t>(workers, 1)),
        run_job_(run_job) {}

  // Adds a job at the end, waiting while the window is full. Work jobs go to
  // the workers; the others are done at once.
  void Add(std::unique_ptr<Job> job);

  // No more jobs: the workers end once the queue is empty and no file is
  // left running (they help the running ones until then).
  void Close();

  // A worker's loop: a waiting file first, else pieces of a running file's
  // cipher work, else sleep; it ends once the run is closed and done.
  void Serve();

  // The cipher work of a run of `count` blocks of one file: on the calling
  // worker alone while every other is busy, else in pieces shared with the
  // idle ones. Returns once every piece is done.
  void Run(std::size_t count, Work work, void* context) override;

  // Add does a waiting file itself when the window is full: the calling
  // thread works too (and calls Serve once the list is closed).
  void HelpWhenFull() { help_ = true; }

  // The names not worked on, once the run is done.
  const PassedCounts& passed() const { return passed_; }

 private:
  // One run of cipher work being shared.
  struct Shared {
    Shared(Work work, void* context, std::size_t count, unsigned piece_count)
        : pieces(work, context, count, piece_count) {}
    CipherPieces pieces;
    unsigned helpers = 0;  // workers in it besides its own (under mutex_)
  };

  // Takes a run whose pieces are all taken off the list. Under mutex_.
  void Retire(Shared* shared);
  // Does one job taken from waiting_, then says what is done.
  void RunOne(Job* job);
  // Writes the messages of the finished jobs at the front. Under mutex_.
  void Flush();

  const RunContext& run_;
  RunTally& tally_;
  const std::size_t capacity_;
  const std::size_t workers_;  // the caller's thread counted
  const RunJobFunction run_job_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable work_;            // a job, shared work or the end
  std::condition_variable pieces_done_;     // a helper let go of shared work
  std::deque<std::unique_ptr<Job>> jobs_;   // in order, until said
  std::deque<Job*> waiting_;                // planned work not yet taken
  std::deque<Shared*> shared_;              // cipher work with pieces left
  std::size_t running_ = 0;                 // jobs being done
  std::size_t idle_ = 0;                    // workers asleep in Serve
  std::atomic<std::size_t> idle_count_{0};  // idle_, read without the lock
  bool closed_ = false;
  bool help_ = false;
  PassedCounts passed_;  // under mutex_
};

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_BATCH_WINDOW_H
