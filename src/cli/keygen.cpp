#include "keygen.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor_io.h"
#include "endpoints.h"
#include "output_file.h"
#include "platform/wipe.h"
#include "report.h"

namespace quorvel::cli {
namespace {

// The lowercase hex digit of a nibble, by arithmetic alone: no table and
// no branch that the key's bits could steer. Past 9 the digit moves on from
// '0' + n by the distance from ':' to 'a'.
char HexDigit(unsigned nibble) {
  const unsigned above_nine = (9u - nibble) >> 31;  // 1 for 10..15
  return static_cast<char>('0' + nibble + (above_nine * ('a' - '0' - 10)));
}

}  // namespace

std::string KeyFileText(const std::uint8_t key[16]) {
  std::string text;
  text.reserve(33);
  for (int i = 0; i < 16; ++i) {
    text.push_back(HexDigit(key[i] >> 4));
    text.push_back(HexDigit(key[i] & 15u));
  }
  text.push_back('\n');
  return text;
}

bool RandomKey(std::uint8_t key[16]) {
  std::size_t have = 0;
  while (have < 16) {
    const ssize_t got = getrandom(key + have, 16 - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    have += static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteNewKeyFile(const TypedName& where) {
  struct stat existing;
  if (fstatat(where.folder->fd(), where.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  std::uint8_t key[16];
  if (!RandomKey(key)) return false;
  std::string text = KeyFileText(key);
  WipeBytes(key, sizeof key);

  AtomicOutput output;
  int error = 0;
  bool ok = output.Open(where.folder, where.name);
  if (!ok) error = errno;
  if (ok && !WriteAll(output.fd(), text.data(), text.size(), &error)) ok = false;
  WipeBytes(text.data(), text.size());
  if (ok) {
    // Owner read and write whatever the umask; never over an entry that
    // appeared meanwhile.
    const CommitResult commit = output.Commit(false, 0600);
    ok = commit.ok();
    error = commit.system_error;
  }
  if (!ok) {
    output.Discard();
    errno = error;
  }
  return ok;
}

bool WriteNewKeyFile(const char* path) {
  TypedName where;
  std::string error;
  return ResolveTypedName(path, &where, &error) && WriteNewKeyFile(where);
}

int RunKeygen(const CommandLine& command) {
  const std::string& path = command.destination;
  Location where;
  if (!ResolveDestination(path, &where)) return kExitFailure;
  if (WriteNewKeyFile(where.entry)) return kExitSuccess;
  if (errno == EEXIST) {
    Complain("%s already exists; keygen never replaces a file", QuotedName(path).c_str());
  } else {
    Complain("cannot create %s: %s", QuotedName(path).c_str(), Reason(errno));
  }
  return kExitFailure;
}

}  // namespace quorvel::cli
