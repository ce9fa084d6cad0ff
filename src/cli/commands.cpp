#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/wipe.h"
#include "filecrypt/measured_reader.h"
#include "filecrypt/transform.h"
#include "keygen.h"
#include "module/key_setting.h"
#include "module/messages.h"
#include "platform/platform.h"
#include "output_file.h"
#include "pipeline.h"
#include "progress.h"

namespace quorvel::tool {
namespace {

// One message line on standard error: "quorvel: " and the text.
// Messages and the progress line of a run of many files take turns: a
// message erases the line first (it is drawn again at the next update).
std::mutex output_lock;
ProgressDisplay* shown_progress = nullptr;  // under output_lock

void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Complain(const char* format, ...) {
  std::string line = "quorvel: ";
  va_list args;
  va_start(args, format);
  char text[8192];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  line += text;
  line += '\n';
  std::lock_guard<std::mutex> lock(output_lock);
  if (shown_progress != nullptr) shown_progress->Finish();
  std::fputs(line.c_str(), stderr);
}

const char* Reason(int error) { return std::strerror(error != 0 ? error : EIO); }

// Which file a descriptor or name leads to.
struct Identity {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  static Identity Of(const struct stat& status) { return {true, status.st_dev, status.st_ino}; }
  bool Is(const struct stat& status) const {
    return known && device == status.st_dev && inode == status.st_ino;
  }
};

// The 16 key bytes, wiped when they go.
struct Key {
  std::uint8_t bytes[16] = {};
  ~Key() { WipeBytes(bytes, sizeof bytes); }
};

// A key file that group or others may read or write is used, with one
// warning, as ssh warns of a private key open to others. Only the mode is
// looked at; the library reads the file.
void WarnIfKeyFileIsShared(const std::string& path, const std::string& origin) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
  const unsigned mode = status.st_mode & 07777;
  if ((mode & 066) == 0) return;
  Complain("warning: key file '%s'%s may be %s by others (mode %04o); make it private with"
           " 'chmod 600'",
           path.c_str(), origin.c_str(),
           (mode & 044) && (mode & 022) ? "read and changed" : (mode & 044) ? "read" : "changed",
           mode);
}

// Reads the key named by the command line or the environment. On failure
// says why (never showing key digits) and returns false.
// *identity is the key file's, taken right after it was read.
bool LoadKey(const CommandLine& command, Key& key, Identity* identity) {
  std::string path;
  std::string origin;
  if (command.key_file_given) {
    path = command.key_file;
  } else if (const char* named = std::getenv(kKeyFileVariable); named != nullptr && *named) {
    path = named;
    origin = std::string(" (named by ") + kKeyFileVariable + ")";
  } else {
    Complain("no key file: give one with --key-file FILE or set %s"
             " (make one with 'quorvel keygen FILE')",
             kKeyFileVariable);
    return false;
  }

  const KeyFileResult result = ReadKeyFile(path.c_str(), key.bytes);
  switch (result.status) {
    case KeyFileStatus::Ok:
      // The identity of the file the key was read from, taken on the
      // descriptor that was read: no name is looked up twice.
      *identity = Identity{true, static_cast<dev_t>(result.identity.volume),
                           static_cast<ino_t>(result.identity.file)};
      WarnIfKeyFileIsShared(path, origin);
      return true;
    case KeyFileStatus::CannotOpen:
    case KeyFileStatus::NotLocated:
      Complain("cannot open key file '%s'%s: %s", path.c_str(), origin.c_str(),
               Reason(result.system_error));
      break;
    case KeyFileStatus::CannotRead:
      Complain("cannot read key file '%s'%s: %s", path.c_str(), origin.c_str(),
               Reason(result.system_error));
      break;
    case KeyFileStatus::TooLarge:
      Complain("key file '%s'%s is not a key: it is larger than %zu bytes", path.c_str(),
               origin.c_str(), kKeyFileLimit);
      break;
    case KeyFileStatus::Malformed:
      Complain("key file '%s'%s is not a key: %s (a key is 32 hexadecimal digits, K1 then K2)",
               path.c_str(), origin.c_str(), KeyTextProblem(result.text));
      break;
  }
  return false;
}

// The source of the work: a file or standard input.
struct Source {
  std::string name;  // for messages: "'path'" or "standard input"
  std::FILE* stream = nullptr;
  bool owned = false;                  // opened here, closed here
  std::optional<std::uint64_t> size;   // when it is a regular file
  Identity identity;                   // when it is a regular file

  ~Source() {
    if (owned && stream != nullptr) std::fclose(stream);
  }
};

// With `regular_only` (the FILEs of -S) a named source is opened without
// waiting and refused unless it is a regular file.
bool OpenSource(const std::string& path, Source& source, bool regular_only = false) {
  if (path == "-") {
    source.name = "standard input";
    source.stream = stdin;
  } else if (regular_only) {
    source.name = "'" + path + "'";
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status;
    if (fd < 0) {
      Complain("cannot open %s: %s", source.name.c_str(), Reason(errno));
      return false;
    }
    const bool looked = fstat(fd, &status) == 0;
    if (!looked || !S_ISREG(status.st_mode)) {
      const int error = looked ? 0 : errno;
      close(fd);
      if (looked && S_ISDIR(status.st_mode)) {
        Complain("cannot read %s: %s", source.name.c_str(), Reason(EISDIR));
      } else {
        Complain("cannot read %s: %s", source.name.c_str(),
                 error != 0 ? Reason(error) : "not a regular file");
      }
      return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    source.stream = flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0
                        ? nullptr
                        : fdopen(fd, "rb");
    if (source.stream == nullptr) {
      const int error = errno;
      close(fd);
      Complain("cannot open %s: %s", source.name.c_str(), Reason(error));
      return false;
    }
    source.owned = true;
  } else {
    source.name = "'" + path + "'";
    source.stream = platform::OpenStream(path.c_str(), "rb");
    if (source.stream == nullptr) {
      Complain("cannot open %s: %s", source.name.c_str(), Reason(errno));
      return false;
    }
    source.owned = true;
  }
  struct stat status;
  if (fstat(fileno(source.stream), &status) != 0) {
    Complain("cannot read %s: %s", source.name.c_str(), Reason(errno));
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    Complain("cannot read %s: %s", source.name.c_str(), Reason(EISDIR));
    return false;
  }
  if (S_ISREG(status.st_mode)) {
    source.size = static_cast<std::uint64_t>(status.st_size);
    source.identity = Identity::Of(status);
  }
  return true;
}

// What a named destination is, decided on what was opened, never on the
// name alone: the name may be switched to another file at any moment.
struct Destination {
  bool in_place = false;  // a device, FIFO or socket, written through `fd`
  int fd = -1;            // when in_place, open for writing
  mode_t mode = 0;        // the mode the finished file gets
};

bool RefuseProtected(const std::string& path, const struct stat& status, const Source& source,
                     const Identity& key_identity) {
  if (key_identity.Is(status)) {
    Complain("refusing to overwrite the key file: '%s' is the key file", path.c_str());
    return true;
  }
  if (source.identity.Is(status)) {
    Complain("refusing to overwrite the source: '%s' is the same file as %s", path.c_str(),
             source.name.c_str());
    return true;
  }
  return false;
}

// Checks a named destination before anything is written: never the source
// or the key file, never a directory, an existing regular file only with
// --force. A regular file is only ever replaced (through the temporary
// file), never opened for writing, so whatever the name leads to when the
// work ends keeps its bytes. A name that leads to no regular file (a
// device, a FIFO, /dev/stdout) is opened for writing without truncating and
// without blocking, and written in place if the descriptor is that same
// file.
bool CheckDestinationFile(const std::string& path, const Source& source,
                          const Identity& key_identity, bool force, Destination* out) {
  out->mode = NewFileMode();
  const int probe = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (probe < 0) {
    struct stat link_status;
    if (lstat(path.c_str(), &link_status) != 0) return true;  // absent (or the create says why)
    // A symbolic link that leads nowhere (or round in a loop): it is
    // replaced, with --force.
    if (!force) {
      Complain("'%s' already exists; use --force to replace it", path.c_str());
      return false;
    }
    return true;
  }
  struct stat status;
  const int stat_result = fstat(probe, &status);
  const int stat_error = errno;
  close(probe);
  if (stat_result != 0) {
    Complain("cannot open '%s': %s", path.c_str(), Reason(stat_error));
    return false;
  }
  if (RefuseProtected(path, status, source, key_identity)) return false;
  if (S_ISDIR(status.st_mode)) {
    Complain("cannot write '%s': %s", path.c_str(), Reason(EISDIR));
    return false;
  }
  if (S_ISREG(status.st_mode)) {
    if (!force) {
      Complain("'%s' already exists; use --force to replace it", path.c_str());
      return false;
    }
    out->mode = status.st_mode & 0777;  // the replaced file's permissions
    return true;
  }

  // Not a regular file: open it, then make sure the descriptor is what was
  // looked at (the name may have been switched meanwhile).
  const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENXIO && S_ISFIFO(status.st_mode)) {
      Complain("cannot open '%s': it is a FIFO that nothing reads", path.c_str());
    } else {
      Complain("cannot open '%s': %s", path.c_str(), Reason(error));
    }
    return false;
  }
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_dev != status.st_dev ||
      opened.st_ino != status.st_ino || S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode)) {
    close(fd);
    Complain("refusing to write '%s': it changed while it was being opened", path.c_str());
    return false;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    close(fd);
    Complain("cannot open '%s': %s", path.c_str(), Reason(error));
    return false;
  }
  out->in_place = true;
  out->fd = fd;
  return true;
}

// Checks a stream the data goes to directly (standard output, a device):
// no cipher text on a terminal, and not the source (standard output may be
// redirected to it, even appending).
bool CheckStreamDestination(std::FILE* stream, const std::string& name, const Source& source,
                            const Identity& key_identity, bool cipher_text) {
  if (cipher_text && isatty(fileno(stream))) {
    Complain("refusing to write cipher text to a terminal (%s); give a DESTINATION file or"
             " redirect standard output",
             name.c_str());
    return false;
  }
  struct stat status;
  if (fstat(fileno(stream), &status) == 0 && key_identity.Is(status)) {
    Complain("refusing to overwrite the key file: %s is the key file", name.c_str());
    return false;
  }
  if (fstat(fileno(stream), &status) == 0 && S_ISREG(status.st_mode) &&
      source.identity.Is(status)) {
    Complain("refusing to overwrite the source: %s is the same file as %s", name.c_str(),
             source.name.c_str());
    return false;
  }
  return true;
}

// Every file this system encrypts is 8k + 1 bytes long (whole blocks and
// one trailer digit). Decrypt refuses other lengths unless --lenient asks
// for the library's reading of them.
bool IsEncryptedLength(std::uint64_t length) { return length % 8 == 1; }

// `already` says what was written before the length showed, if anything.
void ComplainOfLength(const Source& source, std::uint64_t length,
                      const std::string& already = {}) {
  Complain("cannot decrypt %s: it is not an encrypted file (%llu bytes long; every encrypted"
           " file is 8k + 1 bytes)%s; --lenient decrypts it anyway",
           source.name.c_str(), static_cast<unsigned long long>(length), already.c_str());
}

// Refuses, before any byte is written, a source whose length is known and
// wrong.
bool CheckSourceLength(const CommandLine& command, const Source& source) {
  if (command.mode != Mode::Decrypt || command.lenient || !source.size) return true;
  if (IsEncryptedLength(*source.size)) return true;
  ComplainOfLength(source, *source.size);
  return false;
}

// Reads the source and, when `check` is set, fails the read at the end of a
// source of the wrong length, so that nothing is committed. For a source of
// unknown length (a pipe) that is the first moment it shows.
class LengthCheckingReader final : public ByteReader {
 public:
  LengthCheckingReader(ByteReader& inner, bool check) : inner_(inner), check_(check) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size, int* error) override {
    int inner_error = 0;
    const std::size_t got = inner_.Read(buffer, size, &inner_error);
    count_ += got;
    if (inner_error != 0) {
      *error = inner_error;
    } else if (got == 0 && size > 0 && check_ && !IsEncryptedLength(count_)) {
      wrong_length_ = true;
      *error = EILSEQ;
    }
    return got;
  }
  bool wrong_length() const { return wrong_length_; }
  std::uint64_t count() const { return count_; }

 private:
  ByteReader& inner_;
  bool check_;
  bool wrong_length_ = false;
  std::uint64_t count_ = 0;
};

// Counts what reaches the destination, for the message after a failure.
class CountingWriter final : public ByteWriter {
 public:
  explicit CountingWriter(ByteWriter& inner) : inner_(inner) {}
  bool Write(const std::uint8_t* data, std::size_t size, int* error) override {
    if (!inner_.Write(data, size, error)) return false;
    count_ += size;
    return true;
  }
  bool Finish(int* error) override { return inner_.Finish(error); }
  std::uint64_t count() const { return count_; }

 private:
  ByteWriter& inner_;
  std::uint64_t count_ = 0;
};

// A destination stream opened here (a device), closed when it goes.
struct OwnedStream {
  std::FILE* stream = nullptr;
  ~OwnedStream() {
    if (stream != nullptr) std::fclose(stream);
  }
  // Closes it; false with errno set when the close fails.
  bool Close() {
    std::FILE* closing = stream;
    stream = nullptr;
    return std::fclose(closing) == 0;
  }
};


// What every file of a run shares.
struct RunContext {
  RunContext(const CommandLine& command_line, const Key& run_key, Identity key_file)
      : command(command_line), key(run_key), key_identity(key_file) {}
  const CommandLine& command;
  const Key& key;
  Identity key_identity;
  unsigned threads = 1;         // cipher threads for each file
  bool many = false;            // -S: FILEs run side by side
  // -S: the run's counters, for its progress line.
  std::atomic<std::uint64_t>* bytes_done = nullptr;
  ProgressDisplay* run_progress = nullptr;
  std::uint64_t files_total = 0;
  std::atomic<std::uint64_t>* files_done = nullptr;
  std::atomic<std::uint64_t>* files_failed = nullptr;
  std::optional<std::uint64_t> bytes_total;
};

// The progress of one file of a run: adds what it did to the run's count.
struct RunReport {
  const RunContext* run;
  std::uint64_t reported = 0;
  static void Report(void* context, std::uint64_t done) {
    auto* self = static_cast<RunReport*>(context);
    self->run->bytes_done->fetch_add(done - self->reported);
    self->reported = done;
    UpdateRunProgress(*self->run);
  }
  static void UpdateRunProgress(const RunContext& run) {
    std::unique_lock<std::mutex> lock(output_lock, std::try_to_lock);
    if (!lock.owns_lock() || run.run_progress == nullptr) return;
    RunCounts counts;
    counts.files_done = run.files_done->load();
    counts.files_total = run.files_total;
    counts.files_failed = run.files_failed->load();
    counts.bytes_done = run.bytes_done->load();
    counts.bytes_total = run.bytes_total;
    run.run_progress->UpdateRun(counts);
  }
};

// Encrypts or decrypts one SOURCE into one DESTINATION ("-": standard input
// or output). Returns the exit status.
int TransformOne(const RunContext& run, const std::string& source_path,
                 const std::string& destination_path) {
  const CommandLine& command = run.command;
  const Key& key = run.key;
  const Identity& key_identity = run.key_identity;
  const bool encrypting = command.mode == Mode::Encrypt;
  const bool to_stdout = destination_path == "-";
  const std::string destination_name =
      to_stdout ? std::string("standard output") : "'" + destination_path + "'";

  Source source;
  if (!OpenSource(source_path, source, run.many)) return kExitFailure;

  AtomicOutput output;   // a file destination
  OwnedStream device;    // a device destination
  std::FILE* destination = stdout;
  bool to_device = false;
  Destination checked;
  if (!to_stdout) {
    if (!CheckDestinationFile(destination_path, source, key_identity, command.force,
                              &checked)) {
      return kExitFailure;
    }
    to_device = checked.in_place;
    if (to_device) {
      device.stream = fdopen(checked.fd, "wb");
      if (device.stream == nullptr) {
        const int error = errno;
        close(checked.fd);
        Complain("cannot open %s: %s", destination_name.c_str(), Reason(error));
        return kExitFailure;
      }
      destination = device.stream;
    } else if (output.Open(destination_path)) {
      destination = output.stream();
    } else {
      Complain("cannot create %s: %s", destination_name.c_str(), Reason(errno));
      return kExitFailure;
    }
  }
  if ((to_stdout || to_device) &&
      !CheckStreamDestination(destination, destination_name, source, key_identity, encrypting)) {
    return kExitFailure;
  }

  if (!CheckSourceLength(command, source)) return kExitFailure;  // nothing written yet

  std::optional<ProgressDisplay> progress;
  RunReport run_report{&run};
  StreamOptions options;
  if (run.many) {
    options.progress = TransformProgress{&RunReport::Report, &run_report};
  } else if (!command.quiet && isatty(STDERR_FILENO) && !isatty(fileno(destination))) {
    // No progress line when the data itself goes to a terminal: they would
    // mix.
    progress.emplace(stderr, source.size);
    options.progress = TransformProgress{&ProgressDisplay::Report, &*progress};
  }

  // The source is read ahead and the destination written behind on threads
  // of their own; the cipher runs on run.threads threads. The descriptors
  // are used directly: nothing went through the streams' buffers yet.
  const std::size_t chunk = PipelineChunk(run.threads, source.size);
  options.chunk_size = chunk;
  CipherPool pool(run.threads);
  options.executor = &pool;
  // A regular file is read to the length it had when opened, as the
  // library reads it; anything else to its end.
  ReadAhead read_ahead(fileno(source.stream), chunk, source.size);
  std::optional<MeasuredReader> measured;
  if (source.size) measured.emplace(read_ahead, *source.size);
  ByteReader& source_reader = measured ? static_cast<ByteReader&>(*measured) : read_ahead;
  LengthCheckingReader reader(source_reader, command.mode == Mode::Decrypt && !command.lenient);
  WriteBehind write_behind(fileno(destination), chunk);
  CountingWriter writer(write_behind);
  Failure failure = encrypting ? EncryptStream(reader, writer, key.bytes, options)
                               : DecryptStream(reader, writer, key.bytes, options);
  // Every thread ends here, before the output is committed or removed:
  // the reader at once, the writer once what came before a failure is out
  // (nothing after a failed write is written).
  read_ahead.Stop();
  write_behind.Stop();
  if (progress) progress->Finish();
  if (const int error = write_behind.failure(); error != 0) {
    failure = Failure{FailureStep::Write, FileRole::Destination, error};
  }

  if (!failure.ok()) {
    output.Discard();
    if (reader.wrong_length() && failure.step != FailureStep::Write) {
      std::string already;
      if ((to_stdout || to_device) && writer.count() > 0) {
        already = "; " + std::to_string(writer.count()) + " bytes were already written to " +
                  destination_name;
      }
      ComplainOfLength(source, reader.count(), already);
      return kExitFailure;
    }
    switch (failure.step) {
      case FailureStep::Read:
        Complain("cannot read %s: %s", source.name.c_str(), Reason(failure.system_error));
        break;
      case FailureStep::Write:
        Complain("cannot write %s: %s", destination_name.c_str(), Reason(failure.system_error));
        break;
      case FailureStep::BadTrailer:
        Complain("cannot decrypt %s: its last byte is not a trailer digit 0 to 7"
                 " (not an encrypted file, or damaged)",
                 source.name.c_str());
        break;
      default:
        Complain("cannot %s %s: %s", encrypting ? "encrypt" : "decrypt", source.name.c_str(),
                 Reason(failure.system_error));
        break;
    }
    return kExitFailure;
  }

  if (to_device) {
    if (!device.Close()) {
      Complain("cannot write %s: %s", destination_name.c_str(), Reason(errno));
      return kExitFailure;
    }
  } else if (!to_stdout) {
    const CommitResult commit = output.Commit(command.force, checked.mode);
    if (commit.step == CommitStep::Write) {
      Complain("cannot write %s: %s", destination_name.c_str(), Reason(commit.system_error));
      return kExitFailure;
    }
    if (commit.step == CommitStep::Rename) {
      if (commit.system_error == EEXIST) {
        Complain("%s appeared while it was being written; use --force to replace it",
                 destination_name.c_str());
      } else {
        Complain("cannot move the finished file to %s: %s", destination_name.c_str(),
                 Reason(commit.system_error));
      }
      return kExitFailure;
    }
  }
  return kExitSuccess;
}

// The destination of FILE under -S, or false after saying why there is none.
bool SuffixDestination(const CommandLine& command, const std::string& file,
                       std::string* destination) {
  if (command.mode == Mode::Encrypt) {
    *destination = file + command.suffix;
    return true;
  }
  const std::string& suffix = command.suffix;
  const std::size_t slash = file.rfind('/');
  const std::size_t base_length = slash == std::string::npos ? file.size() : file.size() - slash - 1;
  if (!file.ends_with(suffix)) {
    Complain("cannot decrypt '%s': its name does not end in '%s'", file.c_str(), suffix.c_str());
    return false;
  }
  if (base_length <= suffix.size()) {
    Complain("cannot decrypt '%s': its name is only the suffix '%s'", file.c_str(),
             suffix.c_str());
    return false;
  }
  *destination = file.substr(0, file.size() - suffix.size());
  return true;
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, seconds < 60 ? "%.1f s" : "%.0f s", seconds);
  return text;
}

double SecondsSince(ProgressClock::time_point start) {
  return std::chrono::duration<double>(ProgressClock::now() - start).count();
}

// -S: every FILE, side by side on the cores, each as TransformOne does it.
int TransformMany(const CommandLine& command, const Key& key, const Identity& key_identity,
                  unsigned budget) {
  const std::vector<std::string>& files = command.files;
  const std::size_t jobs =
      std::min<std::size_t>({files.size(), budget, kMaxOpenOutputs});
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> files_failed{0};
  RunContext run(command, key, key_identity);
  run.threads = std::max<unsigned>(1, budget / static_cast<unsigned>(jobs));
  run.many = true;
  run.bytes_done = &bytes_done;
  run.files_done = &files_done;
  run.files_failed = &files_failed;
  run.files_total = files.size();
  // The total, when every FILE's size can be looked up now.
  std::uint64_t total = 0;
  bool sized = true;
  for (const std::string& file : files) {
    struct stat status;
    if (stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      total += static_cast<std::uint64_t>(status.st_size);
    } else {
      sized = false;
    }
  }
  if (sized) run.bytes_total = total;

  std::optional<ProgressDisplay> progress;
  if (!command.quiet && isatty(STDERR_FILENO)) {
    progress.emplace(stderr, std::nullopt);
    std::lock_guard<std::mutex> lock(output_lock);
    run.run_progress = &*progress;
    shown_progress = &*progress;
  }

  const ProgressClock::time_point start = ProgressClock::now();
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      if (index >= files.size()) return;
      std::string destination;
      const bool ok = SuffixDestination(command, files[index], &destination) &&
                      TransformOne(run, files[index], destination) == kExitSuccess;
      if (!ok) files_failed.fetch_add(1);
      files_done.fetch_add(1);
      RunReport::UpdateRunProgress(run);
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < jobs; ++i) workers.push_back(StartThreadWithoutSignals(work));
  work();
  for (std::thread& worker : workers) worker.join();

  {
    std::lock_guard<std::mutex> lock(output_lock);
    if (progress) progress->Finish();
    shown_progress = nullptr;
    run.run_progress = nullptr;
  }
  const std::uint64_t failed = files_failed.load();
  if (!command.quiet) {
    const double seconds = SecondsSince(start);
    const std::uint64_t bytes = bytes_done.load();
    const std::uint64_t good = files.size() - failed;
    std::string line = std::string(command.mode == Mode::Encrypt ? "encrypted " : "decrypted ") +
                       std::to_string(good) +
                       (failed > 0 ? " of " + std::to_string(files.size()) : std::string()) +
                       (files.size() == 1 ? " file, " : " files, ") + FormatBytes(bytes) +
                       " in " + SecondsText(seconds);
    if (seconds > 0 && bytes > 0) {
      line += " (" + FormatBytes(static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds)) +
              "/s)";
    }
    if (failed > 0) line += "; " + std::to_string(failed) + " failed";
    Complain("%s", line.c_str());
  }
  return failed > 0 ? kExitFailure : kExitSuccess;
}

}  // namespace

int RunTransform(const CommandLine& command) {
  Key key;
  Identity key_identity;
  if (!LoadKey(command, key, &key_identity)) return kExitFailure;
  const unsigned budget =
      std::min(command.threads != 0 ? command.threads : AvailableCpus(), kMaxThreads);
  if (command.suffix_given) return TransformMany(command, key, key_identity, budget);
  RunContext run(command, key, key_identity);
  run.threads = budget;
  return TransformOne(run, command.source, command.destination);
}

int RunKeygen(const CommandLine& command) {
  const char* path = command.destination.c_str();
  if (WriteNewKeyFile(path)) return kExitSuccess;
  if (errno == EEXIST) {
    Complain("'%s' already exists; keygen never replaces a file", path);
  } else {
    Complain("cannot create '%s': %s", path, Reason(errno));
  }
  return kExitFailure;
}

}  // namespace quorvel::tool
