// The file-level transforms behind the library's two functions: paths in, a
// Failure out (transform.h says what each step means).
//
// Both open the source first, for reading and without waiting (a FIFO never
// blocks the call), and refuse it unless it is a regular file (a directory,
// FIFO or device fails as an Open failure of the source: errno EISDIR, or
// EINVAL for the others); a null path fails like a file that cannot be
// opened (EINVAL). So a failure to open the source leaves an existing
// destination untouched.
//
// The destination is then opened for writing without truncating it (created
// when missing; a FIFO without a reader fails at once, ENXIO), and what was
// opened is checked, not the name, so that a name switched meanwhile to
// another file changes nothing: the same file as the source under any name
// (the same path, another spelling, a hard link, a symbolic link) is refused
// as SameFile, the key file the call used as KeyFile, in both cases before a
// byte is written or cut. Only then is a regular destination truncated;
// devices and FIFOs are written as they are.
//
// The source is read to the length it had when it was opened: a source that
// ends before that is a Read failure (errno ENODATA); bytes added while the
// call runs are not read. Reading and writing go through no buffer but the
// transforms' own, which is wiped. A regular destination is put on stable
// storage once its last byte is written (File::Flush), before success is
// reported; devices and FIFOs are not flushed. Every file is closed before
// they return; a failure to flush or close the destination is a Write
// failure. On a failure after the destination was truncated it keeps what
// was written before the failure.
#ifndef QUORVEL_FILECRYPT_FILES_H
#define QUORVEL_FILECRYPT_FILES_H

#include <cstdint>

#include "filecrypt/transform.h"
#include "platform/platform.h"

namespace quorvel {

// Encrypts the file `source` into the file `destination` under `key`.
Failure EncryptFile(const char* source, const char* destination, const std::uint8_t key[16]);

// Decrypts the file `source` (an encrypted file) into `destination`.
Failure DecryptFile(const char* source, const char* destination, const std::uint8_t key[16]);

// The same, for a key read from a key file: `key_file` is that file's
// identity, and a destination that is that file is refused
// (FailureStep::KeyFile).
Failure EncryptFileWithKeyFile(const char* source, const char* destination,
                               const std::uint8_t key[16], const platform::FileIdentity& key_file);
Failure DecryptFileWithKeyFile(const char* source, const char* destination,
                               const std::uint8_t key[16], const platform::FileIdentity& key_file);

}  // namespace quorvel

#endif  // QUORVEL_FILECRYPT_FILES_H
