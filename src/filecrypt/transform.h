// The encrypted file format and the two stream transforms.
//
// Format: B = ceil(L / 8) cipher blocks, block i being the two-key triple-DES
// encryption (ECB) of source bytes 8i .. 8i+7, then one trailer byte, the
// ASCII digit of L mod 8. A short last block is completed with filler: the
// tail of the previous cipher block (the block buffer is reused and never
// cleared), or zeros when the source is shorter than one block. There is no
// header, length field, IV or integrity check.
//
// Decryption, by source length N (k >= 1):
//   0 .. 7      nothing is written;
//   8k + 1      k - 1 whole blocks, then the first c bytes of block k, where c
//               is the trailer digit and "0" means 8;
//   8k          all k blocks whole (no trailer is looked for);
//   8k + r      (r = 2 .. 7) all k blocks whole, the last r bytes ignored.
// A trailer that is not "0" .. "7" fails with FailureStep::BadTrailer after
// the blocks before the final one have been written; nothing of the final
// block is written.
//
// The transforms read their input to its end: lengths are 64-bit counts and
// no seek is needed, so pipes work. Memory use is constant.
#ifndef QUORVEL_FILECRYPT_TRANSFORM_H
#define QUORVEL_FILECRYPT_TRANSFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace quorvel {

// The transforms read, cipher and write this many bytes at a time (a
// multiple of 8). A build may set it smaller (QUORVEL_STREAM_CHUNK_BYTES):
// the fuzz build does, so that short inputs reach the chunk boundaries.
#ifndef QUORVEL_STREAM_CHUNK_BYTES
#define QUORVEL_STREAM_CHUNK_BYTES 65536
#endif
inline constexpr std::size_t kStreamChunkSize = QUORVEL_STREAM_CHUNK_BYTES;
static_assert(kStreamChunkSize >= 64 && kStreamChunkSize % 8 == 0);

// Which file a failure concerns.
enum class FileRole : std::uint8_t { Source, Destination };

// What failed. None means success.
enum class FailureStep : std::uint8_t {
  None,
  Open,        // the file could not be opened (or is not a regular file/stream)
  Read,        // reading the source failed
  Write,       // writing the destination failed, flush and close included
  SameFile,    // source and destination are the same file
  KeyFile,     // the destination is the key file the call used
  BadTrailer,  // decryption: the trailer byte is not "0" .. "7"
};

// The outcome of a transform: which step failed, on which file, and the
// system's error number (errno; 0 when the failure has none).
struct Failure {
  FailureStep step = FailureStep::None;
  FileRole file = FileRole::Source;
  int system_error = 0;

  bool ok() const { return step == FailureStep::None; }
};

// A source of bytes. Read fills up to `size` bytes and returns how many it
// gave; 0 means the end. On an error it returns 0 and sets *error (errno).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual std::size_t Read(std::uint8_t* buffer, std::size_t size, int* error) = 0;
};

// A sink of bytes. Write writes all `size` bytes or fails; Finish flushes
// whatever is buffered. Both return false and set *error (errno) on failure.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual bool Write(const std::uint8_t* data, std::size_t size, int* error) = 0;
  virtual bool Finish(int* error) = 0;
};

// Called now and then with the number of source bytes consumed so far.
struct TransformProgress {
  void (*report)(void* context, std::uint64_t source_bytes_done) = nullptr;
  void* context = nullptr;
};

// Runs cipher work over a run of whole blocks and returns when all of it is
// done. `work(context, first, count)` transforms blocks first .. first +
// count - 1 and may be called for any split of 0 .. count - 1 into pieces,
// from any threads, at the same time: the blocks are independent. The
// default runs it once, on the calling thread. A program that has threads
// of its own splits a large run among them; the bytes are the same.
class BlockExecutor {
 public:
  using Work = void (*)(void* context, std::size_t first, std::size_t count);
  virtual ~BlockExecutor() = default;
  virtual void Run(std::size_t count, Work work, void* context) = 0;
};

// How a stream transform runs. The format does not depend on any of it.
struct StreamOptions {
  TransformProgress progress;
  // Bytes read, transformed and written at a time; rounded down to a
  // multiple of 8, and 0 (or below 8) means kStreamChunkSize. The
  // transform holds one buffer of this size (and 16 bytes).
  std::size_t chunk_size = 0;
  // Where the cipher over whole blocks runs; nullptr: the calling thread.
  BlockExecutor* executor = nullptr;
};

// Encrypts all of `source` into `destination` under `key` (K1 = bytes 0..7,
// K2 = bytes 8..15) and finishes the destination. Returns the first failure;
// on a failure the destination holds what was written before it.
Failure EncryptStream(ByteReader& source, ByteWriter& destination, const std::uint8_t key[16],
                      TransformProgress progress = {});

// Decrypts all of `source` into `destination` by the table above.
Failure DecryptStream(ByteReader& source, ByteWriter& destination, const std::uint8_t key[16],
                      TransformProgress progress = {});

// The same, run as `options` say.
Failure EncryptStream(ByteReader& source, ByteWriter& destination, const std::uint8_t key[16],
                      const StreamOptions& options);
Failure DecryptStream(ByteReader& source, ByteWriter& destination, const std::uint8_t key[16],
                      const StreamOptions& options);

}  // namespace quorvel

#endif  // QUORVEL_FILECRYPT_TRANSFORM_H
