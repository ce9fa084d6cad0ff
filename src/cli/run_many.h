// A run of many files: -S with FILEs, and rekey. The FILEs are listed
// (file_list.h) and planned (output_names.h) in order, then worked on a
// fixed set of workers (batch_window.h), each FILE as one file runs
// (run_one.h, rekey.h), with one progress line and one summary for the run.
#ifndef QUORVEL_CLI_RUN_MANY_H
#define QUORVEL_CLI_RUN_MANY_H

#include <atomic>
#include <cstdint>
#include <optional>

#include "command_line.h"
#include "des/wiped_key.h"
#include "filecrypt/transform.h"
#include "platform/platform.h"

namespace quorvel::cli {

struct RekeySession;  // rekey.h

// The counters of a run of many files, shared by its files, for its
// progress line.
struct RunTally {
  std::atomic<std::uint64_t> bytes_done{0};  // source bytes, of all files
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> files_failed{0};
  std::uint64_t files_total = 0;             // 0 when not known (a list on standard input)
  std::optional<std::uint64_t> bytes_total;  // when every FILE's size was known

  // Draws the run's progress line (report.h) with the counts as they are now.
  void Show() const;
};

// One file's progress, as a transform reports it, added to the bytes done
// of its run and drawn on the run's line; nothing without a tally.
class TallyProgress {
 public:
  explicit TallyProgress(RunTally* tally) : tally_(tally) {}
  TallyProgress(const TallyProgress&) = delete;
  TallyProgress& operator=(const TallyProgress&) = delete;

  // The callback for StreamOptions::progress; it lives as long as this.
  TransformProgress callback() { return TransformProgress{&Report, this}; }

 private:
  static void Report(void* context, std::uint64_t done);

  RunTally* tally_;
  std::uint64_t reported_ = 0;  // of this file, added to the tally so far
};

// Every FILE of `command`, on a fixed pool of workers each taking whole
// files, as TransformOne (or, with `rekey`, RekeyOne) does each; `budget`
// threads in all, `limited` when a limit on the address space cut it
// (resources.h: ShareThreads). Then, unless -q, one summary line: the files done
// of all, the bytes, the time and the rate, how many failed and how many
// were skipped. Returns the exit status: 1 when any FILE failed.
int TransformMany(const CommandLine& command, const WipedKey& key,
                  const platform::FileIdentity& key_identity, RekeySession* rekey, unsigned budget,
                  bool limited);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_RUN_MANY_H
