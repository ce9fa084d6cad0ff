// The two ends of the work of one file, as a pair: the SOURCE, opened once,
// its descriptor and status taken at the open, and the DESTINATION, one
// kind of output on one descriptor, checked before anything is written;
// then one Close(success) that commits the output or discards it, keeps
// the source's mode and times on a file output and, for --rm, removes the
// original (remove_original.h).
//
// Everything is decided on what was opened, never on a name alone (a name
// may be switched to another file at any moment): a typed name is resolved
// once (folder.h) and its last component opened relative to its folder's
// descriptor, never followed when it is a link another user could have
// planted; never the source or the key file as a destination under any
// name, never a directory, an existing regular file only with --force, a
// device or FIFO opened without truncating or blocking and written in
// place, no cipher text on a terminal. Each check that fails says why
// (report.h) and returns false. No stream (FILE*) is involved: the data
// goes between the two descriptors (data_chain.h).
#ifndef QUORVEL_CLI_ENDPOINTS_H
#define QUORVEL_CLI_ENDPOINTS_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "file_attributes.h"
#include "folder.h"
#include "output_file.h"
#include "platform/platform.h"
#include "remove_original.h"

namespace quorvel::cli {

// A name resolved once: its folder held open and its last component, and
// the path that names it in messages (as typed, or as a walk reached it).
struct Location {
  TypedName entry;
  std::string path;
  // The typed name was a symbolic link, followed to `entry` under the link
  // rule (ResolveTypedFile): --rm then removes nothing.
  bool through_link = false;
};

// The source of the work: a file or standard input, open on `fd`.
struct Source {
  std::string name;  // for messages: "'path'" or "standard input"
  int fd = -1;
  bool owned = false;                              // opened here, closed here
  struct stat status = {};                         // fstat of fd, at the open
  std::optional<std::uint64_t> size;               // when it is a regular file
  std::optional<platform::FileIdentity> identity;  // when it is a regular file
  // A regular file: what a file made from it keeps (file_attributes.h).
  std::optional<SourceAttributes> attributes;
  // A named source: its entry and what was read of it, for --rm.
  std::optional<Original> original;

  Source() = default;
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
};

// Resolves the typed SOURCE `path` once into `where`: its folder part, and
// a link at its end followed under the link rule to the file itself
// (ResolveTypedFile). False after saying why: "cannot open 'path': reason",
// or the refusal of a link, its owner named.
bool ResolveSource(const std::string& path, Location* where);
// Resolves the typed DESTINATION `path` once into `where`: its folder part
// (ResolveTypedName); its last component is what the output replaces or
// opens. False after saying why: "cannot create 'path': reason", or the
// refusal of a link.
bool ResolveDestination(const std::string& path, Location* where);

// Opens the source at `where`: its last component relative to its folder,
// never following a link (O_NOFOLLOW: a name the walk or the resolution
// found to be a file, and a link now, was swapped meanwhile). Takes its status, and
// its size, identity and attributes when it is a regular file; a directory
// is refused. With `regular_only` (the FILEs of -S) it is opened without
// waiting and refused unless it is a regular file.
bool OpenSourceAt(const Location& where, Source& source, bool regular_only);

// Opens `path` as typed ("-": standard input): ResolveSource, then
// OpenSourceAt.
bool OpenSource(const std::string& path, Source& source, bool regular_only = false);

// What a named destination may be.
struct DestinationRules {
  bool force = false;                   // an existing regular file may be replaced
  bool regular_only = false;            // -S: a name the user did not type, only ever
                                        // a new or regular file
  bool cipher_text = false;             // encrypt: never to a terminal
  platform::FileIdentity key_identity;  // the run's key file
  // Whether a file is one of the FILEs of a run of many, never a
  // destination (unset: none is).
  std::function<bool(const platform::FileIdentity&)> run_file;
};

// The one kind of output a destination is, decided on what was opened.
enum class OutputKind {
  StandardOutput,  // "-", or a name of descriptor 1 (/dev/stdout, /dev/fd/1)
  Descriptor,      // a name of another open descriptor (/dev/fd/3), as a stream
  Device,          // an existing device, FIFO or socket, written in place
  File,            // a new or replaced file, through a temporary file
};

// The destination of the work: one kind, one descriptor.
class Output {
 public:
  Output() = default;
  ~Output();  // discards what was not closed
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  OutputKind kind() const { return kind_; }
  // The descriptor the data goes to.
  int fd() const { return kind_ == OutputKind::File ? file_.fd() : fd_; }
  // For messages: "'path'" or "standard output".
  const std::string& name() const { return name_; }
  // Written straight to its descriptor, not through a temporary file.
  bool direct() const { return kind_ != OutputKind::File; }

 private:
  friend bool OpenOutput(const std::string&, const Source&, const DestinationRules&, Output*);
  friend bool OpenOutputAt(const Location&, const Source&, const DestinationRules&, Output*);
  friend bool OpenInPlace(const Location&, const struct stat&, const Source&,
                          const DestinationRules&, Output*);
  friend class Endpoints;

  OutputKind kind_ = OutputKind::StandardOutput;
  int fd_ = 1;          // StandardOutput, Descriptor, Device
  bool owned_ = false;  // fd_ opened here (Descriptor, Device)
  AtomicOutput file_;   // File
  std::string name_;
  std::string path_;      // File: as typed or planned, for messages
  bool replace_ = false;  // File: --force
  mode_t mode_ = 0;       // File: the bits when the source has none to give
};

// Opens the destination `path` as typed ("-": standard output). A name of
// an open descriptor of this process (NamedDescriptor) is that descriptor,
// unless rules.regular_only; anything else is resolved once
// (ResolveDestination) and opened as OpenOutputAt.
bool OpenOutput(const std::string& path, const Source& source, const DestinationRules& rules,
                Output* output);

// Checks and opens the named destination at `where` before anything is
// written: never the source or the key file, never one rules.run_file names
// (under any name), never a directory, an existing regular file only with
// rules.force, and with rules.regular_only nothing but a new or regular
// file. A regular file is only ever replaced (through the temporary file,
// output_file.h), never opened for writing, so whatever the name leads to
// when the work ends keeps its bytes. A name that leads to no regular file
// (a device, a FIFO) is opened for writing without truncating and without
// blocking, and written in place if the descriptor is that same file. A
// FIFO, or a link to one, in a sticky folder that anyone may write (/tmp)
// is written only when it is the caller's or the folder owner's, the
// kernel's protected_fifos rule whatever that setting says: anyone could
// have planted it there to read what is written. An output written
// straight to its descriptor gets no cipher text on a terminal
// (rules.cipher_text), and is neither the key file nor the source
// (standard output may be redirected to either, even appending).
bool OpenOutputAt(const Location& where, const Source& source, const DestinationRules& rules,
                  Output* output);

// The open descriptor of this process that `path` names, if it names one:
// /dev/stdout (1), /dev/stderr (2), /dev/fd/N and /proc/self/fd/N for an
// open N. Such a name means that descriptor, written as a stream, whatever
// it leads to: the link itself is never replaced.
std::optional<int> NamedDescriptor(const std::string& path);

// What Close does beyond putting the output in place.
struct CloseRules {
  // What of the source's attributes a file output keeps
  // (file_attributes.h): its permission bits and times always, its owner
  // and group as root.
  Keep keep;
  // --rm: remove the original once the output is durable. Only after a
  // File output of a named source: never after standard output, another
  // descriptor or a device, whatever name led to it.
  bool remove_original = false;
  std::span<const platform::FileIdentity> key_files;  // never removed
};

// The pair the work of one file runs between.
class Endpoints {
 public:
  Source source;
  Output output;

  // Ends the work. With `success`: a File output gets the source's
  // attributes (a source with none, such as a pipe: the bits of the file
  // it replaces, or 0666 less the umask for a new one), is flushed,
  // renamed into place and its folder flushed; an owned descriptor is
  // closed; then, with rules.remove_original, the original goes
  // (remove_original.h). Without `success` the temporary file is removed
  // and nothing else is done. False after saying why (report.h) when the
  // output could not be put in place or the original was kept.
  bool Close(bool success, const CloseRules& rules);
};

// The status of a file as platform::FileIdentity says it.
platform::FileIdentity IdentityOf(const struct stat& status);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_ENDPOINTS_H
