#include "run.h"

#include <algorithm>
#include <optional>

#include "key_file.h"
#include "output_file.h"
#include "rekey.h"
#include "resources.h"
#include "report.h"
#include "run_many.h"
#include "run_one.h"
#include "threads.h"

namespace quorvel::cli {
namespace {

// Says once, unless -q, that fewer threads ran than were asked for.
void ReportThreadShortfall(const CommandLine& command) {
  unsigned started = 0, asked = 0;
  if (!TakeThreadShortfall(&started, &asked) || command.quiet) return;
  Complain(
      "only %u of the %u threads asked for could start (a limit on processes or memory);"
      " the work ran on %u, with the same result",
      started, asked, started);
}

}  // namespace

int RunTransform(const CommandLine& command) {
  NewFileMode();  // reads the umask, before any thread starts
  SetQuiet(command.quiet);
  WipedKey key;
  platform::FileIdentity key_identity;
  const std::optional<KeyFileName> key_file = ChooseKeyFile(command.key_file);
  if (!key_file || !LoadKey(key_file->path, key_file->origin, key, &key_identity)) {
    return kExitFailure;
  }
  const unsigned asked =
      std::min(command.threads != 0 ? command.threads : AvailableCpus(), kMaxThreads);
  // Under a limit on memory, no more threads than it holds beside the work.
  const unsigned budget = ThreadsTheAddressSpaceHolds(asked);
  if (budget < asked) NoteThreadShortfall(budget, asked);
  if (command.mode == Mode::Rekey) {
    const int status = RunRekey(command, key, key_identity, budget, budget < asked);
    ReportThreadShortfall(command);
    return status;
  }
  if (command.suffix) {
    const int status = TransformMany(command, key, key_identity, nullptr, budget, budget < asked);
    ReportThreadShortfall(command);
    return status;
  }
  RunContext run(command, key, key_identity);
  run.threads = budget;
  // --rm removes SOURCE only once a file DESTINATION is durable, never
  // after writing to a device or standard output (TransformOne decides on
  // the output it opened).
  const int status = TransformOne(run, command.source, command.destination);
  ReportThreadShortfall(command);
  return status;
}

}  // namespace quorvel::cli
