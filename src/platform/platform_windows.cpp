// The platform layer on Windows (32-bit and 64-bit): the module path from the
// loader, the error text as a message box, file identity from the file
// system, files opened with CreateFileA and streams of the C run-time, both
// with read and write sharing. Only functions the KERNEL32 of Windows XP SP3
// (and of XP x64) has.
#include "platform/platform.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <io.h>
#include <share.h>

namespace quorvel::platform {
namespace {

// errno for the Win32 error of a failed file look-up.
int ErrnoFromWin32(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_NOT_READY:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    default:
      return EIO;
  }
}

bool IdentifyHandle(HANDLE handle, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    errno = ErrnoFromWin32(GetLastError());
    return false;
  }
  identity->volume = info.dwVolumeSerialNumber;
  identity->file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// True for a file on disk that is no folder; else false with errno EISDIR
// for a folder, EINVAL for anything else (a device, a pipe, no handle).
bool IsRegularHandle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle, &info)) {
    errno = EINVAL;
    return false;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    errno = EISDIR;
    return false;
  }
  return true;
}

// The top of the parent chain of `window` (GetParent gives the owner of a
// pop-up, so owned pop-ups lead to the window that owns them).
HWND TopOfParentChain(HWND window) {
  for (HWND parent = GetParent(window); parent != nullptr; parent = GetParent(window)) {
    window = parent;
  }
  return window;
}

}  // namespace

std::string ModulePath() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&ModulePath), &module)) {
    return {};
  }
  // A path longer than the buffer comes back cut to its size: try larger.
  for (DWORD size = MAX_PATH + 1; size <= 32768; size *= 2) {
    std::string path(size, '\0');
    const DWORD length = GetModuleFileNameA(module, path.data(), size);
    if (length == 0) return {};
    if (length < size) {
      path.resize(length);
      return path;
    }
  }
  return {};
}

ModuleNaming ModuleNamingRule() { return ModuleNaming::Windows; }

const char* KeyFolder() { return nullptr; }

// Writes raise no signals on Windows: nothing to keep from the host.
WriteSignalGuard::WriteSignalGuard() noexcept = default;
WriteSignalGuard::~WriteSignalGuard() = default;

void ShowError(const std::string& caption, const char* text) {
  // The owner: the active window of this thread, out of any child windows,
  // then its last active pop-up. No active window: no owner.
  HWND window = GetActiveWindow();
  while (window != nullptr && (GetWindowLongA(window, GWL_STYLE) & WS_CHILD) != 0) {
    window = GetParent(window);
  }
  HWND owner = nullptr;
  HWND disabled_top = nullptr;
  if (window != nullptr) {
    owner = GetLastActivePopup(window);
    // The system disables the owner while the box is up; the top-level
    // window above it is disabled here when it is another window.
    HWND top = TopOfParentChain(window);
    if (top != owner && IsWindowEnabled(top)) {
      EnableWindow(top, FALSE);
      disabled_top = top;
    }
  }
  // Application-modal (MB_APPLMODAL is 0). When the box cannot be shown,
  // MessageBoxA returns 0 at once and the call simply goes on.
  MessageBoxA(owner, text, caption.c_str(), MB_OK | MB_ICONEXCLAMATION);
  if (disabled_top != nullptr) EnableWindow(disabled_top, TRUE);
}

bool IdentifyFile(const char* path, FileIdentity* identity) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = ErrnoFromWin32(GetLastError());
    return false;
  }
  const bool found = IdentifyHandle(handle, identity);
  const int saved = errno;
  CloseHandle(handle);
  errno = saved;
  return found;
}

bool EnvironmentValue(const char* name, std::string* value) {
  std::string buffer(256, '\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableA(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      // Unset, or set to the empty string.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      value->clear();
      return true;
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      *value = std::move(buffer);
      return true;
    }
    buffer.resize(length);  // the size it needs, its NUL included
  }
}

namespace {

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// errno for the last Win32 error, EISDIR when `path` names a folder (which
// CreateFileA refuses with "access denied").
int OpenError(const char* path) {
  const int error = ErrnoFromWin32(GetLastError());
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
             ? EISDIR
             : error;
}

// Opens `path` with read and write sharing (no deletion), as the run-time
// library's streams of the library always did.
std::intptr_t OpenShared(const char* path, DWORD access, DWORD disposition) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  HANDLE handle = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = OpenError(path);
    return -1;
  }
  return reinterpret_cast<std::intptr_t>(handle);
}

bool Fail(DWORD error) {
  errno = ErrnoFromWin32(error);
  return false;
}

}  // namespace

File::~File() { Close(); }

bool File::OpenForReading(const char* path) {
  Close();
  handle_ = OpenShared(path, GENERIC_READ, OPEN_EXISTING);
  return is_open();
}

bool File::OpenForWriting(const char* path) {
  Close();
  // OPEN_ALWAYS: created when missing, an existing file kept as it is.
  handle_ = OpenShared(path, GENERIC_WRITE, OPEN_ALWAYS);
  return is_open();
}

bool File::Identify(FileIdentity* identity) const {
  if (!is_open()) {
    errno = EBADF;
    return false;
  }
  return IdentifyHandle(AsHandle(handle_), identity);
}

bool File::IsRegular() const { return IsRegularHandle(AsHandle(handle_)); }

bool File::Length(std::uint64_t* length) const {
  if (!is_open()) {
    errno = EBADF;
    return false;
  }
  DWORD high = 0;
  SetLastError(NO_ERROR);
  const DWORD low = GetFileSize(AsHandle(handle_), &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return Fail(GetLastError());
  *length = static_cast<std::uint64_t>(high) << 32 | low;
  return true;
}

bool File::Truncate() {
  if (!is_open()) {
    errno = EBADF;
    return false;
  }
  LONG high = 0;
  SetLastError(NO_ERROR);
  if (SetFilePointer(AsHandle(handle_), 0, &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR) {
    return Fail(GetLastError());
  }
  if (!SetEndOfFile(AsHandle(handle_))) return Fail(GetLastError());
  return true;
}

bool File::Read(void* buffer, std::size_t size, std::size_t* got) {
  *got = 0;
  if (!is_open()) {
    errno = EBADF;
    return false;
  }
  const DWORD wanted = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  DWORD read = 0;
  if (!ReadFile(AsHandle(handle_), buffer, wanted, &read, nullptr)) {
    // The writing end of a pipe closed: the end, as on POSIX.
    if (GetLastError() == ERROR_BROKEN_PIPE) return true;
    return Fail(GetLastError());
  }
  *got = read;
  return true;
}

bool File::Write(const void* data, std::size_t size) {
  if (!is_open()) {
    errno = EBADF;
    return false;
  }
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD wanted = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(AsHandle(handle_), next, wanted, &written, nullptr)) return Fail(GetLastError());
    if (written == 0) {
      errno = EIO;
      return false;
    }
    next += written;
    size -= written;
  }
  return true;
}

bool File::Flush() {
  if (!is_open()) {
    errno = EBADF;
    return false;
  }
  // Only a regular file: a pipe's FlushFileBuffers would wait until its
  // reader has read everything.
  if (!IsRegularHandle(AsHandle(handle_))) return true;
  if (!FlushFileBuffers(AsHandle(handle_))) {
    // A file system that has no flush (ERROR_INVALID_FUNCTION,
    // ERROR_NOT_SUPPORTED) holds what was written as well as it ever will:
    // not a failure. A flush that failed (a full disk, a device error) is.
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED) return true;
    return Fail(error);
  }
  return true;
}

bool File::Close() {
  if (!is_open()) return true;
  HANDLE handle = AsHandle(handle_);
  handle_ = kNone;
  if (!CloseHandle(handle)) return Fail(GetLastError());
  return true;
}

std::FILE* OpenStream(const char* path, const char* mode) {
  if (path == nullptr) {  // the run-time library would stop the process
    errno = EINVAL;
    return nullptr;
  }
  std::FILE* stream = _fsopen(path, mode, _SH_DENYNO);
  if (stream == nullptr) {
    // The run-time library says EACCES for a folder; say what it is.
    const int error = errno;
    const DWORD attributes = GetFileAttributesA(path);
    errno = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                ? EISDIR
                : error;
  }
  return stream;
}

}  // namespace quorvel::platform
