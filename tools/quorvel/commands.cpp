#include "commands.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "des/wipe.h"
#include "filecrypt/transform.h"
#include "keygen.h"
#include "module/key_setting.h"
#include "module/messages.h"
#include "platform/platform.h"
#include "output_file.h"
#include "progress.h"

namespace quorvel::tool {
namespace {

// One message line on standard error: "quorvel: " and the text.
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
  std::fputs(line.c_str(), stderr);
}

const char* Reason(int error) { return std::strerror(error != 0 ? error : EIO); }

// The 16 key bytes, wiped when they go.
struct Key {
  std::uint8_t bytes[16] = {};
  ~Key() { WipeBytes(bytes, sizeof bytes); }
};

// Reads the key named by the command line or the environment. On failure
// says why (never showing key digits) and returns false.
bool LoadKey(const CommandLine& command, Key& key) {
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
  bool identified = false;             // identity below is valid
  platform::FileIdentity identity;

  ~Source() {
    if (owned && stream != nullptr) std::fclose(stream);
  }
};

bool OpenSource(const std::string& path, Source& source) {
  if (path == "-") {
    source.name = "standard input";
    source.stream = stdin;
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
    source.identified = platform::IdentifyStream(source.stream, &source.identity);
  }
  return true;
}

// Checks a named destination before anything is written: never the source,
// never a directory, an existing regular file only with --force. Sets
// *device when the name exists and is no regular file (a device, a FIFO,
// /dev/stdout): that is written in place, never replaced.
bool CheckDestinationFile(const std::string& path, const Source& source, bool force,
                          bool* device) {
  *device = false;
  struct stat link_status;
  if (lstat(path.c_str(), &link_status) != 0) return true;  // absent (or the create says why)

  platform::FileIdentity identity;
  if (source.identified && platform::IdentifyFile(path.c_str(), &identity) &&
      identity == source.identity) {
    Complain("refusing to overwrite the source: '%s' is the same file as %s", path.c_str(),
             source.name.c_str());
    return false;
  }
  struct stat status;
  if (stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) {
      Complain("cannot write '%s': %s", path.c_str(), Reason(EISDIR));
      return false;
    }
    if (!S_ISREG(status.st_mode)) {
      *device = true;
      return true;
    }
  }
  if (!force) {
    Complain("'%s' already exists; use --force to replace it", path.c_str());
    return false;
  }
  return true;
}

// Checks a stream the data goes to directly (standard output, a device):
// no cipher text on a terminal, and not the source (standard output may be
// redirected to it, even appending).
bool CheckStreamDestination(std::FILE* stream, const std::string& name, const Source& source,
                            bool cipher_text) {
  if (cipher_text && isatty(fileno(stream))) {
    Complain("refusing to write cipher text to a terminal (%s); give a DESTINATION file or"
             " redirect standard output",
             name.c_str());
    return false;
  }
  platform::FileIdentity identity;
  struct stat status;
  if (source.identified && fstat(fileno(stream), &status) == 0 && S_ISREG(status.st_mode) &&
      platform::IdentifyStream(stream, &identity) && identity == source.identity) {
    Complain("refusing to overwrite the source: %s is the same file as %s", name.c_str(),
             source.name.c_str());
    return false;
  }
  return true;
}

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

}  // namespace

int RunTransform(const CommandLine& command) {
  const bool encrypting = command.mode == Mode::Encrypt;
  const bool to_stdout = command.destination == "-";
  const std::string destination_name =
      to_stdout ? std::string("standard output") : "'" + command.destination + "'";

  Key key;
  if (!LoadKey(command, key)) return kExitFailure;

  Source source;
  if (!OpenSource(command.source, source)) return kExitFailure;

  AtomicOutput output;   // a file destination
  OwnedStream device;    // a device destination
  std::FILE* destination = stdout;
  bool to_device = false;
  if (!to_stdout) {
    if (!CheckDestinationFile(command.destination, source, command.force, &to_device)) {
      return kExitFailure;
    }
    if (to_device) {
      device.stream = platform::OpenStream(command.destination.c_str(), "wb");
      if (device.stream == nullptr) {
        Complain("cannot open %s: %s", destination_name.c_str(), Reason(errno));
        return kExitFailure;
      }
      destination = device.stream;
    } else if (output.Open(command.destination)) {
      destination = output.stream();
    } else {
      Complain("cannot create %s: %s", destination_name.c_str(), Reason(errno));
      return kExitFailure;
    }
  }
  if ((to_stdout || to_device) &&
      !CheckStreamDestination(destination, destination_name, source, encrypting)) {
    return kExitFailure;
  }

  std::optional<ProgressDisplay> progress;
  TransformProgress report;
  // No progress line when the data itself goes to a terminal: they would mix.
  if (!command.quiet && isatty(STDERR_FILENO) && !isatty(fileno(destination))) {
    progress.emplace(stderr, source.size);
    report = TransformProgress{&ProgressDisplay::Report, &*progress};
  }

  StdioReader reader(source.stream);
  StdioWriter writer(destination);
  const Failure failure = encrypting ? EncryptStream(reader, writer, key.bytes, report)
                                     : DecryptStream(reader, writer, key.bytes, report);
  if (progress) progress->Finish();

  if (!failure.ok()) {
    output.Discard();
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
    const CommitResult commit = output.Commit(command.force, NewFileMode());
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
