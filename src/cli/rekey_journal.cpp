#include "rekey_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "descriptor_io.h"
#include "des/engine.h"
#include "platform/wipe.h"

namespace quorvel::cli {
namespace {

constexpr char kHeaderStart[] = "quorvel rekey journal 1 ";
constexpr char kNamePrefix[] = "rekey-";
constexpr char kNameSuffix[] = ".journal";
constexpr char kCompleteLine[] = "complete\n";

// True when the journal `name` in `folder` ends with its run complete (a
// journal that cannot be read counts as pending).
bool EndsComplete(int folder, const char* name) {
  const int descriptor = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return false;
  struct stat status {};
  const std::size_t size = sizeof kCompleteLine - 1;
  char last[sizeof kCompleteLine] = {};
  const bool complete = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
                        status.st_size >= static_cast<off_t>(size) &&
                        pread(descriptor, last, size, status.st_size - static_cast<off_t>(size)) ==
                            static_cast<ssize_t>(size) &&
                        std::memcmp(last, kCompleteLine, size) == 0;
  close(descriptor);
  return complete;
}

std::string Hex(const std::uint8_t* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

std::string Quoted(const std::string& name) { return "'" + name + "'"; }

JournalError Failed(std::string message, int error) {
  return JournalError{std::move(message), error};
}

// Opens, making it 0700 when missing, the folder `name` in `parent`,
// without following a link. -1 with errno set.
int OpenOrMakeFolder(int parent, const char* name) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int folder = openat(parent, name, flags);
  if (folder < 0 && errno == ENOENT) {
    if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
    folder = openat(parent, name, flags);
  }
  return folder;
}

// The folder `folder` (shown as `shown`) is safe on the way to the
// journals: owned by this user, or root, and not writable by others; with
// `private_folder` (the quorvel folder itself), owned by this user and
// writable by no one else.
bool SafeFolder(int folder, const std::string& shown, bool private_folder, JournalError* error) {
  struct stat status {};
  if (fstat(folder, &status) != 0) {
    *error = Failed("cannot look at " + Quoted(shown), errno);
    return false;
  }
  const uid_t user = geteuid();
  const bool owner_ok = status.st_uid == user || (!private_folder && status.st_uid == 0);
  const mode_t others_write = private_folder ? (S_IWGRP | S_IWOTH) : S_IWOTH;
  if (!owner_ok || (status.st_mode & others_write) != 0) {
    char detail[96];
    std::snprintf(detail, sizeof detail, " (owner uid %u, mode %04o)",
                  static_cast<unsigned>(status.st_uid),
                  static_cast<unsigned>(status.st_mode & 07777));
    *error = Failed("refusing the state folder " + Quoted(shown) +
                        ": it must be yours and writable by you only" + detail,
                    0);
    return false;
  }
  return true;
}

// Parses "<dev> <ino> <size> <sec> <nsec>".
bool ParseRecord(const std::string& line, RecordedIdentity* identity) {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t seconds = 0, nanoseconds = 0;
  char end = 0;
  if (std::sscanf(line.c_str(), "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNd64 " %" SCNd64 "%c",
                  &device, &inode, &size, &seconds, &nanoseconds, &end) != 5) {
    return false;
  }
  if (nanoseconds < 0 || nanoseconds >= 1000000000) return false;
  *identity = RecordedIdentity{device, inode, size, seconds, nanoseconds};
  return true;
}

std::string FormatRecord(const RecordedIdentity& identity) {
  char line[128];
  std::snprintf(line, sizeof line, "%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 "\n",
                identity.device, identity.inode, identity.size, identity.modified_seconds,
                identity.modified_nanoseconds);
  return line;
}

// Reads all of `descriptor` from its start, with the command's read loop,
// and leaves its offset at the start again.
bool ReadAll(int descriptor, std::string* content, int* error) {
  content->clear();
  if (lseek(descriptor, 0, SEEK_SET) < 0) {
    *error = errno;
    return false;
  }
  std::uint8_t buffer[65536];
  for (;;) {
    *error = 0;
    const std::size_t got = ReadSome(descriptor, buffer, sizeof buffer, error);
    if (got == 0) break;
    content->append(reinterpret_cast<const char*>(buffer), got);
  }
  if (*error != 0) return false;
  // Back at the start, where a journal started again writes its header.
  if (lseek(descriptor, 0, SEEK_SET) < 0) {
    *error = errno;
    return false;
  }
  return true;
}

bool WriteAll(int descriptor, const std::string& bytes, int* error) {
  return cli::WriteAll(descriptor, bytes.data(), bytes.size(), error);
}

// The two check values in a journal's name, when it is one.
bool JobOfName(const char* name, std::string* old_check, std::string* new_check) {
  const std::size_t hex = 2 * kKeyCheckValueBytes;
  const std::size_t prefix = sizeof kNamePrefix - 1;
  const std::size_t suffix = sizeof kNameSuffix - 1;
  const std::string text = name;
  if (text.size() != prefix + hex + 1 + hex + suffix) return false;
  if (text.compare(0, prefix, kNamePrefix) != 0 || text[prefix + hex] != '-' ||
      text.compare(text.size() - suffix, suffix, kNameSuffix) != 0) {
    return false;
  }
  *old_check = text.substr(prefix, hex);
  *new_check = text.substr(prefix + hex + 1, hex);
  return true;
}

}  // namespace

RecordedIdentity RecordedIdentity::Of(const struct stat& status) {
  return RecordedIdentity{
      static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
      static_cast<std::uint64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
      static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

void KeyCheckValue(const std::uint8_t key[16], std::uint8_t value[kKeyCheckValueBytes]) {
  std::uint8_t block[8] = {};
  TripleDesEncryptBlocks(block, 1, key, key + 8);
  std::memcpy(value, block, kKeyCheckValueBytes);
  WipeBytes(block, sizeof block);
}

std::string RekeyJob::JournalName() const {
  return std::string(kNamePrefix) + Hex(old_check, kKeyCheckValueBytes) + "-" +
         Hex(new_check, kKeyCheckValueBytes) + kNameSuffix;
}

bool MakeRekeyJob(const std::uint8_t old_key[16], const std::uint8_t new_key[16], RekeyJob* job) {
  std::uint8_t differ = 0;
  for (int i = 0; i < 16; ++i) differ |= (old_key[i] ^ new_key[i]) & 0xfe;
  if (differ == 0) return false;
  KeyCheckValue(old_key, job->old_check);
  KeyCheckValue(new_key, job->new_check);
  return true;
}

int OpenStateFolder(const std::string& state_home, const std::string& home, JournalError* error) {
  std::string base;
  std::vector<const char*> below;
  if (!state_home.empty() && state_home[0] == '/') {
    base = state_home;
  } else if (!home.empty() && home[0] == '/') {
    base = home;
    below = {".local", "state"};
  } else {
    *error = Failed("no folder for the rekey journal: neither XDG_STATE_HOME nor HOME is set", 0);
    return -1;
  }
  below.push_back("quorvel");
  int folder = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    *error = Failed("cannot open " + Quoted(base), errno);
    return -1;
  }
  std::string shown = base;
  for (std::size_t i = 0; i < below.size(); ++i) {
    shown += std::string("/") + below[i];
    const int next = OpenOrMakeFolder(folder, below[i]);
    const int saved = errno;
    close(folder);
    if (next < 0) {
      *error = Failed("cannot open or make the folder " + Quoted(shown), saved);
      return -1;
    }
    folder = next;
    if (!SafeFolder(folder, shown, i + 1 == below.size(), error)) {
      close(folder);
      return -1;
    }
  }
  return folder;
}

// Looks in the state folder for another job's journal, still pending, that
// shares a key (check value) with this one: its name in *conflict, empty
// when there is none. False with *error set when the folder cannot be read.
static bool FindPendingConflict(int folder, const std::string& own, const std::string& old_hex,
                                const std::string& new_hex, std::string* conflict,
                                JournalError* error) {
  const int listing = dup(folder);
  DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
  if (entries == nullptr) {
    if (listing >= 0) close(listing);
    *error = Failed("cannot list the state folder", errno);
    return false;
  }
  rewinddir(entries);
  conflict->clear();
  while (const dirent* entry = readdir(entries)) {
    std::string other_old, other_new;
    if (!JobOfName(entry->d_name, &other_old, &other_new)) continue;
    if (entry->d_name == own) continue;
    if ((other_old == old_hex || other_old == new_hex || other_new == old_hex ||
         other_new == new_hex) &&
        !EndsComplete(folder, entry->d_name)) {
      *conflict = entry->d_name;
      break;
    }
  }
  closedir(entries);
  return true;
}

RekeyJournal::RekeyJournal(int folder, std::string name, std::string header)
    : folder_(folder), name_(std::move(name)), header_(std::move(header)) {}

RekeyJournal::~RekeyJournal() {
  if (descriptor_ >= 0) close(descriptor_);
}

// Takes the records of `content`, a journal as read, into done_ (and
// complete_); *kept is where what is whole of it ends. False with *error set
// when it is another job's or damaged.
bool RekeyJournal::TakeRecords(const std::string& content, std::size_t* kept, JournalError* error) {
  *kept = 0;
  const std::size_t header_end = content.find('\n');
  if (header_end != std::string::npos) {
    if (content.compare(0, header_end + 1, header_) != 0) {
      *error = Failed("the rekey journal " + Quoted(name_) +
                          " is not this job's: it is damaged; remove it to start again",
                      0);
      return false;
    }
    *kept = header_end + 1;
    for (;;) {
      const std::size_t end = content.find('\n', *kept);
      if (end == std::string::npos) break;  // an append cut short, if anything
      const std::string line = content.substr(*kept, end - *kept);
      if (line + "\n" == kCompleteLine) {
        complete_ = true;
        *kept = end + 1;
        continue;
      }
      RecordedIdentity identity;
      if (!ParseRecord(line, &identity)) {
        *error = Failed(
            "the rekey journal " + Quoted(name_) + " is damaged; remove it to start again", 0);
        return false;
      }
      done_.insert(identity);
      complete_ = false;  // a run after the complete one
      *kept = end + 1;
    }
  }
  return true;
}

std::unique_ptr<RekeyJournal> RekeyJournal::Open(int folder, const RekeyJob& job,
                                                 JournalError* error) {
  const std::string old_hex = Hex(job.old_check, kKeyCheckValueBytes);
  const std::string new_hex = Hex(job.new_check, kKeyCheckValueBytes);
  std::unique_ptr<RekeyJournal> journal(new RekeyJournal(
      folder, job.JournalName(), std::string(kHeaderStart) + old_hex + " " + new_hex + "\n"));

  // Another job's pending journal that shares a key refuses this run.
  std::string conflict;
  if (!FindPendingConflict(folder, journal->name_, old_hex, new_hex, &conflict, error)) {
    return nullptr;
  }
  if (!conflict.empty()) {
    *error = Failed("another rekey with one of these keys is pending (journal " + Quoted(conflict) +
                        "): run that rekey again to finish it, or remove its journal",
                    0);
    return nullptr;
  }

  const int descriptor =
      openat(folder, journal->name_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    if (errno == ENOENT) return journal;  // nothing done yet; made at the first Commit
    *error = Failed("cannot open the rekey journal " + Quoted(journal->name_), errno);
    return nullptr;
  }
  journal->descriptor_ = descriptor;
  struct stat status {};
  if (fstat(descriptor, &status) != 0) {
    *error = Failed("cannot look at the rekey journal " + Quoted(journal->name_), errno);
    return nullptr;
  }
  if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || status.st_nlink != 1 ||
      (status.st_mode & 077) != 0) {
    *error = Failed("refusing the rekey journal " + Quoted(journal->name_) +
                        ": it must be a file of yours with one link, mode 0600",
                    0);
    return nullptr;
  }
  std::string content;
  int read_error = 0;
  if (!ReadAll(descriptor, &content, &read_error)) {
    *error = Failed("cannot read the rekey journal " + Quoted(journal->name_), read_error);
    return nullptr;
  }
  // A header cut short: the journal was being made. Start it again.
  std::size_t kept = 0;
  if (!journal->TakeRecords(content, &kept, error)) return nullptr;
  if (kept != content.size()) {
    // Cut off what an interrupted write left, so that the next record
    // starts a line of its own.
    if (ftruncate(descriptor, static_cast<off_t>(kept)) != 0 || fdatasync(descriptor) != 0) {
      *error = Failed("cannot repair the rekey journal " + Quoted(journal->name_), errno);
      return nullptr;
    }
  }
  if (kept == 0) {
    int write_error = 0;
    if (!WriteAll(descriptor, journal->header_, &write_error) || fdatasync(descriptor) != 0) {
      *error = Failed("cannot write the rekey journal " + Quoted(journal->name_),
                      write_error != 0 ? write_error : errno);
      return nullptr;
    }
  }
  // Records are appended from here.
  if (lseek(descriptor, 0, SEEK_END) < 0) {
    *error = Failed("cannot write the rekey journal " + Quoted(journal->name_), errno);
    return nullptr;
  }
  return journal;
}

bool RekeyJournal::Append(const RecordedIdentity& identity, JournalError* error) {
  if (descriptor_ < 0) {
    // The first record: make the journal, its header durable and its name
    // in the folder durable, before any FILE depends on it.
    const int descriptor =
        openat(folder_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
      *error = Failed("cannot make the rekey journal " + Quoted(name_), errno);
      return false;
    }
    descriptor_ = descriptor;
    int write_error = 0;
    if (!WriteAll(descriptor_, header_, &write_error) || fdatasync(descriptor_) != 0 ||
        fsync(folder_) != 0) {
      *error = Failed("cannot write the rekey journal " + Quoted(name_),
                      write_error != 0 ? write_error : errno);
      return false;
    }
  }
  int write_error = 0;
  if (!WriteAll(descriptor_, FormatRecord(identity), &write_error) || fdatasync(descriptor_) != 0) {
    *error = Failed("cannot write the rekey journal " + Quoted(name_),
                    write_error != 0 ? write_error : errno);
    return false;
  }
  done_.insert(identity);
  complete_ = false;
  return true;
}

bool RekeyJournal::Commit(int temporary, int file_folder, const char* temporary_name,
                          const char* file_name, JournalError* error, CommitObserver observer,
                          void* context) {
  struct stat status {};
  if (fstat(temporary, &status) != 0) {
    *error = Failed("cannot look at the rewritten file for " + Quoted(file_name), errno);
    return false;
  }
  if (!Append(RecordedIdentity::Of(status), error)) return false;
  if (observer != nullptr) observer(JournalStep::Recorded, context);
  if (renameat(file_folder, temporary_name, file_folder, file_name) != 0) {
    *error = Failed("cannot replace " + Quoted(file_name), errno);
    return false;
  }
  if (observer != nullptr) observer(JournalStep::Renamed, context);
  if (fsync(file_folder) != 0) {
    *error = Failed("cannot make the replacement of " + Quoted(file_name) + " durable", errno);
    return false;
  }
  if (observer != nullptr) observer(JournalStep::FolderSynced, context);
  return true;
}

bool RekeyJournal::Complete(JournalError* error) {
  if (descriptor_ < 0 || complete_) return true;  // nothing committed, or already said
  int write_error = 0;
  if (!WriteAll(descriptor_, kCompleteLine, &write_error) || fdatasync(descriptor_) != 0) {
    *error = Failed("cannot write the rekey journal " + Quoted(name_),
                    write_error != 0 ? write_error : errno);
    return false;
  }
  complete_ = true;
  return true;
}

}  // namespace quorvel::cli
