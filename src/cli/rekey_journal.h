// The rekey journal: what makes a rekey safe to run again after any
// interruption (a signal, SIGKILL, a power loss) without encrypting a FILE
// twice, even one whose key the format cannot tell (key_check.h).
//
// The job. A rekey from OLD to NEW is known by the pair of key check values:
// the first 4 bytes of the encryption of a zero block under each key (as
// key ceremonies print them), which say nothing useful about a 112-bit key
// and hold none of its digits. OLD equal to NEW (the parity bits aside: the
// same cipher) is refused before anything is touched.
//
// The protocol, for each FILE to rewrite, in this order:
//   1. the new content goes to a temporary file beside the FILE (0600),
//      its attributes are applied (file_attributes.h, times last) and it is
//      fsynced;
//   2. Commit appends the identity the temporary file has (st_dev, st_ino,
//      st_size, st_mtim: the FILE's identity once renamed; rename keeps all
//      four) to the journal and fdatasyncs it;
//   3. Commit renames the temporary file over the FILE (renameat) and
//      fsyncs the folder.
// A FILE whose identity is in the journal is done and is skipped. So at any
// interruption: before 2 is durable the FILE is the old one, not recorded,
// and is rewritten again; after 2 and before 3 is durable the FILE is still
// the old one (its identity is not the temporary file's) and is rewritten
// again, or (the rename reached the disk) it is the new one, recorded, and
// skipped. Whichever way a power loss settles the rename, the record came
// before it. When a run ends with every FILE done, Complete appends a line
// saying so. The journal is kept: running the same job again (after it
// completed, or interrupted just after it completed) finds every FILE done
// and rewrites none, where a journal removed at the end would leave the
// next run nothing to go by. A completed journal holds one line per FILE;
// removing it is the admin's choice (README says where it is).
//
// What is not covered: a FILE changed between the runs (written, touched,
// replaced) no longer has the recorded identity and counts as not done;
// the key check (under NEW and not OLD: done) is what catches such a FILE.
//
// Where. The state folder $XDG_STATE_HOME/quorvel, or
// $HOME/.local/state/quorvel when XDG_STATE_HOME is unset or not absolute;
// XDG_STATE_HOME or HOME must exist, the folders below it are made 0700
// when missing. Each folder below the
// base is opened relative to the one before with O_NOFOLLOW and must be
// owned by this user or root and not writable by others; the quorvel
// folder must be this user's and writable by no one else. The journal is
// "rekey-<OLD check>-<NEW check>.journal" in it, made 0600 with O_EXCL and
// O_NOFOLLOW; on opening it must be a regular file of this user with one
// link and no permission for group or others.
//
// Another job. A pending journal (one whose last run did not complete) of
// another job that shares a key with this one (NEW to OLD, OLD to another
// key, another key to OLD, and so on) refuses the run, naming the journal:
// its FILEs are half under one key and half under another, and this run
// would take some of them for its own. It is finished by running that job
// again, or given up by removing the journal. Completed journals of other
// jobs, and journals of jobs with other keys, are left alone: a FILE a
// completed job rewrote is an ordinary FILE under that job's NEW key.
//
// The format: a header line "quorvel rekey journal 1 <OLD> <NEW>" (hex),
// then one line per committed FILE: "<dev> <ino> <size> <sec> <nsec>", and
// "complete" where a run completed (records after it: a later run). A
// last line without its newline is an append cut short (its rename never
// happened: the record is synced first) and is cut off before the next one;
// a header cut short is a journal never used. Any other line that does not
// parse refuses the journal as damaged.
#ifndef QUORVEL_CLI_REKEY_JOURNAL_H
#define QUORVEL_CLI_REKEY_JOURNAL_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace quorvel::cli {

// What a FILE is on disk, as the journal records it.
struct RecordedIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;

  static RecordedIdentity Of(const struct stat& status);
  friend auto operator<=>(const RecordedIdentity&, const RecordedIdentity&) = default;
};

inline constexpr std::size_t kKeyCheckValueBytes = 4;

// The first kKeyCheckValueBytes bytes of the encryption of a zero block
// under `key` (K1 = bytes 0..7, K2 = bytes 8..15); the cipher's work is
// wiped.
void KeyCheckValue(const std::uint8_t key[16], std::uint8_t value[kKeyCheckValueBytes]);

struct RekeyJob {
  std::uint8_t old_check[kKeyCheckValueBytes] = {};
  std::uint8_t new_check[kKeyCheckValueBytes] = {};

  // "rekey-<OLD>-<NEW>.journal", each check value in lower-case hex.
  std::string JournalName() const;
};

// The job of rekeying from `old_key` to `new_key`. False when they are the
// same key (equal but for the parity bit of each byte).
bool MakeRekeyJob(const std::uint8_t old_key[16], const std::uint8_t new_key[16], RekeyJob* job);

// A refusal or failure, ready for a message (names quoted), and errno or 0.
struct JournalError {
  std::string message;
  int system_error = 0;
};

// Opens (making what is missing) the state folder described above and
// returns its descriptor, or -1 with *error set. `state_home` and `home`
// are XDG_STATE_HOME and HOME as the caller read them once (empty: unset).
int OpenStateFolder(const std::string& state_home, const std::string& home, JournalError* error);

// Where Commit has got to, for a test that stops a process there.
enum class JournalStep { Recorded, Renamed, FolderSynced };
using CommitObserver = void (*)(JournalStep step, void* context);

class RekeyJournal {
 public:
  // Opens the journal of `job` in `folder` (a descriptor that must stay
  // open while the journal is used): reads it when it exists, refusing it
  // as described above, and refuses a pending journal of another job that
  // shares a key. The file is made at the first Commit. nullptr with
  // *error set on refusal or failure.
  static std::unique_ptr<RekeyJournal> Open(int folder, const RekeyJob& job, JournalError* error);
  ~RekeyJournal();
  RekeyJournal(const RekeyJournal&) = delete;
  RekeyJournal& operator=(const RekeyJournal&) = delete;

  // True when a FILE with this identity was committed by this job.
  bool Done(const RecordedIdentity& identity) const { return done_.count(identity) != 0; }
  std::size_t done_count() const { return done_.size(); }

  // Steps 2 and 3 above: records the identity of the finished temporary
  // file `temporary` (named `temporary_name` in `file_folder`), renames it
  // to `file_name` in the same folder and fsyncs the folder. False with
  // *error set; when the record could not be made durable nothing was
  // renamed. `observer` (tests) is told after each step.
  bool Commit(int temporary, int file_folder, const char* temporary_name, const char* file_name,
              JournalError* error, CommitObserver observer = nullptr, void* context = nullptr);

  // The run has every FILE done: appends the "complete" line and
  // fdatasyncs it (nothing when nothing was committed, no journal made).
  bool Complete(JournalError* error);
  // False when the journal's last run was interrupted (records after the
  // last "complete" line) or is going on.
  bool complete() const { return complete_; }

 private:
  RekeyJournal(int folder, std::string name, std::string header);
  bool Append(const RecordedIdentity& identity, JournalError* error);
  bool TakeRecords(const std::string& content, std::size_t* kept, JournalError* error);

  int folder_;
  int descriptor_ = -1;  // the journal file, once opened or made
  std::string name_;
  std::string header_;
  std::set<RecordedIdentity> done_;
  bool complete_ = false;
};

// Each FILE's identity done at most once in a run: the second naming of a
// file (f and ./f, a folder and a file in it, a list naming it twice) is
// not rewritten again. Holds one entry per FILE the run claimed.
class RunClaims {
 public:
  // True the first time a file with this device and inode is claimed.
  bool Claim(std::uint64_t device, std::uint64_t inode) {
    return claimed_.emplace(device, inode).second;
  }

 private:
  std::set<std::pair<std::uint64_t, std::uint64_t>> claimed_;
};

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_REKEY_JOURNAL_H
