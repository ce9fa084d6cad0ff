// Keeping a source's attributes on the file made from it: the permission
// bits, the access and modification times, and (where asked) the owner and
// group and the extended attributes, ACLs included.
//
// Capture takes what the caller's fstat of the open source already holds
// (the file is not looked up again) and, for the extended attributes, reads
// them from the source's descriptor. Apply sets them on the open destination
// descriptor: the finished temporary file, just before it is renamed into
// place. The temporary file is made 0600 and stays so while it is written;
// the caller runs, in this order: the last write, Apply, fsync, rename. Apply
// itself goes owner and group first (a change of owner may clear mode
// bits), extended attributes (an access ACL rewrites the group permission
// bits), permission bits, and the times last: no write or change of the file
// comes after them (fsync and rename leave them as they are).
//
// What is kept:
//   permission bits   st_mode & 0777, never set-user-id, set-group-id or
//                     sticky (a copy made by another program, or under
//                     another owner, must not gain them);
//   times             st_atim and st_mtim, to the nanosecond (futimens);
//   owner and group   with Keep::owner: fchown to st_uid and st_gid when the
//                     destination's differ (only root can give a file away;
//                     a user may set one of their own groups);
//   extended          with Keep::extended: every attribute flistxattr lists
//                     on the source (user.*, and as root trusted.*,
//                     security.*; the ACLs are system.posix_acl_access and
//                     system.posix_acl_default), set with fsetxattr unless
//                     the destination already has the same value, and every
//                     attribute the destination has and the source lacks
//                     (an ACL inherited from the folder's default ACL)
//                     removed: the destination ends with exactly the
//                     source's set.
//
// When an attribute cannot be kept: with Keep::strict (rekey, which must
// hand back the same file under a new key) Apply stops at the first one and
// reports it as a refusal naming the attribute; the caller then discards the
// temporary file and leaves the FILE as it was. Without it (encrypt, decrypt:
// the rule gzip follows), every attribute is tried, each one not kept is a
// warning, and the output is kept. A file system that has no extended
// attributes at all (ENOTSUP on listing the source) gives an empty set.
#ifndef QUORVEL_CLI_FILE_ATTRIBUTES_H
#define QUORVEL_CLI_FILE_ATTRIBUTES_H

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

namespace quorvel::cli {

struct Keep {
  bool owner = false;     // owner and group (encrypt/decrypt: when root; rekey: always)
  bool extended = false;  // extended attributes and ACLs (rekey)
  bool strict = false;    // an attribute not kept refuses the file (rekey)
};

// Which attribute a problem concerns.
enum class Attribute { Permissions, Times, Owner, Extended };

struct AttributeProblem {
  Attribute attribute = Attribute::Permissions;
  std::string name;  // the extended attribute's name, for Attribute::Extended
  int system_error = 0;

  // For messages: "permission bits", "access and modification times",
  // "owner and group", "extended attribute 'user.x'".
  std::string Describe() const;
};

struct ExtendedAttribute {
  std::string name;
  std::string value;  // bytes, not text
};

// What Apply sets, as Capture took it.
struct SourceAttributes {
  mode_t permissions = 0600;  // only 0777 is ever used
  uid_t owner = 0;
  gid_t group = 0;
  timespec access{};
  timespec modification{};
  bool has_extended = false;  // Keep::extended was asked at capture
  std::vector<ExtendedAttribute> extended;
};

// Takes the attributes from `status` (the caller's fstat of `source`) and,
// with keep.extended, the extended attributes from the descriptor. Returns
// false with *problem set when the extended attributes could not be read
// (never for the others, which come from `status`).
bool CaptureAttributes(int source, const struct stat& status, const Keep& keep,
                       SourceAttributes* attributes, AttributeProblem* problem);

struct ApplyOutcome {
  // With keep.strict: the one that refused the file. Without: every one
  // that could not be kept, in the order tried; the file is kept.
  std::vector<AttributeProblem> problems;
  bool refused = false;  // keep.strict and problems is not empty
};

// Sets `attributes` on the open destination `destination` as `keep` says,
// in the order stated above. Touches nothing but that descriptor.
ApplyOutcome ApplyAttributes(int destination, const SourceAttributes& attributes, const Keep& keep);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_FILE_ATTRIBUTES_H
