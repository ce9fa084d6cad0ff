// Who may have put an entry where the command finds it: the test for a
// shared folder (sticky and writable by anyone, as /tmp) and the text that
// names an entry's owner in messages. The rules that use them (FIFOs,
// links and folders planted by another user) each say what they refuse.
#ifndef QUORVEL_CLI_FILE_OWNER_H
#define QUORVEL_CLI_FILE_OWNER_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace quorvel::cli {

// Whether a folder with this status is sticky and anyone may write in it.
bool IsSharedFolder(const struct stat& folder);

// "user 'name' (uid N)", or "uid N" for a user without a name.
std::string OwnerText(uid_t uid);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_FILE_OWNER_H
