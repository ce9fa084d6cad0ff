#include "remove_original.h"

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

#include "quoting.h"
#include "report.h"

namespace quorvel::cli {

bool RemoveOriginal(const RunContext& run, const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) {
    Complain("cannot remove %s: %s", QuotedName(path).c_str(), Reason(errno));
    return false;
  }
  const platform::FileIdentity identity{static_cast<std::uint64_t>(status.st_dev),
                                        static_cast<std::uint64_t>(status.st_ino)};
  if (!S_ISREG(status.st_mode) || identity == run.key_identity) {
    Complain("not removing %s: it is %s", QuotedName(path).c_str(),
             S_ISREG(status.st_mode) ? "the key file" : "no longer a regular file");
    return false;
  }
  if (unlink(path.c_str()) != 0) {
    Complain("cannot remove %s: %s", QuotedName(path).c_str(), Reason(errno));
    return false;
  }
  return true;
}

}  // namespace quorvel::cli
