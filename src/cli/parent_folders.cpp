/*
 * Splits an output's path at its last slash, "a/b/f" into the folders "a/b" and the name "f", and
 * has OpenBelow open the folders.
 */
#include "parent_folders.h"

#include <string_view>

#include "output_folder.h"
#include "report.h"

namespace quorvel::cli {

FolderRef OpenParentBelow(const FolderRef& base, const std::string& base_path,
                          const std::string& below, std::string* name) {
  const std::size_t slash = below.rfind('/');
  *name = slash == std::string::npos ? below : below.substr(slash + 1);
  // With no folder in the path, the output goes directly in base.
  if (slash == std::string::npos) return base;
  std::string error;
  FolderRef folder = OpenBelow(base, std::string_view(below).substr(0, slash), base_path, &error);
  if (folder == nullptr) Complain("%s", error.c_str());
  return folder;
}

}  // namespace quorvel::cli
