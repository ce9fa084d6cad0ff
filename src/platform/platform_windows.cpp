// The platform layer on 32-bit Windows: the module path from the loader, the
// error text as a message box, file identity from the file system, and
// streams of the C run-time opened with read and write sharing.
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

HANDLE StreamHandle(std::FILE* stream) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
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

bool IdentifyStream(std::FILE* stream, FileIdentity* identity) {
  HANDLE handle = StreamHandle(stream);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  return IdentifyHandle(handle, identity);
}

bool IsRegularFile(std::FILE* stream) {
  HANDLE handle = StreamHandle(stream);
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

bool StreamLength(std::FILE* stream, std::uint64_t* length) {
  const __int64 position = _ftelli64(stream);
  if (position < 0 || _fseeki64(stream, 0, SEEK_END) != 0) return false;
  const __int64 end = _ftelli64(stream);
  const bool restored = _fseeki64(stream, position, SEEK_SET) == 0;
  if (end < 0 || !restored) return false;
  *length = static_cast<std::uint64_t>(end);
  return true;
}

bool EnvironmentValue(const char* name, std::string* value) {
  std::string buffer(256, '\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableA(name, buffer.data(), static_cast<DWORD>(buffer.size()));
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
