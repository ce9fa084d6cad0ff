/*
 * Settles one found name in stages, each returning early: the kind of file first, then the suffix
 * rule of the mode, then the place under the output folder. The suffix is added or taken off
 * before any folder is stripped, so the last stage works on the output's name, not the input's.
 * Rekey and check leave before that stage, and their plan names the file itself.
 */
#include "output_names.h"

#include "quoting.h"

namespace quorvel::cli {

// Compares whole components, so "a/../b" is true and "a..b" is false. The last component has no
// slash after it: its end is set to the path's size, which moves start past the size and ends the
// loop.
bool HasDotDot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

Plan MakePlan(const CommandLine& command, const Found& found) {
  const std::string& path = found.path;
  switch (found.kind) {
    case Found::Error:
      return Plan{Plan::Fail, {}, found.error};
    case Found::Link:
      return Plan{Plan::PassOver, {}, QuotedName(path) + " is a symbolic link: not followed"};
    case Found::Other:
      return Plan{
          Plan::Skip, {}, "warning: " + QuotedName(path) + " is not a regular file: skipped"};
    case Found::File:
      break;
  }
  if (command.mode == Mode::Rekey || command.mode == Mode::Check) {
    // -S: rekey and check take the names ending in the suffix, as decrypt
    // does.
    if (!command.suffix || path.ends_with(*command.suffix)) return Plan{Plan::Work, path, {}};
    // A name met while going through a folder was not asked for one by one, so a mismatch is no
    // failure there.
    if (found.below_folder) {
      return Plan{
          Plan::PassOver,
          {},
          QuotedName(path) + " does not end in " + QuotedName(*command.suffix) + ": passed over"};
    }
    return Plan{Plan::Fail,
                {},
                std::string(command.mode == Mode::Rekey ? "cannot rekey " : "cannot check ") +
                    QuotedName(path) + ": its name does not end in " + QuotedName(*command.suffix)};
  }
  const std::string suffix = command.suffix.value_or(std::string());
  std::string relative;
  if (command.mode == Mode::Encrypt) {
    if (path.ends_with(suffix)) {
      return Plan{Plan::Skip,
                  {},
                  "warning: " + QuotedName(path) + " already ends in " + QuotedName(suffix) +
                      ": left alone"};
    }
    relative = path + suffix;
  } else {
    const std::size_t slash = path.rfind('/');
    const std::size_t base_length =
        slash == std::string::npos ? path.size() : path.size() - slash - 1;
    if (!path.ends_with(suffix)) {
      if (found.below_folder) {
        return Plan{Plan::PassOver,
                    {},
                    QuotedName(path) + " does not end in " + QuotedName(suffix) + ": passed over"};
      }
      return Plan{Plan::Fail,
                  {},
                  "cannot decrypt " + QuotedName(path) + ": its name does not end in " +
                      QuotedName(suffix)};
    }
    // For "d/.x" and the suffix ".x" the base name has 2 characters, no more than the suffix:
    // taking it off would leave "d/", with no file name.
    if (base_length <= suffix.size()) {
      return Plan{Plan::Fail,
                  {},
                  "cannot decrypt " + QuotedName(path) + ": its name is only the suffix " +
                      QuotedName(suffix)};
    }
    relative = path.substr(0, path.size() - suffix.size());
  }
  if (!command.output_dir) return Plan{Plan::Work, relative, {}};
  // Tested on the whole path before stripping, so "../a/f" fails even when --strip-components=1
  // would take the ".." off.
  if (HasDotDot(path)) {
    return Plan{Plan::Fail,
                {},
                "cannot write " + QuotedName(path) + " under the output folder " +
                    QuotedName(*command.output_dir) + ": its path is outside it ('..')"};
  }
  Plan plan{Plan::Work, {}, {}};
  plan.absolute = relative.starts_with('/');
  std::string_view rest = relative;
  // Components to take off: every "." and empty one, and N others.
  unsigned strip = command.strip_components;
  // With N = 1, "/a/./b/f" loses its slash, then "a" (counted), then "." (free), and stops at "b",
  // leaving "b/f". With N = 3 it reaches "f" with one still to take, which fails below.
  for (;;) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const std::size_t slash = rest.find('/');
    const std::string_view first = rest.substr(0, slash);
    if (slash == std::string_view::npos) break;  // the last component is the file's own
    if (first != "." && strip == 0) break;
    if (first != ".") --strip;
    rest.remove_prefix(slash + 1);
  }
  if (strip > 0 || rest.empty()) {
    return Plan{Plan::Fail,
                {},
                "cannot write " + QuotedName(path) + " under the output folder " +
                    QuotedName(*command.output_dir) +
                    ": its path has fewer folders than --strip-components=" +
                    std::to_string(command.strip_components) + " takes off"};
  }
  const std::string& dir = *command.output_dir;
  // A copy, as rest only views the local relative.
  plan.below = std::string(rest);
  plan.destination = (dir.ends_with('/') ? dir : dir + "/") + plan.below;
  return plan;
}

}  // namespace quorvel::cli
