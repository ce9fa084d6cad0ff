#include "file_attributes.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorvel::cli {
namespace {

// A file system without extended attributes says one of these.
bool NotSupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// The names flistxattr gives for `descriptor`, in its order. False with
// *error set on failure; a file system without extended attributes gives an
// empty list.
bool ListNames(int descriptor, std::vector<std::string>* names, int* error) {
  names->clear();
  std::string buffer;
  for (;;) {
    const ssize_t size = flistxattr(descriptor, nullptr, 0);
    if (size < 0) {
      if (NotSupported(errno)) return true;
      *error = errno;
      return false;
    }
    if (size == 0) return true;
    buffer.resize(static_cast<std::size_t>(size));
    const ssize_t got = flistxattr(descriptor, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == ERANGE) continue;  // the list grew in between
      *error = errno;
      return false;
    }
    buffer.resize(static_cast<std::size_t>(got));
    break;
  }
  for (std::size_t at = 0; at < buffer.size();) {
    const std::size_t end = buffer.find('\0', at);
    const std::size_t stop = end == std::string::npos ? buffer.size() : end;
    if (stop > at) names->emplace_back(buffer, at, stop - at);
    at = stop + 1;
  }
  return true;
}

// The value of `name` on `descriptor`. False with *error set (ENODATA when
// it has no such attribute).
bool ReadValue(int descriptor, const std::string& name, std::string* value, int* error) {
  for (;;) {
    const ssize_t size = fgetxattr(descriptor, name.c_str(), nullptr, 0);
    if (size < 0) {
      *error = errno;
      return false;
    }
    value->resize(static_cast<std::size_t>(size));
    if (size == 0) return true;
    const ssize_t got = fgetxattr(descriptor, name.c_str(), value->data(), value->size());
    if (got < 0) {
      if (errno == ERANGE) continue;
      *error = errno;
      return false;
    }
    value->resize(static_cast<std::size_t>(got));
    return true;
  }
}

// Makes the extended attributes of `destination` exactly `wanted`; on the
// first that cannot be set or removed, false with *problem set.
bool SetExtended(int destination, const std::vector<ExtendedAttribute>& wanted,
                 AttributeProblem* problem) {
  problem->attribute = Attribute::Extended;
  std::vector<std::string> present;
  int error = 0;
  if (!ListNames(destination, &present, &error)) {
    problem->name.clear();
    problem->system_error = error;
    return false;
  }
  for (const std::string& name : present) {
    const bool kept = std::any_of(wanted.begin(), wanted.end(),
                                  [&](const ExtendedAttribute& a) { return a.name == name; });
    if (kept) continue;
    if (fremovexattr(destination, name.c_str()) != 0 && errno != ENODATA) {
      problem->name = name;
      problem->system_error = errno;
      return false;
    }
  }
  for (const ExtendedAttribute& attribute : wanted) {
    std::string current;
    int read_error = 0;
    if (ReadValue(destination, attribute.name, &current, &read_error) &&
        current == attribute.value) {
      continue;  // already so (a security label the file was made with)
    }
    if (fsetxattr(destination, attribute.name.c_str(), attribute.value.data(),
                  attribute.value.size(), 0) != 0) {
      problem->name = attribute.name;
      problem->system_error = errno;
      return false;
    }
  }
  return true;
}

}  // namespace

std::string AttributeProblem::Describe() const {
  switch (attribute) {
    case Attribute::Permissions:
      return "permission bits";
    case Attribute::Times:
      return "access and modification times";
    case Attribute::Owner:
      return "owner and group";
    case Attribute::Extended:
      return name.empty() ? "extended attributes" : "extended attribute '" + name + "'";
  }
  return "attributes";
}

bool CaptureAttributes(int source, const struct stat& status, const Keep& keep,
                       SourceAttributes* attributes, AttributeProblem* problem) {
  attributes->permissions = status.st_mode & 0777;
  attributes->owner = status.st_uid;
  attributes->group = status.st_gid;
  attributes->access = status.st_atim;
  attributes->modification = status.st_mtim;
  attributes->extended.clear();
  attributes->has_extended = keep.extended;
  if (!keep.extended) return true;
  problem->attribute = Attribute::Extended;
  std::vector<std::string> names;
  int error = 0;
  if (!ListNames(source, &names, &error)) {
    problem->name.clear();
    problem->system_error = error;
    return false;
  }
  for (const std::string& name : names) {
    ExtendedAttribute attribute{name, {}};
    if (!ReadValue(source, name, &attribute.value, &error)) {
      if (error == ENODATA) continue;  // removed since it was listed
      problem->name = name;
      problem->system_error = error;
      return false;
    }
    attributes->extended.push_back(std::move(attribute));
  }
  return true;
}

ApplyOutcome ApplyAttributes(int destination, const SourceAttributes& attributes,
                             const Keep& keep) {
  ApplyOutcome outcome;
  // Records a problem; true when Apply must stop.
  auto fail = [&](AttributeProblem problem) {
    outcome.problems.push_back(std::move(problem));
    outcome.refused = keep.strict;
    return keep.strict;
  };

  if (keep.owner) {
    struct stat current {};
    if (fstat(destination, &current) != 0) {
      if (fail({Attribute::Owner, {}, errno})) return outcome;
    } else if (current.st_uid != attributes.owner || current.st_gid != attributes.group) {
      // Only what differs: a user keeps a group of theirs without asking
      // for an owner only root can give.
      const uid_t owner = current.st_uid != attributes.owner ? attributes.owner : uid_t(-1);
      const gid_t group = current.st_gid != attributes.group ? attributes.group : gid_t(-1);
      if (fchown(destination, owner, group) != 0) {
        if (fail({Attribute::Owner, {}, errno})) return outcome;
      }
    }
  }

  if (keep.extended && attributes.has_extended) {
    AttributeProblem problem;
    if (!SetExtended(destination, attributes.extended, &problem)) {
      if (fail(std::move(problem))) return outcome;
    }
  }

  if (fchmod(destination, attributes.permissions & 0777) != 0) {
    if (fail({Attribute::Permissions, {}, errno})) return outcome;
  }

  const timespec times[2] = {attributes.access, attributes.modification};
  if (futimens(destination, times) != 0) {
    if (fail({Attribute::Times, {}, errno})) return outcome;
  }
  return outcome;
}

}  // namespace quorvel::cli
