// Where the work of one file reads and writes: opening the SOURCE and
// checking the DESTINATION before anything is written. Everything is
// decided on what was opened, never on a name alone (a name may be switched
// to another file at any moment): never the source or the key file under
// any name, never a directory, an existing regular file only with --force,
// a device or FIFO opened without truncating or blocking and written in
// place, no cipher text on a terminal. Each check that fails says why
// (report.h) and returns false.
#ifndef QUORVEL_CLI_ENDPOINTS_H
#define QUORVEL_CLI_ENDPOINTS_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

#include "platform/platform.h"

namespace quorvel::cli {

// The source of the work: a file or standard input.
struct Source {
  std::string name;  // for messages: "'path'" or "standard input"
  std::FILE* stream = nullptr;
  bool owned = false;                               // opened here, closed here
  std::optional<std::uint64_t> size;                // when it is a regular file
  std::optional<platform::FileIdentity> identity;   // when it is a regular file

  Source() = default;
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
};

// Opens `path` ("-": standard input) as the source and takes its size and
// identity when it is a regular file; a directory is refused. With
// `regular_only` (the FILEs of -S) a named source is opened without waiting
// and refused unless it is a regular file.
bool OpenSource(const std::string& path, Source& source, bool regular_only = false);

// What a named destination is, decided on what was opened.
struct Destination {
  bool in_place = false;  // a device, FIFO or socket, written through `fd`
  int fd = -1;            // when in_place, open for writing
  mode_t mode = 0;        // the mode the finished file gets
};

// What a named destination may be.
struct DestinationRules {
  bool force = false;         // an existing regular file may be replaced
  bool regular_only = false;  // -S: a name the user did not type, only ever
                              // a new or regular file
  // Whether a file is one of the FILEs of a run of many, never a
  // destination (unset: none is).
  std::function<bool(const platform::FileIdentity&)> run_file;
};

// Checks a named destination before anything is written: never the source
// or the key file, never one rules.run_file names (under any name), never a
// directory, an existing regular file only with rules.force, and with
// rules.regular_only nothing but a new or regular file. A regular file is
// only ever replaced (through the temporary file, output_file.h), never
// opened for writing, so whatever the name leads to when the work ends
// keeps its bytes; out->mode is then the mode of the file it replaces, or
// that of a new file. A name that leads to no regular file (a device, a
// FIFO) is opened for writing without truncating and without blocking, and
// written in place (out->in_place, out->fd) if the descriptor is that same
// file. A FIFO, or a link to one, in a sticky folder that anyone may write
// (/tmp) is written only when it is the caller's or the folder owner's,
// the kernel's protected_fifos rule whatever that setting says: anyone
// could have planted it there to read what is written.
bool CheckDestinationFile(const std::string& path, const Source& source,
                          const platform::FileIdentity& key_identity,
                          const DestinationRules& rules, Destination* out);

// The open descriptor of this process that `path` names, if it names one:
// /dev/stdout (1), /dev/stderr (2), /dev/fd/N and /proc/self/fd/N for an
// open N. Such a name means that descriptor, written as a stream, whatever
// it leads to: the link itself is never replaced.
std::optional<int> NamedDescriptor(const std::string& path);

// Checks a stream the data goes to directly (standard output, a device),
// named `name` in messages: no cipher text on a terminal, and neither the
// key file nor the source (standard output may be redirected to it, even
// appending).
bool CheckStreamDestination(std::FILE* stream, const std::string& name, const Source& source,
                            const platform::FileIdentity& key_identity, bool cipher_text);

// A destination stream opened here (a device), closed when it goes.
struct OwnedStream {
  std::FILE* stream = nullptr;
  OwnedStream() = default;
  ~OwnedStream();
  OwnedStream(const OwnedStream&) = delete;
  OwnedStream& operator=(const OwnedStream&) = delete;
  // Closes it; false with errno set when the close fails.
  bool Close();
};

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_ENDPOINTS_H
