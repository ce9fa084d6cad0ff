// The platform layer on POSIX systems (Linux and the like).
#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/platform.h"

namespace quorvel::platform {
namespace {

// The encoding of the library's non-ASCII text.
constexpr const char* kTextEncoding = "GBK";

bool IsValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t follow = 0;
    unsigned int least = 0;
    unsigned int value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      follow = 1, least = 0x80, value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      follow = 2, least = 0x800, value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      follow = 3, least = 0x10000, value = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i <= follow) return false;
    for (std::size_t k = 1; k <= follow; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = value << 6 | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += follow + 1;
  }
  return true;
}

// Converts `text` from kTextEncoding to `charset`; false when iconv cannot
// (the charset is unknown or cannot hold a character).
bool Convert(const std::string& text, const char* charset, std::string* out) {
  iconv_t converter = iconv_open(charset, kTextEncoding);
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  std::string result(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* to = result.data();
  std::size_t to_left = result.size();
  const bool ok = iconv(converter, &in, &in_left, &to, &to_left) != static_cast<std::size_t>(-1) &&
                  iconv(converter, nullptr, nullptr, &to, &to_left) != static_cast<std::size_t>(-1);
  iconv_close(converter);
  if (!ok || in_left != 0) return false;
  result.resize(result.size() - to_left);
  *out = std::move(result);
  return true;
}

// The text as the current locale shows it. The locale is the host's; it is
// only asked, never changed.
std::string ForLocale(const std::string& text) {
  if (IsValidUtf8(text)) return text;
  const char* charset = nl_langinfo(CODESET);
  std::string converted;
  // The C locale's charset is ASCII, which holds none of the text.
  if (charset != nullptr && charset[0] != '\0' && std::strcmp(charset, "ANSI_X3.4-1968") != 0 &&
      Convert(text, charset, &converted)) {
    return converted;
  }
  if (Convert(text, "UTF-8", &converted)) return converted;
  return text;
}

}  // namespace

namespace {

// The path dladdr reports for this module, made absolute against the
// current directory when it is relative (as it is after a relative dlopen):
// its folder through realpath, its file name as loaded.
std::string AbsoluteModulePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&AbsoluteModulePath), &info) == 0 ||
      info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    return {};
  }
  const std::string path = info.dli_fname;
  if (path[0] == '/') return path;
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char resolved[PATH_MAX];
  if (realpath(folder.c_str(), resolved) == nullptr) return path;
  const std::string absolute = resolved;
  return absolute == "/" ? "/" + name : absolute + "/" + name;
}

}  // namespace

std::string ModulePath() {
  static const std::string path = AbsoluteModulePath();
  return path;
}

namespace {
// Takes the path while the module is loaded, before any host code that
// runs later can change the current directory.
[[maybe_unused]] const bool module_path_taken = (ModulePath(), true);
}  // namespace

ModuleNaming ModuleNamingRule() { return ModuleNaming::SharedObject; }

const char* KeyFolder() { return "/etc/quorvel"; }

namespace {

// The signals a write can raise, one bit each in WriteSignalGuard's sets.
constexpr int kWriteSignals[] = {SIGPIPE, SIGXFSZ};
constexpr unsigned kPipeBit = 1u << 0;
constexpr unsigned kFileSizeBit = 1u << 1;
constexpr unsigned kAllWriteSignals = kPipeBit | kFileSizeBit;

// The signals that this thread's writes may have raised since the innermost
// WriteSignalGuard began. The kernel raises SIGPIPE only for a write that
// fails with EPIPE or is cut short by the reader going away, and SIGXFSZ
// only for one that fails with EFBIG; a write that did all it was asked
// raised neither.
thread_local unsigned noted_write_signals = 0;

// Notes what a write of `wanted` bytes that returned `result` (errno set
// when negative) may have raised.
void NoteWrite(std::size_t wanted, ssize_t result) {
  if (result >= 0 && static_cast<std::size_t>(result) == wanted) return;
  if (result >= 0) {
    noted_write_signals |= kAllWriteSignals;  // short: the reader went, or the limit
  } else if (errno == EPIPE) {
    noted_write_signals |= kPipeBit;
  } else if (errno == EFBIG) {
    noted_write_signals |= kFileSizeBit;
  }
}

}  // namespace

void ShowError(const std::string& caption, const char* text) {
  const std::string message = caption + ": " + ForLocale(text != nullptr ? text : "");
  // One write, so that texts of calls on other threads do not interleave. A
  // short write or an error is not retried: there is nowhere to report it.
  const ssize_t written = write(STDERR_FILENO, message.data(), message.size());
  NoteWrite(message.size(), written);
}

namespace {

// The write signals pending for the calling thread (its own and the
// process's), one bit each as in kWriteSignals.
unsigned PendingWriteSignals() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return 0;
  unsigned bits = 0;
  for (unsigned bit = 0; bit < std::size(kWriteSignals); ++bit) {
    if (sigismember(&pending, kWriteSignals[bit]) == 1) bits |= 1u << bit;
  }
  return bits;
}

// Puts errno back as it was, so that a guard leaves a call's errno alone.
struct ErrnoRestorer {
  int saved;
  ~ErrnoRestorer() { errno = saved; }
};

}  // namespace

WriteSignalGuard::WriteSignalGuard() noexcept {
  const ErrnoRestorer restore{errno};
  outer_noted_ = noted_write_signals;
  noted_write_signals = 0;
  sigset_t write_signals;
  sigemptyset(&write_signals);
  for (int number : kWriteSignals) sigaddset(&write_signals, number);
  // One call blocks them and tells what the mask was: only what was not
  // blocked before is unblocked again.
  sigset_t before;
  sigemptyset(&before);
  if (pthread_sigmask(SIG_BLOCK, &write_signals, &before) != 0) return;
  for (unsigned bit = 0; bit < std::size(kWriteSignals); ++bit) {
    if (sigismember(&before, kWriteSignals[bit]) != 1) blocked_ |= 1u << bit;
  }
  // Pending now (before any write of the call): the host's, left alone. A
  // signal the thread did not block was delivered rather than left
  // pending, so only one the host blocked can be pending.
  if (blocked_ != kAllWriteSignals) pending_before_ = PendingWriteSignals();
}

WriteSignalGuard::~WriteSignalGuard() {
  const ErrnoRestorer restore{errno};
  const unsigned noted = noted_write_signals;
  noted_write_signals = outer_noted_ | noted;  // an enclosing guard takes them too
  // A signal pending now but not before, that a write noted, was raised
  // during the call by its own writes: taken here, it never reaches the
  // host. Without a noted write there is nothing to take.
  const unsigned raised = noted != 0 ? PendingWriteSignals() & ~pending_before_ & noted : 0;
  sigset_t to_unblock;
  sigemptyset(&to_unblock);
  for (unsigned bit = 0; bit < std::size(kWriteSignals); ++bit) {
    const int number = kWriteSignals[bit];
    if ((raised & 1u << bit) != 0) {
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, number);
      const timespec no_wait{0, 0};
      while (sigtimedwait(&only, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    if ((blocked_ & 1u << bit) != 0) sigaddset(&to_unblock, number);
  }
  if (blocked_ != 0) pthread_sigmask(SIG_UNBLOCK, &to_unblock, nullptr);
}

bool IdentifyFile(const char* path, FileIdentity* identity) {
  struct stat status;
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (stat(path, &status) != 0) return false;
  *identity = FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                           static_cast<std::uint64_t>(status.st_ino)};
  return true;
}

namespace {

// Opens `path` with `flags` without waiting for a partner (O_NONBLOCK: a
// FIFO or a device does not block the open) and without taking a terminal
// as the controlling one (O_NOCTTY), and takes what was opened, with one
// fstat, into *status. A regular file keeps O_NONBLOCK, which means nothing
// for regular files; anything else has it cleared unless
// `keep_nonblocking_unless_regular`, so that a device or a FIFO with a
// partner is then read or written as usual. Returns the descriptor, or -1
// with errno set.
int OpenWithoutWaiting(const char* path, int flags, bool keep_nonblocking_unless_regular,
                       struct stat* status) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int descriptor;
  do {
    descriptor = open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return -1;
  if (fstat(descriptor, status) != 0 ||
      (!S_ISREG(status->st_mode) && !keep_nonblocking_unless_regular &&
       fcntl(descriptor, F_SETFL, 0) != 0)) {  // no O_APPEND, O_NONBLOCK, ... to keep
    const int error = errno;
    close(descriptor);
    errno = error;
    return -1;
  }
  return descriptor;
}

FileIdentity IdentityOf(const struct stat& status) {
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino)};
}
std::uint64_t LengthOf(const struct stat& status) {
  return status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}
int KindErrorOf(const struct stat& status) {
  return S_ISREG(status.st_mode) ? 0 : S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
}

}  // namespace

File::~File() { Close(); }

bool File::OpenForReading(const char* path) {
  Close();
  struct stat status;
  handle_ = OpenWithoutWaiting(path, O_RDONLY, true, &status);
  if (is_open()) Take(IdentityOf(status), LengthOf(status), KindErrorOf(status));
  return is_open();
}

bool File::OpenForWriting(const char* path) {
  Close();
  struct stat status;
  handle_ = OpenWithoutWaiting(path, O_WRONLY | O_CREAT, false, &status);
  if (is_open()) Take(IdentityOf(status), LengthOf(status), KindErrorOf(status));
  return is_open();
}

void File::Take(const FileIdentity& identity, std::uint64_t length, int kind_error) {
  identity_ = identity;
  length_ = length;
  kind_error_ = kind_error;
}

bool File::Identify(FileIdentity* identity) const {
  if (!is_open()) {
    errno = EBADF;
    return false;
  }
  *identity = identity_;
  return true;
}

bool File::IsRegular() const {
  if (!is_open()) {
    errno = EBADF;
    return false;
  }
  if (kind_error_ == 0) return true;
  errno = kind_error_;
  return false;
}

bool File::Length(std::uint64_t* length) const {
  if (!IsRegular()) return false;
  *length = length_;
  return true;
}

bool File::Truncate() {
  if (!is_open()) {
    errno = EBADF;
    return false;
  }
  if (length_ == 0) return true;  // nothing to cut (a file just created)
  int result;
  do {
    result = ftruncate(static_cast<int>(handle_), 0);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return false;
  length_ = 0;
  return true;
}

bool File::Read(void* buffer, std::size_t size, std::size_t* got) {
  *got = 0;
  if (handle_ < 0) {
    errno = EBADF;
    return false;
  }
  ssize_t result;
  do {
    result = read(static_cast<int>(handle_), buffer, size);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return false;
  *got = static_cast<std::size_t>(result);
  return true;
}

bool File::Write(const void* data, std::size_t size) {
  if (handle_ < 0) {
    errno = EBADF;
    return false;
  }
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t result = write(static_cast<int>(handle_), next, size);
    NoteWrite(size, result);
    if (result < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (result == 0) {  // not an error the system names; never loop on it
      errno = EIO;
      return false;
    }
    next += result;
    size -= static_cast<std::size_t>(result);
  }
  return true;
}

bool File::Flush() {
  if (handle_ < 0) {
    errno = EBADF;
    return false;
  }
  if (kind_error_ != 0) return true;  // not a regular file: nothing to flush
  int result;
  do {
    result = fdatasync(static_cast<int>(handle_));
  } while (result != 0 && errno == EINTR);
  // A file the file system cannot synchronise (EINVAL, EROFS: a file of
  // /proc, a special file system) holds what was written as well as it ever
  // will: not a failure. A flush that failed (EIO, ENOSPC, EDQUOT) is.
  return result == 0 || errno == EINVAL || errno == EROFS;
}

bool File::Close() {
  if (handle_ < 0) return true;
  const int descriptor = static_cast<int>(handle_);
  handle_ = kNone;
  // Linux closes the descriptor even when close fails (EINTR included):
  // never retried, or another thread's new descriptor could be closed.
  return close(descriptor) == 0 || errno == EINTR;
}

bool EnvironmentValue(const char* name, std::string* value) {
  const char* found = std::getenv(name);
  if (found == nullptr) return false;
  *value = found;
  return true;
}

std::FILE* OpenStream(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // "e": close on exec, so that a host's child processes do not inherit the
  // files of a call.
  const std::string with_cloexec = std::string(mode) + "e";
  return std::fopen(path, with_cloexec.c_str());
}

}  // namespace quorvel::platform
