// Running the work of one file: encrypting or decrypting one SOURCE into
// one DESTINATION, alone or as one FILE of a run of many (-S). The pieces,
// in order: open the source and the destination (endpoints.h), refuse a
// wrong length early (length_policy.h), run the pipeline with its progress
// (pipeline.h, progress.h), say what failed (report.h) and commit the
// destination (output_file.h).
#ifndef QUORVEL_CLI_RUN_ONE_H
#define QUORVEL_CLI_RUN_ONE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "des/wiped_key.h"
#include "filecrypt/transform.h"
#include "platform/platform.h"

namespace quorvel::cli {

struct RunTally;  // run_many.h
class RunFiles;  // run_files.h

// What every file of a run shares.
struct RunContext {
  RunContext(const CommandLine& command_line, const WipedKey& run_key,
             const platform::FileIdentity& key_file)
      : command(command_line), key(run_key), key_identity(key_file) {}
  const CommandLine& command;
  const WipedKey& key;
  platform::FileIdentity key_identity;
  unsigned threads = 1;       // cipher threads for each file
  const WipedKey* new_key = nullptr;          // rekey: the key to encrypt with
  platform::FileIdentity new_key_identity;    // rekey: its file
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

// Encrypts or decrypts (run.command.mode) one SOURCE into one DESTINATION
// ("-": standard input or output), as RunTransform (run.h) describes.
// Returns the exit status, after one message naming the file and the reason
// on a failure.
int TransformOne(const RunContext& run, const std::string& source_path,
                 const std::string& destination_path);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_RUN_ONE_H
