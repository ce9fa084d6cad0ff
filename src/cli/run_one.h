// Running the work of one file: encrypting or decrypting one SOURCE into
// one DESTINATION, alone or as one FILE of a run of many (-S). The pieces,
// in order: open the pair of endpoints (endpoints.h), refuse a wrong length
// early (length_policy.h), run the data chain (data_chain.h) and the
// transform with its progress (progress.h), say what failed (report.h) and
// close the pair: commit or discard, and for --rm remove the original.
#ifndef QUORVEL_CLI_RUN_ONE_H
#define QUORVEL_CLI_RUN_ONE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "des/wiped_key.h"
#include "endpoints.h"
#include "filecrypt/transform.h"
#include "platform/platform.h"

namespace quorvel::cli {

struct RunTally;      // run_many.h
struct RekeySession;  // rekey.h
class RunFiles;       // run_files.h

// What every file of a run shares.
struct RunContext {
  RunContext(const CommandLine& command_line, const WipedKey& run_key,
             const platform::FileIdentity& key_file)
      : command(command_line), key(run_key), key_identity(key_file) {}
  const CommandLine& command;
  const WipedKey& key;
  platform::FileIdentity key_identity;
  unsigned threads = 1;           // cipher threads for each file
  RekeySession* rekey = nullptr;  // rekey: the new key, the journal
  // Threads the caller owns that run the files' cipher work (BlockExecutor
  // in filecrypt/transform.h; the calling one takes part), for any number
  // of files at once, from any thread: no cipher threads are then started
  // for a file. nullptr: each file above kMostBytesInline (resources.h)
  // starts a CipherPool of its own.
  BlockExecutor* executor = nullptr;
  RunTally* tally = nullptr;  // -S: FILEs run side by side, counted here
  // -S: the FILEs of the run met so far (run_files.h), never a destination.
  RunFiles* files = nullptr;

  bool many() const { return tally != nullptr; }
};

// Encrypts or decrypts (run.command.mode) the SOURCE at `source` into the
// DESTINATION at `destination`, both resolved once (a walk's entries, or
// planned names in folders already open), as RunTransform (run.h)
// describes; with --rm (run.command.remove_originals) the original goes
// once the output is durable and only if it is still the file that was
// read (remove_original.h). Returns the exit status, after one message
// naming the file and the reason on a failure.
int TransformOne(const RunContext& run, const Location& source, const Location& destination);

// The same for names as typed ("-": standard input or output): each is
// resolved once here; a typed DESTINATION that names an open descriptor
// (/dev/stdout, /dev/fd/N) is that descriptor, never a file to replace, so
// --rm leaves the original after it.
int TransformOne(const RunContext& run, const std::string& source_path,
                 const std::string& destination_path);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_RUN_ONE_H
