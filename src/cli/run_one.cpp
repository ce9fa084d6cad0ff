#include "run_one.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "endpoints.h"
#include "filecrypt/measured_reader.h"
#include "filecrypt/transform.h"
#include "length_policy.h"
#include "output_file.h"
#include "descriptor_io.h"
#include "pipeline.h"
#include "resources.h"
#include "progress.h"
#include "report.h"
#include "run_files.h"
#include "run_many.h"

namespace quorvel::cli {
namespace {

// Where one file's data goes: standard output, a device written in place,
// or a file written through a temporary file.
struct Output {
  std::string name;        // for messages: "'path'" or "standard output"
  bool to_stdout = false;
  bool to_device = false;
  AtomicOutput file;       // a file destination
  OwnedStream device;      // a device destination
  std::FILE* stream = stdout;
  Destination checked;     // what the named destination was found to be

  bool direct() const { return to_stdout || to_device; }  // no temporary file
};

// Checks and opens the destination `path` of `source`.
bool OpenOutput(const RunContext& run, const std::string& path, const Source& source,
                Output& output) {
  output.to_stdout = path == "-";
  output.name = output.to_stdout ? std::string("standard output") : QuotedName(path);
  // /dev/stdout, /dev/fd/N and the like, when typed as the DESTINATION:
  // that descriptor, as a stream.
  const bool typed = !output.to_stdout && !run.many();
  if (const std::optional<int> named = typed ? NamedDescriptor(path) : std::nullopt) {
    if (*named == STDOUT_FILENO) {
      output.to_stdout = true;
    } else {
      const int fd = fcntl(*named, F_DUPFD_CLOEXEC, 0);
      output.device.stream = fd < 0 ? nullptr : fdopen(fd, "wb");
      if (output.device.stream == nullptr) {
        const int error = errno;
        if (fd >= 0) close(fd);
        Complain("cannot open %s: %s", output.name.c_str(), Reason(error));
        return false;
      }
      output.to_device = true;
      output.stream = output.device.stream;
    }
  } else if (!output.to_stdout) {
    DestinationRules rules;
    rules.force = run.command.force;
    rules.regular_only = run.many();
    if (run.files != nullptr) {
      rules.run_file = [&run](const platform::FileIdentity& identity) {
        return run.files->IsFile(identity);
      };
    }
    if (!CheckDestinationFile(path, source, run.key_identity, rules, &output.checked)) {
      return false;
    }
    output.to_device = output.checked.in_place;
    if (output.to_device) {
      output.device.stream = fdopen(output.checked.fd, "wb");
      if (output.device.stream == nullptr) {
        const int error = errno;
        close(output.checked.fd);
        Complain("cannot open %s: %s", output.name.c_str(), Reason(error));
        return false;
      }
      output.stream = output.device.stream;
    } else if (output.file.Open(path)) {
      output.stream = output.file.stream();
    } else {
      Complain("cannot create %s: %s", output.name.c_str(), Reason(errno));
      return false;
    }
  }
  return !output.direct() ||
         CheckStreamDestination(output.stream, output.name, source, run.key_identity,
                                run.command.mode == Mode::Encrypt);
}

// Room past a chunk for what the stream's own buffer holds more.
constexpr std::size_t kStreamSlack = 64 * 1024;
// Memory left over for the threads to start in (their stacks).
constexpr std::size_t kThreadRoom = 64 * 1024 * 1024;

// `chunk`, or a smaller one when the memory the process may have (ulimit
// -v) cannot hold the buffers of that one and room for a few threads:
// halved until they fit, down to 64 KiB. Nothing is touched: the memory is
// only reserved and given back, and only under such a limit (read at the
// first call: the limits are read before threads start, never changed).
std::size_t FittingChunk(std::size_t chunk) {
  // Without a limit on the address space there is nothing to try.
  static const bool limited = [] {
    rlimit space{}, data{};
    return (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) ||
           (getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY);
  }();
  if (!limited) return chunk;
  constexpr std::size_t kSmallest = 64 * 1024;
  for (;;) {
    const std::size_t count = 2 * kPipelineBuffers + 1;
    std::vector<std::unique_ptr<std::uint8_t[]>> trial;
    try {
      for (std::size_t i = 0; i < count; ++i) {
        trial.emplace_back(new std::uint8_t[chunk + kStreamSlack]);
      }
      trial.emplace_back(new std::uint8_t[kThreadRoom]);
      return chunk;
    } catch (const std::bad_alloc&) {
      if (chunk <= kSmallest) return chunk;
      chunk = std::max(kSmallest, chunk / 2 / 8 * 8);
    }
  }
}

// What the pipeline of one file did.
struct Outcome {
  Failure failure;
  bool wrong_length = false;  // decrypt met the end of a source of the wrong length
  std::uint64_t read = 0;     // source bytes read
  std::uint64_t written = 0;  // bytes that reached the destination
};

// Runs the transform of `source` into `destination` with its progress. The
// source is read ahead and the destination written behind on threads of
// their own, the cipher runs on run.threads threads; a regular source of
// at most kMostBytesInline bytes, or of a run of many with one thread for
// each file, is read and written on this thread. The descriptors are
// used directly: nothing went through the streams' buffers yet. Every
// thread has ended when it returns.
Outcome RunPipeline(const RunContext& run, const Source& source, std::FILE* destination) {
  const CommandLine& command = run.command;
  std::optional<ProgressDisplay> progress;
  TallyProgress tally_progress(run.tally);
  StreamOptions options;
  if (run.many()) {
    options.progress = tally_progress.callback();
  } else if (!command.quiet && isatty(STDERR_FILENO) && !isatty(fileno(destination))) {
    // No progress line when the data itself goes to a terminal: they would
    // mix.
    progress.emplace(stderr, source.size);
    options.progress = TransformProgress{&ProgressDisplay::Report, &*progress};
  }

  // A small regular file is read, ciphered and written on this thread
  // alone, and so is any regular file of a run of many whose share of the
  // threads is one (its worker's: the others have files of their own, and
  // threads to read ahead and write behind would only add copies);
  // anything else through the read-ahead, the cipher threads and the
  // write-behind. Chunks as large as the memory the process may have holds
  // (ulimit -v); the cipher threads start once the buffers are had
  // (pipeline.h).
  const bool small = source.size && *source.size <= kMostBytesInline;
  const bool inline_work = small || (source.size && run.many() && run.threads == 1);
  const unsigned threads = small ? 1 : run.threads;
  const std::size_t chunk = FittingChunk(PipelineChunk(threads, source.size));
  options.chunk_size = chunk;
  // The caller's threads when it gives some (idle workers of a run of many
  // take pieces of the cipher work), else a pool of this file's.
  std::optional<CipherPool> own_pool;
  if (!small) {
    options.executor = run.executor != nullptr ? run.executor : &own_pool.emplace(threads);
  }
  Outcome outcome;
  const int source_fd = fileno(source.stream);
  const int destination_fd = fileno(destination);
  std::optional<DescriptorReader> direct_reader;
  std::optional<ReadAhead> read_ahead;
  std::optional<DescriptorWriter> direct_writer;
  std::optional<WriteBehind> write_behind;
  ByteReader* raw_reader = nullptr;
  ByteWriter* raw_writer = nullptr;
  // A regular file is read to the length it had when opened, as the
  // library reads it; anything else to its end.
  bool direct = inline_work;
  if (!direct) {
    // Each takes its buffers before its thread starts, so a failure leaves
    // nothing read or written: without the memory (a limit shared with the
    // files side by side), the work is done on this thread, through the
    // stream's own buffer alone, with the same bytes.
    try {
      raw_writer = &write_behind.emplace(destination_fd, chunk);
      raw_reader = &read_ahead.emplace(source_fd, chunk, source.size);
    } catch (const std::bad_alloc&) {
      write_behind.reset();
      direct = true;
    }
  }
  if (direct) {
    raw_reader = &direct_reader.emplace(source_fd, source.size);
    raw_writer = &direct_writer.emplace(destination_fd, !small);
  }
  std::optional<MeasuredReader> measured;
  if (source.size) measured.emplace(*raw_reader, *source.size);
  ByteReader& source_reader = measured ? static_cast<ByteReader&>(*measured) : *raw_reader;
  LengthCheckingReader reader(source_reader, command.mode == Mode::Decrypt && !command.lenient);
  CountingWriter writer(*raw_writer);
  try {
    outcome.failure = command.mode == Mode::Encrypt
                          ? EncryptStream(reader, writer, run.key.bytes, options)
                          : DecryptStream(reader, writer, run.key.bytes, options);
  } catch (const std::bad_alloc&) {  // the stream's own buffer
    outcome.failure = Failure{FailureStep::Open, FileRole::Source, ENOMEM};
  }
  // Every thread ends here, before the output is committed or removed:
  // the reader at once, the writer once what came before a failure is out
  // (nothing after a failed write is written).
  if (read_ahead) read_ahead->Stop();
  if (write_behind) {
    write_behind->Stop();
    if (const int error = write_behind->failure(); error != 0) {
      outcome.failure = Failure{FailureStep::Write, FileRole::Destination, error};
    }
  }
  if (progress) progress->Erase();
  outcome.wrong_length = reader.wrong_length();
  outcome.read = reader.count();
  outcome.written = writer.count();
  return outcome;
}

// Says why the work failed, once the temporary file is gone.
void ComplainOfOutcome(const RunContext& run, const Outcome& outcome, const Source& source,
                       const Output& output) {
  if (outcome.wrong_length && outcome.failure.step != FailureStep::Write) {
    std::string already;
    if (output.direct() && outcome.written > 0) {
      already = "; " + std::to_string(outcome.written) + " bytes were already written to " +
                output.name;
    }
    ComplainOfLength(source.name, outcome.read, already);
    return;
  }
  ComplainOfFailure(outcome.failure, run.command.mode == Mode::Encrypt, source.name,
                    output.name);
}

// Puts the finished destination in place: closes a device, renames a file
// over the destination; standard output is left open.
bool CommitDestination(const RunContext& run, Output& output) {
  if (output.to_device) {
    if (!output.device.Close()) {
      Complain("cannot write %s: %s", output.name.c_str(), Reason(errno));
      return false;
    }
  } else if (!output.to_stdout) {
    const CommitResult commit = output.file.Commit(run.command.force, output.checked.mode);
    if (!commit.ok()) {
      ComplainOfCommit(commit, output.name);
      return false;
    }
  }
  return true;
}

}  // namespace

int TransformOne(const RunContext& run, const std::string& source_path,
                 const std::string& destination_path) {
  Source source;
  if (!OpenSource(source_path, source, run.many())) return kExitFailure;
  Output output;
  if (!OpenOutput(run, destination_path, source, output)) return kExitFailure;
  if (!CheckSourceLength(run.command, source)) return kExitFailure;  // nothing written yet

  const Outcome outcome = RunPipeline(run, source, output.stream);
  if (!outcome.failure.ok()) {
    output.file.Discard();
    ComplainOfOutcome(run, outcome, source, output);
    return kExitFailure;
  }
  return CommitDestination(run, output) ? kExitSuccess : kExitFailure;
}

}  // namespace quorvel::cli
