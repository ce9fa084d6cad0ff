/*
 * Quorvel: whole-file two-key triple-DES encryption in a fixed format.
 *
 * Two functions, callable from C and C++. Each takes the path of a source
 * file and the path of a destination file (NUL-terminated narrow strings,
 * passed unchanged to the system's file-open call, open on POSIX and
 * CreateFileA on Windows, so relative paths are relative to the current
 * directory) and a reserved 32-bit argument that
 * is never read. Each returns exactly 1 when the whole destination was
 * written and 0 otherwise; on failure it has already shown the interactive
 * user one short message, and the caller learns nothing more.
 *
 * The key is not an argument: it is the deployment's key setting, read from
 * the key file at every call (see README.md).
 *
 * Calling convention: cdecl (the caller pops the arguments). It matters on
 * 32-bit Windows; Quorvel.dll, 32-bit and 64-bit, exports both functions
 * undecorated, by name and by ordinal (QuorvelEncrypt 1, QuorvelDecrypt 2).
 */
#ifndef QUORVEL_H
#define QUORVEL_H

/* Visual C++ before 2010 (_MSC_VER 1600) has no <stdint.h>: the one type
 * the header needs is its own 32-bit unsigned integer there. */
#if defined(_MSC_VER) && _MSC_VER < 1600
typedef unsigned __int32 uint32_t;
#else
#include <stdint.h>
#endif

#if defined(_WIN32)
#define QUORVEL_CALL __cdecl
#if defined(QUORVEL_BUILDING_LIBRARY)
#define QUORVEL_API __declspec(dllexport)
#elif defined(QUORVEL_STATIC)
#define QUORVEL_API
#else
#define QUORVEL_API __declspec(dllimport)
#endif
#else
#define QUORVEL_CALL
#if defined(QUORVEL_BUILDING_LIBRARY) && defined(__GNUC__)
#define QUORVEL_API __attribute__((visibility("default")))
#else
#define QUORVEL_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One byte: 1 for success, 0 for failure. */
typedef unsigned char QuorvelResult;

/* Encrypts the file `source` into the file `destination`, which is created
 * or replaced. */
QUORVEL_API QuorvelResult QUORVEL_CALL QuorvelEncrypt(const char* source, const char* destination,
                                                      uint32_t reserved);

/* Decrypts the file `source`, an encryption made with the same key, into the
 * file `destination`, which is created or replaced. */
QUORVEL_API QuorvelResult QUORVEL_CALL QuorvelDecrypt(const char* source, const char* destination,
                                                      uint32_t reserved);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_H */
