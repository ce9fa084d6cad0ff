#include "pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor_io.h"
#include "platform/wipe.h"
#include "resources.h"
#include "threads.h"

namespace quorvel::cli {
namespace {

// Memory kept free while the cipher threads start.
constexpr std::size_t kStartRoom = 16 * 1024 * 1024;

// A buffer of its own pages, or nullptr when the memory cannot be had:
// page-aligned, as the kernel's copies between the page cache and a buffer
// want (one that starts 16 bytes past a page boundary, as large heap blocks
// do, copies about 3 times slower), and untouched until written, so a
// buffer larger than the data costs only the pages the data reached.
std::uint8_t* NewBuffer(std::size_t size) {
  void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(pages);
}

// kPipelineBuffers buffers of `size` bytes (NewBuffer), none written yet,
// all free; false, with none left, when the memory is not there.
bool NewBuffers(std::size_t size, std::vector<std::uint8_t*>& buffers,
                std::vector<std::size_t>& written, std::deque<std::uint8_t*>& free) {
  try {
    buffers.reserve(kPipelineBuffers);
    written.reserve(kPipelineBuffers);
    for (std::size_t i = 0; i < kPipelineBuffers; ++i) {
      std::uint8_t* buffer = NewBuffer(size);
      if (buffer == nullptr) throw std::bad_alloc();
      buffers.push_back(buffer);
      written.push_back(0);
      free.push_back(buffer);
    }
    return true;
  } catch (const std::bad_alloc&) {
    for (std::uint8_t* buffer : buffers) munmap(buffer, size);
    buffers.clear();
    written.clear();
    free.clear();
    return false;
  }
}

// Notes that the first `size` bytes of `buffer`, one of `buffers`, were
// written (written[i] is buffers[i]'s most so far).
void NoteWritten(const std::vector<std::uint8_t*>& buffers, std::vector<std::size_t>& written,
                 const std::uint8_t* buffer, std::size_t size) {
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    if (buffers[i] == buffer) written[i] = std::max(written[i], size);
  }
}

// Wipes what was written of each buffer of `size` bytes, and only that
// (memory never written is never touched), and gives its pages back.
void FreeBuffers(std::vector<std::uint8_t*>& buffers, std::vector<std::size_t>& written,
                 std::size_t size) {
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    WipeBytes(buffers[i], written[i]);
    munmap(buffers[i], size);
  }
  buffers.clear();
  written.clear();
}

bool IsRegularDescriptor(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

// ---- CipherPool

CipherPool::CipherPool(unsigned threads) : wanted_(std::max(threads, 1u)) {}

void CipherPool::StartWorkers() {
  if (started_) return;
  started_ = true;
  // Memory kept free while they start, for the little the work allocates
  // after: under a limit on memory the threads take all there is.
  std::unique_ptr<std::uint8_t[]> room(new (std::nothrow) std::uint8_t[kStartRoom]);
  try {
    workers_.reserve(wanted_ - 1);
  } catch (const std::bad_alloc&) {
    NoteThreadShortfall(1, wanted_);
    return;
  }
  for (unsigned index = 1; index < wanted_; ++index) {
    std::optional<std::thread> worker = StartThreadWithoutSignals([this] { Serve(); });
    if (!worker) {
      // The system lets no more start: the caller and those that did.
      NoteThreadShortfall(index, wanted_);
      break;
    }
    workers_.push_back(std::move(*worker));
  }
}

CipherPool::~CipherPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void CipherPieces::Take() {
  const std::size_t base = count_ / pieces_;
  const std::size_t extra = count_ % pieces_;
  for (;;) {
    const unsigned index = next_.fetch_add(1);
    if (index >= pieces_) return;
    const std::size_t first = index * base + std::min<std::size_t>(index, extra);
    work_(context_, first, base + (index < extra ? 1 : 0));
  }
}

std::size_t PieceCount(std::size_t count, std::size_t threads) {
  return std::min(count / kMinimumPieceBlocks, threads * kPiecesPerThread);
}

void CipherPool::Run(std::size_t count, Work work, void* context) {
  // A short run stays on the caller, and starts no thread.
  if (wanted_ == 1 || count / kMinimumPieceBlocks < 2) {
    work(context, 0, count);
    return;
  }
  StartWorkers();
  // More pieces than threads, taken in turn: a thread the machine holds up
  // for a moment takes fewer, and the others do the rest.
  const std::size_t pieces = PieceCount(count, workers_.size() + 1);
  if (pieces < 2 || workers_.empty()) {
    work(context, 0, count);
    return;
  }
  CipherPieces run(work, context, count, static_cast<unsigned>(pieces));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pieces_ = &run;
    pending_ = static_cast<unsigned>(workers_.size());
    ++generation_;
  }
  start_.notify_all();
  run.Take();
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return pending_ == 0; });
  pieces_ = nullptr;
}

void CipherPool::Serve() {
  std::uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    start_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    CipherPieces* const pieces = pieces_;
    lock.unlock();
    pieces->Take();
    lock.lock();
    if (--pending_ == 0) done_.notify_one();
  }
}

// ---- ReadAhead

ReadAhead::ReadAhead(int fd, std::size_t chunk, std::optional<std::uint64_t> limit)
    : fd_(fd), chunk_(chunk), left_(limit) {
  if (!IsRegularDescriptor(fd)) wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!NewBuffers(chunk_, buffers_, written_, free_)) {
    if (wake_ >= 0) close(wake_);
    throw std::bad_alloc();
  }
  std::optional<std::thread> thread = StartThreadWithoutSignals([this] { Loop(); });
  if (thread) {
    thread_ = std::move(*thread);
  } else {
    on_caller_ = true;  // no thread to be had: Read reads
  }
}

ReadAhead::~ReadAhead() {
  Stop();
  FreeBuffers(buffers_, written_, chunk_);
  if (wake_ >= 0) close(wake_);
}

void ReadAhead::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

bool ReadAhead::WaitReadable() {
  if (wake_ < 0) return true;  // a regular file: reads never wait long
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;  // let the read say what is wrong
    if (fds[1].revents != 0) return false;
    return true;
  }
}

void ReadAhead::Loop() {
  while (FillOne()) {
  }
}

bool ReadAhead::FillOne() {
  std::uint8_t* buffer = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stop_ || !free_.empty(); });
    if (stop_) return false;
    buffer = free_.front();
    free_.pop_front();
  }
  std::size_t have = 0;
  int error = 0;
  bool end = false;
  const std::size_t want =
      left_ ? static_cast<std::size_t>(std::min<std::uint64_t>(*left_, chunk_)) : chunk_;
  while (have < want) {
    if (!WaitReadable()) {  // stopped
      std::lock_guard<std::mutex> lock(mutex_);
      NoteWritten(buffers_, written_, buffer, have);
      return false;
    }
    const std::size_t got = ReadSome(fd_, buffer + have, want - have, &error);
    if (error != 0) break;
    if (got == 0) {
      end = true;
      break;
    }
    have += got;
  }
  if (left_) {
    *left_ -= have;
    if (*left_ == 0) end = true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    NoteWritten(buffers_, written_, buffer, have);
    filled_.push_back(Filled{buffer, have, error});
    if (end || error != 0) {
      // The end, or the error, in a buffer of its own after the data.
      filled_.push_back(Filled{nullptr, 0, error});
      ended_ = true;
    }
  }
  changed_.notify_all();
  return !(end || error != 0);
}

std::size_t ReadAhead::Read(std::uint8_t* buffer, std::size_t size, int* error) {
  std::size_t given = 0;
  while (given < size && !finished_) {
    if (!current_) {
      if (on_caller_) {
        bool fill = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (given > 0 && filled_.empty()) break;
          fill = filled_.empty() && !ended_;
        }
        if (fill) FillOne();
      }
      std::unique_lock<std::mutex> lock(mutex_);
      // Once something is given, do not wait for more: a pipe's bytes go on
      // as they come.
      if (given > 0 && filled_.empty()) break;
      changed_.wait(lock, [this] { return !filled_.empty(); });
      current_ = filled_.front();
      filled_.pop_front();
      offset_ = 0;
    }
    if (current_->bytes == nullptr) {
      // The end, or the error the reading met after everything before it:
      // the bytes before it are given first, it at the next call.
      if (given == 0) {
        if (current_->error != 0) *error = current_->error;
        finished_ = true;
        current_.reset();
      }
      break;
    }
    const std::size_t take = std::min(size - given, current_->size - offset_);
    std::memcpy(buffer + given, current_->bytes + offset_, take);
    given += take;
    offset_ += take;
    if (offset_ == current_->size) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(current_->bytes);
      }
      changed_.notify_all();
      current_.reset();
    }
  }
  return given;
}

// ---- WriteBehind

WriteBehind::WriteBehind(int fd, std::size_t chunk)
    : fd_(fd), chunk_(chunk), write_back_(WriteBackStart(fd)) {
  if (!NewBuffers(chunk_, buffers_, written_, free_)) throw std::bad_alloc();
  std::optional<std::thread> thread = StartThreadWithoutSignals([this] { Loop(); });
  if (thread) {
    thread_ = std::move(*thread);
  } else {
    on_caller_ = true;  // no thread to be had: Hand writes
  }
}

WriteBehind::~WriteBehind() {
  Stop();
  FreeBuffers(buffers_, written_, chunk_);
}

void WriteBehind::Stop() {
  if (!thread_.joinable() && !on_caller_) return;
  int ignored = 0;
  if (current_ != nullptr && used_ > 0) Hand(&ignored);
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void WriteBehind::Loop() {
  for (;;) {
    Queued job{};
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return !queued_.empty() || stop_; });
      if (queued_.empty() || error_ != 0) return;  // stopped, all written or failed
      job = queued_.front();
      queued_.pop_front();
      writing_ = true;
    }
    const int error = WriteOut(job.bytes, job.size);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writing_ = false;
      free_.push_back(job.bytes);
      if (error != 0) {
        error_ = error;
        // Nothing after a failed write is written.
        for (const Queued& left : queued_) free_.push_back(left.bytes);
        queued_.clear();
      }
    }
    changed_.notify_all();
  }
}

int WriteBehind::WriteOut(const std::uint8_t* bytes, std::size_t size) {
  int error = 0;
  if (!WriteAll(fd_, bytes, size, &error)) return error;
  StartWriteBack(fd_, &write_back_, size);
  return 0;
}

bool WriteBehind::Hand(int* error) {
  if (on_caller_) {
    // No thread: written here, at once; nothing after a failure is.
    const int failed = error_ == 0 ? WriteOut(current_, used_) : 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed != 0) error_ = failed;
    free_.push_back(current_);
    current_ = nullptr;
    used_ = 0;
    if (error_ != 0) {
      *error = error_;
      return false;
    }
    return true;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (error_ == 0) {
    queued_.push_back(Queued{current_, used_});
  } else {
    free_.push_back(current_);
  }
  current_ = nullptr;
  used_ = 0;
  changed_.notify_all();
  if (error_ != 0) {
    *error = error_;
    return false;
  }
  return true;
}

bool WriteBehind::Write(const std::uint8_t* data, std::size_t size, int* error) {
  while (size > 0) {
    if (current_ == nullptr) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return !free_.empty() || error_ != 0; });
      if (error_ != 0) {
        *error = error_;
        return false;
      }
      current_ = free_.front();
      free_.pop_front();
    }
    const std::size_t take = std::min(size, chunk_ - used_);
    std::memcpy(current_ + used_, data, take);
    used_ += take;
    NoteWritten(buffers_, written_, current_, used_);
    data += take;
    size -= take;
    if (used_ == chunk_ && !Hand(error)) return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (error_ != 0) {
    *error = error_;
    return false;
  }
  return true;
}

int WriteBehind::failure() {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

bool WriteBehind::Finish(int* error) {
  if (current_ != nullptr && used_ > 0 && !Hand(error)) return false;
  if (current_ != nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(current_);
    current_ = nullptr;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return (queued_.empty() && !writing_) || error_ != 0; });
  if (error_ != 0) {
    *error = error_;
    return false;
  }
  return true;
}

}  // namespace quorvel::cli
