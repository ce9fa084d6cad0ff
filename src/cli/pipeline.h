// The pieces that let one file use several cores: a pool of cipher threads
// that splits each large chunk of blocks among them, a read-ahead thread that
// reads the source while the chunk before is being ciphered, and a
// write-behind thread that writes the chunks after it, in order. The format
// stays in filecrypt: these only run its cipher work elsewhere and move
// bytes, so the output is the same for every number of threads.
//
// Memory: the stream's own buffer of one chunk, and kPipelineBuffers chunks
// each in the reader and in the writer (resources.h: PipelineMemory says
// how much). The
// reader's and the writer's buffers are pages of their own, page-aligned for
// the kernel's copies and touched only as far as data reached. What was
// written of each buffer is wiped before it is freed (they hold plain text);
// memory never written is neither touched nor wiped. Memory that cannot be
// had is std::bad_alloc, as from new.
//
// A thread the system cannot start (a limit on processes or memory) is done
// without: the cipher work runs on the threads that started, the calling
// one at least, and the reading or the writing on the caller's thread, with
// the same bytes.
//
// The threads start with the cleanup signals blocked (threads.h), so
// those go to the thread that runs the transform. Every thread is joined
// before its object is gone; none blocks forever on a
// source that is a pipe or a FIFO: the reader waits for data and for its
// stop together (poll), so Stop returns at once.
#ifndef QUORVEL_CLI_PIPELINE_H
#define QUORVEL_CLI_PIPELINE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "filecrypt/transform.h"

namespace quorvel::cli {

// Cipher work shared among threads (CipherPool, and the workers of a run of
// many): a thread's piece is never smaller than kMinimumPieceBlocks blocks,
// and a run is cut into up to kPiecesPerThread pieces for each thread.
inline constexpr std::size_t kMinimumPieceBlocks = 2 * 64;
inline constexpr std::size_t kPiecesPerThread = 4;

// One run of cipher work cut into `pieces` nearly equal pieces of its
// `count` blocks, which any number of threads take in turn (Take) until
// none is left: the one piece splitter of the command, for CipherPool and
// for the workers of a run of many (batch_window.h).
class CipherPieces {
 public:
  CipherPieces(BlockExecutor::Work work, void* context, std::size_t count, unsigned pieces)
      : work_(work), context_(context), count_(count), pieces_(pieces) {}
  CipherPieces(const CipherPieces&) = delete;
  CipherPieces& operator=(const CipherPieces&) = delete;

  // Does pieces not yet taken, until every piece is taken.
  void Take();
  // Every piece is taken (some perhaps still being done).
  bool all_taken() const { return next_.load(std::memory_order_relaxed) >= pieces_; }

 private:
  BlockExecutor::Work work_;
  void* context_;
  std::size_t count_;
  unsigned pieces_;
  std::atomic<unsigned> next_{0};  // the next piece to take
};

// The pieces a run of `count` blocks is cut into for `threads` threads: no
// piece smaller than kMinimumPieceBlocks, at most kPiecesPerThread for each
// thread. Below 2 the run is not worth sharing.
std::size_t PieceCount(std::size_t count, std::size_t threads);

// Runs the cipher work of a chunk on `threads` threads: the caller's and
// threads - 1 of its own, which take pieces of it in turn (a few for each
// thread, so that one held up by the machine delays little); Run returns
// when all are done. A piece has at least 2 × 64 blocks: a short run stays
// on the caller. The threads start at the first run long enough to share
// (after the stream's buffers are had), as many as the system lets start.
class CipherPool final : public BlockExecutor {
 public:
  explicit CipherPool(unsigned threads);
  ~CipherPool() override;
  CipherPool(const CipherPool&) = delete;
  CipherPool& operator=(const CipherPool&) = delete;
  void Run(std::size_t count, Work work, void* context) override;

 private:
  void Serve();
  void StartWorkers();  // once

  unsigned wanted_;       // threads asked for, the caller's included
  bool started_ = false;  // StartWorkers has run
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;  // one more for each Run that uses the workers
  unsigned pending_ = 0;          // workers not yet done with this generation
  bool stop_ = false;
  CipherPieces* pieces_ = nullptr;  // this generation's run, alive until all are done
};

// Reads descriptor `fd` on a thread of its own, ahead of the transform, in
// chunks of `chunk` bytes; at most `limit` bytes when a limit is given (a
// regular file is read to its measured length). Read gives the bytes in
// order, then the end (0) or the error the reading met, where it met it.
class ReadAhead final : public ByteReader {
 public:
  ReadAhead(int fd, std::size_t chunk, std::optional<std::uint64_t> limit);
  ~ReadAhead() override;  // Stop
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  std::size_t Read(std::uint8_t* buffer, std::size_t size, int* error) override;
  // Ends the reading thread, waiting or not for data, and joins it.
  void Stop();

 private:
  struct Filled {
    std::uint8_t* bytes;
    std::size_t size;
    int error;  // after these bytes
  };
  void Loop();
  bool FillOne();       // reads one buffer; false once the reading is over
  bool WaitReadable();  // false when stopped

  int fd_;
  std::size_t chunk_;
  std::optional<std::uint64_t> left_;
  int wake_ = -1;           // an eventfd: Stop wakes a poll with it
  bool on_caller_ = false;  // no reading thread: Read reads
  std::vector<std::uint8_t*> buffers_;
  std::vector<std::size_t> written_;  // of each buffer, the most written
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::uint8_t*> free_;
  std::deque<Filled> filled_;
  bool stop_ = false;
  bool ended_ = false;  // the reading thread has given its last buffer
  // The buffer Read is taking bytes from (the reader's side only).
  std::optional<Filled> current_;
  std::size_t offset_ = 0;
  bool finished_ = false;  // Read has given the end or the error
  std::thread thread_;
};

// Writes to descriptor `fd` on a thread of its own, behind the transform, in
// chunks of `chunk` bytes, in order. The first failed write ends the
// writing: nothing after it is written, and every later Write and Finish
// fails with its error. Finish waits until all is written. Stop (also the
// destructor) writes what is queued unless a write failed, and joins. On a
// regular file of a disk file system the write-back of each chunk is
// started once it is written (sync_file_range), so the final flush finds
// little left to write.
class WriteBehind final : public ByteWriter {
 public:
  WriteBehind(int fd, std::size_t chunk);
  ~WriteBehind() override;
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  bool Write(const std::uint8_t* data, std::size_t size, int* error) override;
  bool Finish(int* error) override;
  void Stop();
  // The first failed write's error, 0 while none failed. A write failure
  // always concerns bytes before anything the transform met later (the
  // read-ahead, the trailer): it is the run's first failure.
  int failure();

 private:
  struct Queued {
    std::uint8_t* bytes;
    std::size_t size;
  };
  void Loop();
  bool Hand(int* error);                                      // queues the current buffer
  int WriteOut(const std::uint8_t* bytes, std::size_t size);  // errno, or 0

  int fd_;
  std::size_t chunk_;
  bool on_caller_ = false;  // no writing thread: Hand writes
  off_t write_back_;        // where the next chunk's write-back starts; -1: none (the writer's)
  std::vector<std::uint8_t*> buffers_;
  std::vector<std::size_t> written_;  // of each buffer, the most written
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::uint8_t*> free_;
  std::deque<Queued> queued_;
  bool writing_ = false;  // the thread holds a buffer it is writing
  bool stop_ = false;
  int error_ = 0;                    // the first write failure
  std::uint8_t* current_ = nullptr;  // being filled (the transform's side)
  std::size_t used_ = 0;
  std::thread thread_;
};

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_PIPELINE_H
