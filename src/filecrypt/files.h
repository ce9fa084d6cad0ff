// The file-level transforms behind the library's two functions: paths in, a
// Failure out (transform.h says what each step means).
//
// Both open the source first, in binary mode, and refuse it unless it is a
// regular file (a directory fails as an Open failure of the source, errno
// EISDIR); a null path fails like a file that cannot be opened. Before the
// destination is opened for writing (created or truncated), they refuse a
// destination that is the same file as the source under any name (the same
// path, another spelling, a hard link, a symbolic link), comparing file
// identities. So a failure to open the source leaves an existing destination
// untouched.
//
// The source is read to the length it had when it was opened: a source that
// ends before that is a Read failure (errno ENODATA); bytes added while the
// call runs are not read. Every file is closed before they return; a failure
// to flush or close the destination is a Write failure. On a failure after
// the destination was opened it keeps what was written before the failure.
#ifndef QUORVEL_FILECRYPT_FILES_H
#define QUORVEL_FILECRYPT_FILES_H

#include <cstdint>

#include "filecrypt/transform.h"

namespace quorvel {

// Encrypts the file `source` into the file `destination` under `key`.
Failure EncryptFile(const char* source, const char* destination, const std::uint8_t key[16]);

// Decrypts the file `source` (an encrypted file) into `destination`.
Failure DecryptFile(const char* source, const char* destination, const std::uint8_t key[16]);

}  // namespace quorvel

#endif  // QUORVEL_FILECRYPT_FILES_H
