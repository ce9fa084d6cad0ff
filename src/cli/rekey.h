// Re-keying encrypted files in place: each FILE decrypted with the old key
// and encrypted with the new one in one pass, the two stream transforms
// chained through memory (rekey_channel.h), so the plain text is never
// written to any file. The result replaces the FILE through the atomic
// output (output_file.h) and the rekey journal (rekey_journal.h), keeping
// its owner, group, permission bits, extended attributes, ACLs and times
// (file_attributes.h): a failure, a signal, SIGKILL or a power loss leaves
// the FILE as it was or rekeyed, and a run again with the same arguments
// rekeys each FILE exactly once.
//
// What a run does, before any FILE is touched: refuses OLD equal to NEW,
// opens the journal of the job. For each FILE, in order:
//   - a name of a descriptor (/dev/stdin, /dev/fd/N) or a symbolic link
//     is refused: the file behind it would be replaced by a regular file
//     while the one it leads to kept the old key;
//   - the FILE is opened relative to its folder's descriptor, never looked
//     up again, and must be a regular file and neither key file;
//   - a FILE that is the same file as an earlier one of the run (f and ./f,
//     a folder and a file in it, a list naming it twice) is skipped;
//   - the key check (key_check.h) under both keys: one under OLD and not
//     NEW is rekeyed, one under NEW and not OLD is skipped as done, one
//     under neither is left as it was and reported, one that is not
//     encrypted or is truncated is refused;
//   - one the check cannot tell (its last block whole, or one block) is
//     skipped when the journal records it as rewritten by this job;
//   - otherwise it is rekeyed: its attributes are taken from the open FILE,
//     set on the finished temporary file, and the journal commits it.
// When every FILE is done, the journal is marked complete.
#ifndef QUORVEL_CLI_REKEY_H
#define QUORVEL_CLI_REKEY_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "command_line.h"
#include "des/wiped_key.h"
#include "file_list.h"
#include "platform/platform.h"
#include "rekey_journal.h"
#include "run_one.h"

namespace quorvel::cli {

// What the FILEs of one rekey run share beside the RunContext.
struct RekeySession {
  const WipedKey* new_key = nullptr;
  platform::FileIdentity new_key_identity;
  std::unique_ptr<RekeyJournal> journal;
  int state_folder = -1;  // the journal's folder, open while it is used
  std::mutex mutex;       // the journal and the claims, from any worker
  RunClaims claims;
};

// What became of one FILE.
enum class RekeyOutcome { Rekeyed, Skipped, Failed };

// Rekeys the FILE `found` names as described above (run.rekey is the
// session): one found below a folder in its folder as the walk holds it,
// a typed one through its path's folder, resolved once. After one message
// naming the FILE and the reason on a failure; a skip says why with -v
// only.
RekeyOutcome RekeyOne(const RunContext& run, const Found& found);

// The whole rekey run of `command` (mode Rekey): the keys loaded, the job
// refused when OLD is NEW, the journal opened, then every FILE
// (TransformMany) and the journal completed when none failed. `budget` and
// `limited` as TransformMany takes them. Returns the exit status.
int RunRekey(const CommandLine& command, const WipedKey& key,
             const platform::FileIdentity& key_identity, unsigned budget, bool limited);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_REKEY_H
