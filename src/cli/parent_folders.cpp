#include "parent_folders.h"

#include <cerrno>
#include <sys/stat.h>

#include "quoting.h"
#include "report.h"

namespace quorvel::cli {

bool MakeParents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (folder.empty() || folder.ends_with('/')) continue;
    if (mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST) continue;
    Complain("cannot make folder %s: %s", QuotedName(folder).c_str(), Reason(errno));
    return false;
  }
  return true;
}

}  // namespace quorvel::cli
