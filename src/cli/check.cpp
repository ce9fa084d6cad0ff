/*
 * Loads the key, then walks the run's names in one pass, opening and checking the ones that
 * planning leaves as work. CheckOne turns such a name into a KeyCheck, SayVerdict prints it, and a
 * local Counts gathers the results as the callback goes. The totals feed both the summary and the
 * exit status, so an outcome missing from Counts affects neither. Messages go through Complain,
 * verdict lines to stdout, which is flushed before the totals are used.
 */
#include "check.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "des/wiped_key.h"
#include "file_list.h"
#include "filecrypt/key_check.h"
#include "folder.h"
#include "key_file.h"
#include "output_names.h"
#include "quoting.h"
#include "report.h"

namespace quorvel::cli {
namespace {

constexpr std::size_t kVerdicts = 5;  // KeyVerdict's values

// What the run found.
struct Counts {
  // Indexed by the KeyVerdict's numeric value, so kVerdicts must stay above the largest one.
  std::array<std::uint64_t, kVerdicts> verdicts{};
  std::uint64_t unreadable = 0;  // could not be opened or read, or no regular file
  // The verdicts and unreadable add up to this; names skipped or passed over are in none of them.
  std::uint64_t files = 0;
};

// Names the two harmless verdicts, so a verdict added later counts as wrong until it is listed
// here.
bool IsWrong(KeyVerdict verdict) {
  return verdict != KeyVerdict::KeyFits && verdict != KeyVerdict::CannotTell;
}

// Opens the FILE `found` names in its folder (the walk's, or its typed
// path's resolved once) without following a link, and checks it; false
// after a message when it cannot.
bool CheckOne(const Found& found, const std::uint8_t key[16], KeyCheck* check) {
  const std::string name = QuotedName(found.path);
  TypedName typed{found.folder, found.name};
  std::string error_text;
  if (found.folder == nullptr && !ResolveTypedName(found.path, &typed, &error_text)) {
    Complain("%s", error_text.c_str());
    return false;
  }
  if (typed.name == "." || typed.name == "..") {
    Complain("cannot check %s: it is not a regular file", name.c_str());
    return false;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is tested after the open, on the
  // descriptor, so the file tested is the one read.
  const int fd = openat(typed.folder->fd(), typed.name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW makes a link in the last place fail with ELOOP, which gets its own wording.
    if (errno == ELOOP) {
      Complain("cannot check %s: it is a symbolic link (not followed)", name.c_str());
    } else {
      Complain("cannot check %s: %s", name.c_str(), Reason(errno));
    }
    return false;
  }
  struct stat status {};
  bool ok = false;
  int error = 0;
  if (fstat(fd, &status) != 0) {
    // Saved at once, since the close below may change errno.
    error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    close(fd);
    Complain("cannot check %s: it is not a regular file", name.c_str());
    return false;
  } else {
    ok = CheckEncryptedDescriptor(fd, static_cast<std::uint64_t>(status.st_size), key, check,
                                  &error);
  }
  close(fd);
  if (!ok) {
    Complain("cannot check %s: %s", name.c_str(),
             error == ENODATA ? "it shrank while it was read" : Reason(error));
  }
  return ok;
}

// The line of one FILE on standard output.
void SayVerdict(const CommandLine& command, const std::string& path, const KeyCheck& check) {
  if (command.quiet && !IsWrong(check.verdict)) return;
  // A plain fit gives its reason under -v; the other verdicts give it regardless.
  const bool why = check.verdict != KeyVerdict::KeyFits || command.verbose;
  std::string line = QuotedName(path) + ": " + KeyVerdictText(check.verdict);
  if (why) line += std::string(" (") + KeyCheckReasonText(check.reason) + ")";
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// Two fits and one unreadable file give "checked 3 files: 2 key fits, 1 not read": the first count
// printed takes ": ", later ones ", ".
void SaySummary(const Counts& counts) {
  std::string line =
      "checked " + std::to_string(counts.files) + (counts.files == 1 ? " file" : " files");
  const char* separator = ": ";
  for (std::size_t i = 0; i < kVerdicts; ++i) {
    if (counts.verdicts[i] == 0) continue;
    line += separator + std::to_string(counts.verdicts[i]) + " " +
            KeyVerdictText(static_cast<KeyVerdict>(i));
    separator = ", ";
  }
  if (counts.unreadable > 0) {
    line += separator + std::to_string(counts.unreadable) + " not read";
  }
  Complain("%s", line.c_str());
}

}  // namespace

int RunCheck(const CommandLine& command) {
  WipedKey key;
  platform::FileIdentity key_identity;
  const std::optional<KeyFileName> key_file = ChooseKeyFile(command.key_file);
  if (!key_file || !LoadKey(key_file->path, key_file->origin, key, &key_identity)) {
    return kExitFailure;
  }
  FileList list(command);
  // Needs the identity LoadKey filled in, so the key is loaded before the list is looked at.
  if (list.identity() && *list.identity() == key_identity) {
    // A line of the key file would be taken for a name, and shown.
    Complain("cannot read the list %s: it is the key file", list.name().c_str());
    return kExitFailure;
  }
  Counts counts;
  // The callback returns true for a FILE that fails just as for a good one; the failure is kept in
  // counts.
  ForEachFile(command, list, [&](const Found& found) {
    const Plan plan = MakePlan(command, found);
    switch (plan.kind) {
      case Plan::PassOver:
      case Plan::Existing:  // never planned here: check writes no output
        if (command.verbose) Complain("%s", plan.message.c_str());
        return true;
      case Plan::Skip:  // not a regular file, below a folder: nothing to check
        Complain("%s", plan.message.c_str());
        return true;
      case Plan::Fail:
        // Counted as a file and as unreadable, so it fails the run, unlike the skipped names
        // above.
        Complain("%s", plan.message.c_str());
        ++counts.files;
        ++counts.unreadable;
        return true;
      case Plan::Work:
        break;
    }
    ++counts.files;
    KeyCheck check{};
    if (!CheckOne(found, key.bytes, &check)) {
      ++counts.unreadable;
      return true;
    }
    ++counts.verdicts[static_cast<std::size_t>(check.verdict)];
    SayVerdict(command, found.path, check);
    return true;
  });
  // Comes before the summary so buffered verdict lines are out first; a failed flush fails the run
  // even when the keys fit.
  if (std::fflush(stdout) != 0) {
    Complain("cannot write standard output: %s", Reason(errno));
    return kExitFailure;
  }
  if (!command.quiet) SaySummary(counts);
  // Four fits and one "cannot tell" leave this 0 and succeed; one unreadable FILE makes it 1 and
  // fails.
  std::uint64_t wrong = counts.unreadable;
  for (std::size_t i = 0; i < kVerdicts; ++i) {
    if (IsWrong(static_cast<KeyVerdict>(i))) wrong += counts.verdicts[i];
  }
  return wrong == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace quorvel::cli
