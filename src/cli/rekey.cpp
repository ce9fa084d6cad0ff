#include "rekey.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "endpoints.h"
#include "filecrypt/measured_reader.h"
#include "length_policy.h"
#include "output_file.h"
#include "pipeline.h"
#include "resources.h"
#include "platform/wipe.h"
#include "report.h"
#include "run_many.h"
#include "threads.h"

namespace quorvel::cli {

PlainChannel::PlainChannel(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

PlainChannel::~PlainChannel() { WipeBytes(ring_.data(), ring_.size()); }

bool PlainChannel::Write(const std::uint8_t* data, std::size_t size, int* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (size > 0) {
    changed_.wait(lock, [&] { return cancelled_ || used_ < ring_.size(); });
    if (cancelled_) {
      *error = ECANCELED;
      return false;
    }
    const std::size_t end = (start_ + used_) % ring_.size();
    const std::size_t room = std::min(ring_.size() - used_, ring_.size() - end);
    const std::size_t count = std::min(room, size);
    std::memcpy(ring_.data() + end, data, count);
    used_ += count;
    data += count;
    size -= count;
    changed_.notify_all();
  }
  return true;
}

bool PlainChannel::Finish(int* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) {
    *error = ECANCELED;
    return false;
  }
  ended_ = true;
  changed_.notify_all();
  return true;
}

std::size_t PlainChannel::Read(std::uint8_t* buffer, std::size_t size, int* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return used_ > 0 || ended_ || failure_ != 0; });
  if (used_ == 0) {
    *error = failure_;
    return 0;
  }
  std::size_t given = 0;
  while (given < size && used_ > 0) {
    const std::size_t count = std::min({size - given, used_, ring_.size() - start_});
    std::memcpy(buffer + given, ring_.data() + start_, count);
    WipeBytes(ring_.data() + start_, count);
    start_ = (start_ + count) % ring_.size();
    used_ -= count;
    given += count;
  }
  changed_.notify_all();
  return given;
}

void PlainChannel::Fail(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  failure_ = error != 0 ? error : EIO;
  changed_.notify_all();
}

void PlainChannel::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  changed_.notify_all();
}

int RekeyOne(const RunContext& run, const std::string& path) {
  Source source;
  if (!OpenSource(path, source, true)) return kExitFailure;
  if (source.identity && (*source.identity == run.key_identity ||
                          *source.identity == run.new_key_identity)) {
    Complain("cannot rekey %s: it is a key file of this run", source.name.c_str());
    return kExitFailure;
  }
  if (!source.size || !IsEncryptedLength(*source.size)) {
    Complain("cannot rekey %s: it is not an encrypted file (%llu bytes long; every encrypted"
             " file is 8k + 1 bytes)",
             source.name.c_str(), static_cast<unsigned long long>(source.size.value_or(0)));
    return kExitFailure;
  }
  struct stat status;
  if (fstat(fileno(source.stream), &status) != 0) {
    Complain("cannot read %s: %s", source.name.c_str(), Reason(errno));
    return kExitFailure;
  }
  AtomicOutput output;
  if (!output.Open(path)) {
    Complain("cannot create a file beside %s: %s", source.name.c_str(), Reason(errno));
    return kExitFailure;
  }

  // Half the threads for each side: both cipher at once.
  const unsigned threads = std::max(1u, run.threads / 2);
  const std::size_t chunk = PipelineChunk(threads, source.size);
  CipherPool decrypt_pool(threads);
  CipherPool encrypt_pool(threads);
  std::optional<ReadAhead> read_ahead;
  std::optional<WriteBehind> write_behind;
  std::optional<PlainChannel> plain;
  try {
    read_ahead.emplace(fileno(source.stream), chunk, source.size);
    write_behind.emplace(fileno(output.stream()), chunk);
    plain.emplace(chunk);
  } catch (const std::bad_alloc&) {
    // Out of memory for the buffers: this FILE is left as it was.
    if (read_ahead) read_ahead->Stop();
    if (write_behind) write_behind->Stop();
    output.Discard();
    Complain("cannot rekey %s: %s", source.name.c_str(), Reason(ENOMEM));
    return kExitFailure;
  }
  MeasuredReader measured(*read_ahead, *source.size);
  TallyProgress progress(run.tally);  // counts what the decrypting side read

  StreamOptions decrypt_options;
  decrypt_options.chunk_size = chunk;
  decrypt_options.executor = &decrypt_pool;
  decrypt_options.progress = progress.callback();
  StreamOptions encrypt_options;
  encrypt_options.chunk_size = chunk;
  encrypt_options.executor = &encrypt_pool;

  Failure decrypted;
  std::optional<std::thread> decrypting = StartThreadWithoutSignals([&] {
    try {
      decrypted = DecryptStream(measured, *plain, run.key.bytes, decrypt_options);
    } catch (const std::bad_alloc&) {  // the stream's own buffer
      decrypted = Failure{FailureStep::Open, FileRole::Source, ENOMEM};
    }
    if (!decrypted.ok()) plain->Fail(decrypted.system_error != 0 ? decrypted.system_error : EIO);
  });
  if (!decrypting) {
    // Both sides run at once, through a bounded channel: without a second
    // thread this FILE is left as it was, and the run goes on.
    read_ahead->Stop();
    write_behind->Stop();
    output.Discard();
    Complain("cannot rekey %s: no thread could start for it (a limit on processes or memory);"
             " it is left as it was",
             source.name.c_str());
    return kExitFailure;
  }
  Failure encrypted;
  try {
    encrypted = EncryptStream(*plain, *write_behind, run.new_key->bytes, encrypt_options);
  } catch (const std::bad_alloc&) {  // the stream's own buffer
    encrypted = Failure{FailureStep::Open, FileRole::Source, ENOMEM};
  }
  if (!encrypted.ok()) plain->Cancel();
  decrypting->join();
  read_ahead->Stop();
  write_behind->Stop();
  if (const int error = write_behind->failure(); error != 0) {
    encrypted = Failure{FailureStep::Write, FileRole::Destination, error};
  }

  const std::string temporary = "a file beside " + source.name;
  if (!decrypted.ok() && decrypted.step != FailureStep::Write) {
    output.Discard();
    ComplainOfFailure(decrypted, false, source.name, temporary);
    return kExitFailure;
  }
  if (!encrypted.ok()) {
    output.Discard();
    ComplainOfFailure(encrypted, true, source.name, temporary);
    return kExitFailure;
  }
  const CommitResult commit = output.Commit(true, status.st_mode & 07777);
  if (!commit.ok()) {
    ComplainOfCommit(commit, source.name);
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace quorvel::cli
