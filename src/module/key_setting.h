// The key setting: the 16-byte key (K1 then K2) read from the key file at
// every call; nothing of it is kept between calls.
//
// The key file is named by QUORVEL_KEY_FILE in the environment. When that is
// unset or empty it is named after the library: its file name without
// extension, with ".key". On POSIX it is in the key folder
// (/etc/quorvel/libquorvel.key for libquorvel.so.1; a copy libother.so reads
// /etc/quorvel/libother.key); a key file still in its former place beside
// the library (libquorvel.key beside libquorvel.so.1) is read while the key
// folder has none. On Windows it is beside the library (Quorvel.key beside
// Quorvel.dll). It holds 32 hexadecimal digits (either case), K1 then K2,
// optionally surrounded by white space (space, tab, CR, LF, VT, FF), and
// nothing else.
#ifndef QUORVEL_MODULE_KEY_SETTING_H
#define QUORVEL_MODULE_KEY_SETTING_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace quorvel {

// The largest key file that is read; a larger one is refused unread.
inline constexpr std::size_t kKeyFileLimit = 4096;

// The name of the environment variable that names the key file.
inline constexpr const char* kKeyFileVariable = "QUORVEL_KEY_FILE";

// What is wrong with a key text, checked in this order.
enum class KeyTextResult : std::uint8_t {
  Ok,
  BadCharacter,   // a byte that is neither a hex digit nor white space
  Empty,          // no hex digits at all
  TooManyDigits,  // more than 32 hex digits
  TooFewDigits,   // fewer than 32 hex digits
  SplitDigits,    // 32 hex digits, but with white space between them
};

// Parses `size` bytes of key text (not NUL-terminated; a NUL byte is a bad
// character). On Ok writes the 16 key bytes to `key`; otherwise sets all 16
// bytes of `key` to zero. `text` may be null when `size` is 0.
KeyTextResult ParseKeyText(const char* text, std::size_t size, std::uint8_t key[16]);

// Where the key file was looked for, and why there.
enum class KeyFileOrigin : std::uint8_t {
  Environment,   // named by QUORVEL_KEY_FILE
  BesideModule,  // beside the library: Windows's default, POSIX's former one
  Unknown,       // QUORVEL_KEY_FILE unset and the library's path unknown
  KeyFolder,     // the default in the key folder (POSIX)
};

struct KeyFileLocation {
  std::string path;  // empty when origin is Unknown
  KeyFileOrigin origin = KeyFileOrigin::Unknown;
};

// Where to look: `first`, and when that is the key folder's file and it does
// not exist, the former place beside the library (empty when there is none
// to try).
struct KeyFilePlaces {
  KeyFileLocation first;
  std::string former;
};

// The default places for the module `module_path` under `naming`: in
// `key_folder` with the former place beside the module, or, when
// `key_folder` is null, beside the module alone. Unknown when `module_path`
// is empty.
KeyFilePlaces DefaultKeyFilePlaces(const std::string& module_path, platform::ModuleNaming naming,
                                   const char* key_folder);

// Finds the key file from the environment, else the defaults of the module
// (platform::ModulePath, platform::KeyFolder).
KeyFilePlaces LocateKeyFile();

enum class KeyFileStatus : std::uint8_t {
  Ok,
  NotLocated,  // no path to look at (origin Unknown)
  CannotOpen,  // the file cannot be opened (system_error says why)
  CannotRead,  // reading failed, or it is no regular file: a directory
               // (EISDIR), a FIFO or device (EINVAL) (system_error)
  TooLarge,    // larger than kKeyFileLimit bytes
  Malformed,   // the text is not a key (text says how)
};

struct KeyFileResult {
  KeyFileStatus status = KeyFileStatus::Ok;
  KeyTextResult text = KeyTextResult::Ok;  // set when status is Malformed
  int system_error = 0;                    // errno for CannotOpen / CannotRead
  // When status is Ok: the identity of the file the key was read from, as
  // opened (the file layer refuses it as a destination).
  platform::FileIdentity identity;

  bool ok() const { return status == KeyFileStatus::Ok; }
};

// Reads and parses the key file `path` (NUL-terminated). On success writes
// the key to `key` and the file's identity to the result; otherwise sets the
// key to zeros. The file is opened without waiting and must be a regular
// file: a FIFO never blocks the call. It is read without stdio, into one
// buffer that is wiped before it returns; the file is closed on every path.
KeyFileResult ReadKeyFile(const char* path, std::uint8_t key[16]);

// The whole key setting: locates the key file and reads it.
struct KeySetting {
  KeyFileLocation location;  // the file that was read, or that failed
  KeyFileResult result;
  // Set when the key was read from its former place beside the library:
  // where it belongs (the key folder's file).
  std::string move_to;
  bool ok() const { return result.ok(); }
};
KeySetting LoadKeySetting(std::uint8_t key[16]);

// Reads the key from `places`: `first`; when that does not exist (ENOENT)
// and `former` is set, `former`. A `first` that exists but cannot be read
// or is no key is reported as it is: the former place is not tried. When
// neither exists, `first` is the one reported missing.
KeySetting LoadKeySettingFrom(const KeyFilePlaces& places, std::uint8_t key[16]);

}  // namespace quorvel

#endif  // QUORVEL_MODULE_KEY_SETTING_H
