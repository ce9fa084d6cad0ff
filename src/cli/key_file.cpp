#include "key_file.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "module/key_setting.h"
#include "module/messages.h"
#include "quoting.h"
#include "report.h"

namespace quorvel::cli {
namespace {

// A key file that group or others may read or write is used, with one
// warning, as ssh warns of a private key open to others. Only the mode is
// looked at; the library reads the file.
void WarnIfKeyFileIsShared(const std::string& path, const std::string& origin) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
  const unsigned mode = status.st_mode & 07777;
  if ((mode & 066) == 0) return;
  Complain(
      "warning: key file %s%s may be %s by others (mode %04o); make it private with"
      " 'chmod 600'",
      QuotedName(path).c_str(), origin.c_str(),
      (mode & 044) && (mode & 022) ? "read and changed"
      : (mode & 044)               ? "read"
                                   : "changed",
      mode);
}

}  // namespace

std::optional<KeyFileName> ChooseKeyFile(const std::optional<std::string>& given) {
  if (given) return KeyFileName{*given, KeyOrigin::CommandLine};
  if (const char* named = std::getenv(kKeyFileVariable); named != nullptr && *named) {
    return KeyFileName{named, KeyOrigin::Environment};
  }
  Complain(
      "no key file: give one with --key-file FILE or set %s"
      " (make one with 'quorvel keygen FILE')",
      kKeyFileVariable);
  return std::nullopt;
}

bool LoadKey(const std::string& path, KeyOrigin key_origin, WipedKey& key,
             platform::FileIdentity* identity) {
  const std::string origin = key_origin == KeyOrigin::Environment
                                 ? std::string(" (named by ") + kKeyFileVariable + ")"
                                 : std::string();
  const KeyFileResult result = ReadKeyFile(path.c_str(), key.bytes);
  switch (result.status) {
    case KeyFileStatus::Ok:
      *identity = result.identity;
      WarnIfKeyFileIsShared(path, origin);
      return true;
    case KeyFileStatus::CannotOpen:
    case KeyFileStatus::NotLocated:
      Complain("cannot open key file %s%s: %s", QuotedName(path).c_str(), origin.c_str(),
               Reason(result.system_error));
      break;
    case KeyFileStatus::CannotRead:
      // The reader refuses a FIFO or a device on its descriptor with
      // EINVAL, whose own text ("Invalid argument") would not say why.
      Complain(
          "cannot read key file %s%s: %s", QuotedName(path).c_str(), origin.c_str(),
          result.system_error == EINVAL ? "it is not a regular file" : Reason(result.system_error));
      break;
    case KeyFileStatus::TooLarge:
      Complain("key file %s%s is not a key: it is larger than %zu bytes", QuotedName(path).c_str(),
               origin.c_str(), kKeyFileLimit);
      break;
    case KeyFileStatus::Malformed:
      Complain("key file %s%s is not a key: %s (a key is 32 hexadecimal digits, K1 then K2)",
               QuotedName(path).c_str(), origin.c_str(), KeyTextProblem(result.text));
      break;
  }
  return false;
}

}  // namespace quorvel::cli
