#include "rekey.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "data_chain.h"
#include "file_attributes.h"
#include "filecrypt/key_check.h"
#include "folder.h"
#include "key_file.h"
#include "length_policy.h"
#include "output_file.h"
#include "pipeline.h"
#include "quoting.h"
#include "rekey_channel.h"
#include "report.h"
#include "resources.h"
#include "run_many.h"
#include "threads.h"

namespace quorvel::cli {
namespace {

// The FILE opened for its rekey: its folder and itself, each once.
struct OpenedFile {
  FolderRef folder;
  int fd = -1;
  std::string base;  // the FILE's name in its folder
  struct stat status {};

  OpenedFile() = default;
  ~OpenedFile() {
    if (fd >= 0) close(fd);
  }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
};

// True for a name of a process's descriptor: /dev/stdin, /dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N,
// /proc/PID/fd/N. What such a name leads to is whatever the descriptor is
// (a file in some other folder, a pipe): rekey never replaces it.
bool IsDescriptorName(std::string_view path) {
  if (path == "/dev/stdin" || path == "/dev/stdout" || path == "/dev/stderr") return true;
  for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
    if (path.starts_with(prefix)) return true;
  }
  if (!path.starts_with("/proc/")) return false;
  const std::string_view rest = path.substr(6);
  const std::size_t digits = rest.find_first_not_of("0123456789");
  return digits != 0 && digits != std::string_view::npos && rest.substr(digits).starts_with("/fd/");
}

// Opens the FILE in its folder (the walk's, or its typed path's resolved
// once, folder.h) without following a link and takes its status; says why
// and returns false when it cannot or the FILE is no regular file.
bool OpenFile(const Found& found, const std::string& name, OpenedFile* file) {
  if (found.folder != nullptr) {
    file->folder = found.folder;
    file->base = found.name;
  } else {
    if (IsDescriptorName(found.path)) {
      Complain(
          "cannot rekey %s: it names a descriptor of this process, not a file (rekey"
          " replaces a file in its folder)",
          name.c_str());
      return false;
    }
    TypedName typed;
    std::string error;
    if (!ResolveTypedName(found.path, &typed, &error)) {
      Complain("%s", error.c_str());
      return false;
    }
    file->folder = typed.folder;
    file->base = typed.name;
  }
  if (file->base == "." || file->base == "..") {
    Complain("cannot rekey %s: it is not a regular file", name.c_str());
    return false;
  }
  if (!file->folder->readable()) {
    // Its replacement could not be made durable (fsync of the folder).
    Complain("cannot rekey %s: its folder cannot be read", name.c_str());
    return false;
  }
  file->fd = openat(file->folder->fd(), file->base.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file->fd < 0) {
    const int open_error = errno;
    struct stat link {};
    if (open_error == ELOOP ||
        (fstatat(file->folder->fd(), file->base.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(link.st_mode))) {
      Complain(
          "cannot rekey %s: it is a symbolic link (rekey replaces the file it is given;"
          " give the file it leads to)",
          name.c_str());
    } else {
      Complain("cannot rekey %s: %s", name.c_str(), Reason(open_error));
    }
    return false;
  }
  if (fstat(file->fd, &file->status) != 0) {
    Complain("cannot rekey %s: %s", name.c_str(), Reason(errno));
    return false;
  }
  if (!S_ISREG(file->status.st_mode)) {
    Complain("cannot rekey %s: it is not a regular file", name.c_str());
    return false;
  }
  return true;
}

// The key check of the open FILE under `key`; false after a message when
// it cannot be read.
bool CheckKey(const OpenedFile& file, const std::string& name, const WipedKey& key,
              KeyCheck* check) {
  int error = 0;
  if (!CheckEncryptedDescriptor(file.fd, static_cast<std::uint64_t>(file.status.st_size), key.bytes,
                                check, &error)) {
    Complain("cannot rekey %s: %s", name.c_str(), Reason(error));
    return false;
  }
  return true;
}

enum class Decision { Rekey, AlreadyNew, Refused, AskTheJournal };

// What the key checks under OLD and NEW say of the FILE: rekey it, skip it
// as done, refuse it (after saying why), or let the journal say (the check
// cannot tell, or both keys fit).
Decision Decide(const KeyCheck& old_check, const KeyCheck& new_check, const std::string& name,
                std::uint64_t size) {
  switch (old_check.verdict) {
    case KeyVerdict::NotEncrypted:
    case KeyVerdict::Truncated:
      if (!IsEncryptedLength(size)) {
        Complain(
            "cannot rekey %s: it is not an encrypted file (%llu bytes long; every"
            " encrypted file is 8k + 1 bytes)",
            name.c_str(), static_cast<unsigned long long>(size));
      } else {
        Complain("cannot rekey %s: %s: %s", name.c_str(), KeyVerdictText(old_check.verdict),
                 KeyCheckReasonText(old_check.reason));
      }
      return Decision::Refused;
    case KeyVerdict::WrongKey:
      if (new_check.verdict == KeyVerdict::KeyFits) return Decision::AlreadyNew;
      Complain(
          "cannot rekey %s: neither the old key nor the new one fits it (%s); it is left"
          " as it was",
          name.c_str(), KeyCheckReasonText(old_check.reason));
      return Decision::Refused;
    case KeyVerdict::KeyFits:
      if (new_check.verdict == KeyVerdict::WrongKey) return Decision::Rekey;
      return Decision::AskTheJournal;  // both fit: a chance the filler left
    case KeyVerdict::CannotTell:
      // Nor, then, under NEW: the journal is what says whether an earlier
      // run rewrote it.
      return Decision::AskTheJournal;
  }
  return Decision::Refused;
}

// The two transforms of one FILE, chained through memory: the FILE read
// and decrypted with OLD, encrypted with NEW into `destination`, through
// the reader and the writer of the one chain builder (data_chain.h). A small
// FILE is done on this thread, one side after the other, its plain text
// held whole in the channel; a larger one has both sides at once on
// pools of their own, half the threads each. Returns the failure of the
// side that failed first.
struct Sides {
  Failure failure;
  bool no_thread = false;  // the second thread could not start
};

Sides RunSides(const RunContext& run, const OpenedFile& file, int destination) {
  const std::uint64_t size = static_cast<std::uint64_t>(file.status.st_size);
  const bool small = size <= kMostBytesInline;
  const unsigned threads = small ? 1 : std::max(1u, run.threads / 2);
  ChainSettings settings;
  settings.chunk = FittingChunk(PipelineChunk(threads, size));
  settings.threaded = !small;
  settings.write_back = !small;
  Sides sides;
  std::optional<CipherPool> decrypt_pool, encrypt_pool;
  std::optional<PlainChannel> plain;
  std::optional<DataChain> chain;
  try {
    plain.emplace(small ? static_cast<std::size_t>(size) : settings.chunk);
    if (!small) {
      decrypt_pool.emplace(threads);
      encrypt_pool.emplace(threads);
    }
    chain.emplace(file.fd, size, destination, settings);
  } catch (const std::bad_alloc&) {
    sides.failure = Failure{FailureStep::Open, FileRole::Source, ENOMEM};
    return sides;
  }
  TallyProgress progress(run.tally);  // counts what the decrypting side read
  StreamOptions decrypt_options, encrypt_options;
  decrypt_options.chunk_size = encrypt_options.chunk_size = settings.chunk;
  decrypt_options.executor = decrypt_pool ? &*decrypt_pool : nullptr;
  encrypt_options.executor = encrypt_pool ? &*encrypt_pool : nullptr;
  decrypt_options.progress = progress.callback();

  Failure decrypted;
  auto decrypt = [&] {
    try {
      decrypted = DecryptStream(chain->reader(), *plain, run.key.bytes, decrypt_options);
    } catch (const std::bad_alloc&) {  // the stream's own buffer
      decrypted = Failure{FailureStep::Open, FileRole::Source, ENOMEM};
    }
    if (!decrypted.ok()) plain->Fail(decrypted.system_error != 0 ? decrypted.system_error : EIO);
  };
  std::optional<std::thread> decrypting;
  if (small) {
    decrypt();  // the channel holds the whole plain text
  } else if (!(decrypting = StartThreadWithoutSignals(decrypt))) {
    chain->Stop();
    sides.no_thread = true;
    return sides;
  }
  Failure encrypted;
  try {
    encrypted = EncryptStream(*plain, chain->writer(), run.rekey->new_key->bytes, encrypt_options);
  } catch (const std::bad_alloc&) {
    encrypted = Failure{FailureStep::Open, FileRole::Source, ENOMEM};
  }
  if (!encrypted.ok()) plain->Cancel();
  if (decrypting) decrypting->join();
  if (const int error = chain->Stop(); error != 0) {
    encrypted = Failure{FailureStep::Write, FileRole::Destination, error};
  }
  if (!decrypted.ok() && decrypted.step != FailureStep::Write) {
    sides.failure = decrypted;
  } else if (!encrypted.ok()) {
    sides.failure = encrypted;
  }
  return sides;
}

// Says why the two sides failed, as a rekey: every message names the FILE
// and says "rekey".
void ComplainOfSides(const Failure& failure, const std::string& name) {
  switch (failure.step) {
    case FailureStep::Read:
      Complain("cannot rekey %s: cannot read it: %s", name.c_str(), Reason(failure.system_error));
      break;
    case FailureStep::Write:
      Complain("cannot rekey %s: cannot write the file beside it: %s", name.c_str(),
               Reason(failure.system_error));
      break;
    case FailureStep::BadTrailer:
      Complain(
          "cannot rekey %s: its last byte is not a trailer digit 0 to 7 (it changed during"
          " the rekey)",
          name.c_str());
      break;
    default:
      Complain("cannot rekey %s: %s", name.c_str(), Reason(failure.system_error));
      break;
  }
}

// True when `name` in `folder` is still the file `status` describes.
bool StillTheFile(int folder, const std::string& name, const struct stat& status) {
  struct stat now {};
  return fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == status.st_dev && now.st_ino == status.st_ino &&
         now.st_size == status.st_size && now.st_mtim.tv_sec == status.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == status.st_mtim.tv_nsec;
}

// Says a skip with -v.
void SaySkip(const RunContext& run, const std::string& name, const char* why) {
  if (run.command.verbose) Complain("%s %s: skipped", name.c_str(), why);
}

// Whether the open FILE is to be rekeyed: not a key file, not claimed by
// an earlier FILE of the run, and what the key checks and the journal say.
// Skipped or Failed (after saying why) when not; Rekeyed when it is to be.
RekeyOutcome Choose(const RunContext& run, const OpenedFile& file, const std::string& name) {
  RekeySession& session = *run.rekey;
  const platform::FileIdentity identity{static_cast<std::uint64_t>(file.status.st_dev),
                                        static_cast<std::uint64_t>(file.status.st_ino)};
  if (identity == run.key_identity || identity == session.new_key_identity) {
    Complain("cannot rekey %s: it is a key file of this run", name.c_str());
    return RekeyOutcome::Failed;
  }
  {
    std::lock_guard<std::mutex> lock(session.mutex);
    if (!session.claims.Claim(identity.volume, identity.file)) {
      SaySkip(run, name, "is a file an earlier FILE of this run named");
      return RekeyOutcome::Skipped;
    }
  }
  KeyCheck old_check{}, new_check{};
  if (!CheckKey(file, name, run.key, &old_check) ||
      !CheckKey(file, name, *session.new_key, &new_check)) {
    return RekeyOutcome::Failed;
  }
  switch (Decide(old_check, new_check, name, static_cast<std::uint64_t>(file.status.st_size))) {
    case Decision::Refused:
      return RekeyOutcome::Failed;
    case Decision::AlreadyNew:
      SaySkip(run, name, "is under the new key already");
      return RekeyOutcome::Skipped;
    case Decision::AskTheJournal: {
      // The journal holds what this job rewrote (this run's renamed files
      // too: f and a link to it, named twice).
      std::lock_guard<std::mutex> lock(session.mutex);
      if (session.journal->Done(RecordedIdentity::Of(file.status))) {
        SaySkip(run, name, "is in this rekey's journal as rekeyed");
        return RekeyOutcome::Skipped;
      }
      return RekeyOutcome::Rekeyed;
    }
    case Decision::Rekey:
      break;
  }
  return RekeyOutcome::Rekeyed;
}

// Puts the finished `output` in place of the FILE: the attributes set on
// it, flushed, the FILE checked to be still the one that was read, the
// journal's record, the rename. False after saying why: the FILE is left
// as it was.
bool Commit(RekeySession& session, AtomicOutput& output, const OpenedFile& file,
            const SourceAttributes& attributes, const Keep& keep, const std::string& name) {
  std::optional<AttributeProblem> refusal;
  bool changed = false;
  JournalError journal_error;
  const CommitResult commit =
      output.CommitThrough([&](int fd, int folder, const char* temporary, const char* base) -> int {
        const ApplyOutcome applied = ApplyAttributes(fd, attributes, keep);
        if (applied.refused) {
          refusal = applied.problems.front();
          return refusal->system_error != 0 ? refusal->system_error : EPERM;
        }
        if (fsync(fd) != 0) return errno;
        if (!StillTheFile(folder, base, file.status)) {
          changed = true;
          return ESTALE;
        }
        std::lock_guard<std::mutex> lock(session.mutex);
        if (!session.journal->Commit(fd, folder, temporary, base, &journal_error)) {
          return journal_error.system_error != 0 ? journal_error.system_error : EIO;
        }
        return 0;
      });
  if (commit.ok()) return true;
  if (refusal) {
    Complain("cannot rekey %s: its %s cannot be kept (%s); it is left as it was", name.c_str(),
             refusal->Describe().c_str(), Reason(refusal->system_error));
  } else if (changed) {
    Complain(
        "cannot rekey %s: it changed or was replaced during the rekey; it is left as it"
        " is",
        name.c_str());
  } else if (!journal_error.message.empty()) {
    Complain("cannot rekey %s: %s%s%s", name.c_str(), journal_error.message.c_str(),
             journal_error.system_error != 0 ? ": " : "",
             journal_error.system_error != 0 ? Reason(journal_error.system_error) : "");
  } else {
    Complain("cannot rekey %s: cannot write the file beside it: %s", name.c_str(),
             Reason(commit.system_error));
  }
  return false;
}

}  // namespace

RekeyOutcome RekeyOne(const RunContext& run, const Found& found) {
  const std::string name = QuotedName(found.path);
  OpenedFile file;
  if (!OpenFile(found, name, &file)) return RekeyOutcome::Failed;
  if (const RekeyOutcome chosen = Choose(run, file, name); chosen != RekeyOutcome::Rekeyed) {
    return chosen;
  }
  // Everything the FILE has beside its bytes goes to the new file, or the
  // FILE is left as it was.
  const Keep keep{true, true, true};
  SourceAttributes attributes;
  AttributeProblem problem;
  if (!CaptureAttributes(file.fd, file.status, keep, &attributes, &problem)) {
    Complain("cannot rekey %s: cannot read its %s: %s", name.c_str(), problem.Describe().c_str(),
             Reason(problem.system_error));
    return RekeyOutcome::Failed;
  }
  AtomicOutput output;
  if (!output.Open(file.folder, file.base)) {
    Complain("cannot rekey %s: cannot create a file beside it: %s", name.c_str(), Reason(errno));
    return RekeyOutcome::Failed;
  }
  const Sides sides = RunSides(run, file, output.fd());
  if (sides.no_thread) {
    // Both sides of a large FILE run at once, through a bounded channel:
    // without a second thread it is left as it was, and the run goes on.
    output.Discard();
    Complain(
        "cannot rekey %s: no thread could start for it (a limit on processes or memory);"
        " it is left as it was",
        name.c_str());
    return RekeyOutcome::Failed;
  }
  if (!sides.failure.ok()) {
    output.Discard();
    ComplainOfSides(sides.failure, name);
    return RekeyOutcome::Failed;
  }
  return Commit(*run.rekey, output, file, attributes, keep, name) ? RekeyOutcome::Rekeyed
                                                                  : RekeyOutcome::Failed;
}

int RunRekey(const CommandLine& command, const WipedKey& key,
             const platform::FileIdentity& key_identity, unsigned budget, bool limited) {
  WipedKey new_key;
  RekeySession session;
  if (!LoadKey(*command.new_key_file, KeyOrigin::CommandLine, new_key, &session.new_key_identity)) {
    return kExitFailure;
  }
  session.new_key = &new_key;

  RekeyJob job;
  if (!MakeRekeyJob(key.bytes, new_key.bytes, &job)) {
    Complain("cannot rekey: the old key and the new key are the same key; no FILE was touched");
    return kExitFailure;
  }
  const char* state_home = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  JournalError error;
  session.state_folder =
      OpenStateFolder(state_home != nullptr ? state_home : "", home != nullptr ? home : "", &error);
  if (session.state_folder >= 0) {
    session.journal = RekeyJournal::Open(session.state_folder, job, &error);
  }
  if (!session.journal) {
    Complain("cannot rekey: %s%s%s; no FILE was touched", error.message.c_str(),
             error.system_error != 0 ? ": " : "",
             error.system_error != 0 ? Reason(error.system_error) : "");
    if (session.state_folder >= 0) close(session.state_folder);
    return kExitFailure;
  }
  int status = TransformMany(command, key, key_identity, &session, budget, limited);
  if (status == kExitSuccess && !session.journal->Complete(&error)) {
    Complain("cannot rekey: %s: %s", error.message.c_str(), Reason(error.system_error));
    status = kExitFailure;
  }
  session.journal.reset();
  close(session.state_folder);
  return status;
}

}  // namespace quorvel::cli
