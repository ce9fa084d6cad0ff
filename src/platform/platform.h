// The one interface behind which the platforms differ. The build picks one
// implementation: platform_posix.cpp or platform_windows.cpp.
#ifndef QUORVEL_PLATFORM_PLATFORM_H
#define QUORVEL_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace quorvel::platform {

// The full path of the loaded library module that contains this code (or
// of the program it is linked into), as the system reports it (dladdr /
// GetModuleFileNameA), always absolute. On POSIX it is taken once, when the
// module is loaded: a path relative to the current directory at that time
// (a relative dlopen) is made absolute then, its folder resolved and its
// file name kept as loaded, so that a later change of directory does not
// move it. Empty if unknown.
std::string ModulePath();

// How the platform names library files, for the caption of the error texts
// and the default key file (module_name.h applies the rule).
enum class ModuleNaming : std::uint8_t {
  Windows,       // "C:\\dir\\Quorvel.dll": the extension starts at the last '.'
  SharedObject,  // "/dir/libquorvel.so.1": the extension starts at ".so"
};
ModuleNaming ModuleNamingRule();

// The folder where administrators keep the library's default key file,
// "/etc/quorvel" on POSIX; null on Windows, where the default key file stays
// beside the module.
const char* KeyFolder();

// Shows one error text to the interactive user under `caption` (standard
// error on POSIX; a message box on Windows) and returns when it has been
// shown (on Windows, dismissed). `text` is a narrow string: ASCII, or code
// page 936 for the Chinese text; a path inside a text is in the system's own
// narrow encoding. On POSIX a text that is not valid UTF-8 is taken as code
// page 936 and converted to the locale's character set (UTF-8 when the
// locale's cannot hold it); the caption and text go out in one write.
void ShowError(const std::string& caption, const char* text);

// The identity of an existing file: equal for two names of the same file
// (hard links, symbolic links, other spellings), different otherwise.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A file the library opened by name for one call, closed when it goes out
// of scope. Everything about the file is decided on what was opened, never
// again on the name: a name that changes meanwhile changes nothing. There is
// no buffering: Read and Write go to the system as they are called. Each
// failing function returns false with errno set.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading. It never waits: a FIFO or device is
  // opened without waiting for a partner (IsRegular then tells what it is).
  // A folder: POSIX opens it (IsRegular says EISDIR), Windows fails with
  // EISDIR. A null path fails with EINVAL.
  bool OpenForReading(const char* path);

  // Opens a file for writing, created (0666 less the umask) when missing and
  // NEVER truncated (Truncate does that once the file is known). It never
  // waits: a FIFO without a reader fails (ENXIO). A folder fails (EISDIR).
  bool OpenForWriting(const char* path);

  bool is_open() const { return handle_ != kNone; }

  // The identity of the open file (the same as IdentifyFile gives for any
  // of its names).
  bool Identify(FileIdentity* identity) const;

  // True when the open file is a regular file. Otherwise false with errno
  // EISDIR for a folder, EINVAL for any other kind (FIFO, device, socket).
  bool IsRegular() const;

  // The length of the open regular file (64-bit) as it was when opened, or
  // 0 after Truncate. The identity, the kind and the length are taken once,
  // from what was opened, so asking for them costs no further system call
  // on POSIX.
  bool Length(std::uint64_t* length) const;

  // Cuts the open file to length 0. Call it before anything was read or
  // written: the file position stays where opening put it, at the start.
  bool Truncate();

  // Reads up to `size` bytes; *got is 0 at the end. Interruptions are
  // retried.
  bool Read(void* buffer, std::size_t size, std::size_t* got);

  // Writes all `size` bytes, going on after short writes and interruptions.
  bool Write(const void* data, std::size_t size);

  // Puts what was written to an open regular file on stable storage
  // (fdatasync; FlushFileBuffers on Windows) and returns once the system
  // says it is there: its data and what reading it back needs (its length),
  // not its times. Anything else (a device, a FIFO, a pipe) is not flushed:
  // true at once, never waiting on a reader or a device. A regular file
  // whose file system cannot flush it (fdatasync's EINVAL or EROFS, as for
  // a file of /proc; ERROR_INVALID_FUNCTION or ERROR_NOT_SUPPORTED on
  // Windows) gives true too: every byte was written and there is nothing
  // more to do. False only when the flush failed (EIO, ENOSPC, EDQUOT; a
  // full disk or a device error on Windows).
  bool Flush();

  // Closes the file; false with errno when closing reported an error (the
  // file is closed all the same). Closing a closed File does nothing.
  bool Close();

 private:
  static constexpr std::intptr_t kNone = -1;  // also INVALID_HANDLE_VALUE
  std::intptr_t handle_ = kNone;              // a descriptor or a HANDLE
  // What opening found (POSIX keeps them; Windows asks the handle).
  void Take(const FileIdentity& identity, std::uint64_t length, int kind_error);
  FileIdentity identity_;
  std::uint64_t length_ = 0;
  int kind_error_ = 0;  // 0 for a regular file, else EISDIR or EINVAL
};

// Looks up the identity of the file `path` names. Returns false, with errno
// set, when it does not exist or cannot be looked up.
bool IdentifyFile(const char* path, FileIdentity* identity);

// The value of the environment variable `name` (getenv on POSIX; on Windows
// the process's own environment, GetEnvironmentVariableA, which a host
// changes with SetEnvironmentVariable or any run-time library's putenv).
// Returns false when it is not set.
bool EnvironmentValue(const char* name, std::string* value);

// Opens a file stream in binary `mode` ("rb" or "wb") with read and write
// sharing where the platform has sharing modes. Returns nullptr with errno
// set on failure (EISDIR for a folder where the platform cannot open one).
std::FILE* OpenStream(const char* path, const char* mode);

// Keeps the signals that the writes of this layer (File::Write, ShowError)
// can raise (SIGPIPE for a pipe nobody reads, SIGXFSZ past the file size
// limit) from reaching the host while it lives: it blocks them in the
// calling thread (a write then fails with EPIPE or EFBIG instead), and when
// it goes away consumes those that its thread's writes raised meanwhile and
// restores the thread's mask. Signal dispositions are never changed, and a
// signal that was pending before stays pending. A write raises one only
// when it fails (EPIPE, EFBIG) or writes short, and those writes note it:
// when the thread had neither signal blocked and no write was noted, the
// guard costs two system calls (block, unblock) and asks nothing more.
// Does nothing where writes raise no signals (Windows).
class WriteSignalGuard {
 public:
  WriteSignalGuard() noexcept;
  ~WriteSignalGuard();
  WriteSignalGuard(const WriteSignalGuard&) = delete;
  WriteSignalGuard& operator=(const WriteSignalGuard&) = delete;

 private:
  unsigned blocked_ = 0;         // the signals this guard blocked, one bit each
  unsigned pending_before_ = 0;  // the signals already pending when it began
  unsigned outer_noted_ = 0;     // what an enclosing guard had noted when it began
};

}  // namespace quorvel::platform

#endif  // QUORVEL_PLATFORM_PLATFORM_H
