#include "run_one.h"

#include <cerrno>
#include <new>
#include <optional>
#include <unistd.h>

#include "data_chain.h"
#include "endpoints.h"
#include "filecrypt/transform.h"
#include "length_policy.h"
#include "pipeline.h"
#include "progress.h"
#include "report.h"
#include "resources.h"
#include "run_files.h"
#include "run_many.h"

namespace quorvel::cli {
namespace {

// What the transform of one file did.
struct Outcome {
  Failure failure;
  bool out_of_memory = false;         // the stream's own buffer could not be had
  bool wrong_length = false;          // decrypt met the end of a source of the wrong length
  std::optional<KeyCheck> wrong_key;  // decrypt met the end of a source the key does not fit
  std::uint64_t read = 0;             // source bytes read
  std::uint64_t written = 0;          // bytes that reached the destination
};

// How one file's chain is built. A small regular file is read, ciphered and
// written on this thread alone, and so is any regular file of a run of many
// whose share of the threads is one (its worker's: the others have files of
// their own, and threads to read ahead and write behind would only add
// copies); anything else through the read-ahead, the cipher threads and the
// write-behind. Chunks as large as the memory the process may have holds
// (ulimit -v).
struct ChainPlan {
  ChainSettings settings;
  unsigned threads = 1;  // cipher threads
  bool small = false;    // no cipher threads at all
};

ChainPlan PlanChain(const RunContext& run, const Source& source) {
  ChainPlan plan;
  plan.small = source.size && *source.size <= kMostBytesInline;
  plan.threads = plan.small ? 1 : run.threads;
  plan.settings.chunk = FittingChunk(PipelineChunk(plan.threads, source.size));
  plan.settings.threaded = !plan.small && !(source.size && run.many() && run.threads == 1);
  plan.settings.write_back = !plan.small;
  return plan;
}

// Runs the transform of the pair's source into its output with its
// progress; every thread has ended when it returns.
Outcome Transform(const RunContext& run, const Endpoints& pair) {
  const CommandLine& command = run.command;
  const Source& source = pair.source;
  std::optional<ProgressDisplay> progress;
  TallyProgress tally_progress(run.tally);
  StreamOptions options;
  if (run.many()) {
    options.progress = tally_progress.callback();
  } else if (!command.quiet && isatty(STDERR_FILENO) && !isatty(pair.output.fd())) {
    // No progress line when the data itself goes to a terminal: they would
    // mix.
    progress.emplace(stderr, source.size);
    options.progress = TransformProgress{&ProgressDisplay::Report, &*progress};
  }
  const ChainPlan plan = PlanChain(run, source);
  options.chunk_size = plan.settings.chunk;
  // The caller's threads when it gives some (idle workers of a run of many
  // take pieces of the cipher work), else a pool of this file's; the
  // cipher threads start once the buffers are had (pipeline.h).
  std::optional<CipherPool> own_pool;
  if (!plan.small) {
    options.executor = run.executor != nullptr ? run.executor : &own_pool.emplace(plan.threads);
  }
  DataChain chain(source.fd, source.size, pair.output.fd(), plan.settings);
  // A source of known length was held to it before anything was written.
  LengthCheckingReader reader(chain.reader(), ChecksLength(command) && !source.size,
                              StreamKey(command, run.key, source));
  CountingWriter writer(chain.writer());
  Outcome outcome;
  try {
    outcome.failure = command.mode == Mode::Encrypt
                          ? EncryptStream(reader, writer, run.key.bytes, options)
                          : DecryptStream(reader, writer, run.key.bytes, options);
  } catch (const std::bad_alloc&) {  // the stream's own buffer
    outcome.out_of_memory = true;
  }
  if (const int error = chain.Stop(); error != 0) {
    outcome.failure = Failure{FailureStep::Write, FileRole::Destination, error};
    outcome.out_of_memory = false;
  }
  if (progress) progress->Erase();
  outcome.wrong_length = reader.wrong_length();
  if (reader.wrong_key()) outcome.wrong_key = reader.key_check();
  outcome.read = reader.count();
  outcome.written = writer.count();
  return outcome;
}

bool Failed(const Outcome& outcome) { return outcome.out_of_memory || !outcome.failure.ok(); }

// Says why the work failed, once the temporary file is gone.
void ComplainOfOutcome(const RunContext& run, const Outcome& outcome, const Endpoints& pair) {
  const bool encrypting = run.command.mode == Mode::Encrypt;
  if (outcome.out_of_memory) {
    ComplainOfMemory(encrypting ? "encrypt" : "decrypt", pair.source.name);
    return;
  }
  if ((outcome.wrong_length || outcome.wrong_key) && outcome.failure.step != FailureStep::Write) {
    std::string already;
    if (pair.output.direct() && outcome.written > 0) {
      already = "; " + std::to_string(outcome.written) + " bytes were already written to " +
                pair.output.name();
    }
    if (outcome.wrong_key) return ComplainOfWrongKey(pair.source.name, *outcome.wrong_key, already);
    ComplainOfLength(pair.source.name, outcome.read, already);
    return;
  }
  ComplainOfFailure(outcome.failure, encrypting, pair.source.name, pair.output.name());
}

DestinationRules RulesOf(const RunContext& run) {
  DestinationRules rules;
  rules.force = run.command.force;
  rules.regular_only = run.many();
  rules.cipher_text = run.command.mode == Mode::Encrypt;
  rules.key_identity = run.key_identity;
  if (run.files != nullptr) {
    rules.run_file = [files = run.files](const platform::FileIdentity& identity) {
      return files->IsFile(identity);
    };
  }
  return rules;
}

// The work once the pair is open: the length checked, the transform run,
// the pair closed.
int Work(const RunContext& run, Endpoints& pair) {
  if (!CheckSourceLength(run.command, pair.source)) return kExitFailure;  // nothing written yet
  if (!CheckSourceKey(run.command, run.key, pair.source)) return kExitFailure;
  const Outcome outcome = Transform(run, pair);
  if (Failed(outcome)) {
    pair.Close(false, {});
    ComplainOfOutcome(run, outcome, pair);
    return kExitFailure;
  }
  CloseRules rules;
  rules.keep.owner = geteuid() == 0;
  rules.remove_original = run.command.remove_originals;
  const platform::FileIdentity key_files[] = {run.key_identity};
  rules.key_files = key_files;
  return pair.Close(true, rules) ? kExitSuccess : kExitFailure;
}

}  // namespace

int TransformOne(const RunContext& run, const Location& source, const Location& destination) {
  Endpoints pair;
  if (!OpenSourceAt(source, pair.source, run.many()) ||
      !OpenOutputAt(destination, pair.source, RulesOf(run), &pair.output)) {
    return kExitFailure;
  }
  return Work(run, pair);
}

int TransformOne(const RunContext& run, const std::string& source_path,
                 const std::string& destination_path) {
  Endpoints pair;
  Location source;
  const bool opened = source_path == "-" ? OpenSource(source_path, pair.source)
                                         : ResolveSource(source_path, &source) &&
                                               OpenSourceAt(source, pair.source, run.many());
  if (!opened || !OpenOutput(destination_path, pair.source, RulesOf(run), &pair.output)) {
    return kExitFailure;
  }
  return Work(run, pair);
}

}  // namespace quorvel::cli
