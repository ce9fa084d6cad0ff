#include "filecrypt/transform.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "des/engine.h"
#include "platform/wipe.h"

namespace quorvel {
namespace {

constexpr std::size_t kBlockSize = 8;
// The transforms work on this many bytes at a time (a multiple of 8) unless
// StreamOptions::chunk_size says otherwise.
constexpr std::size_t kDefaultChunkSize = kStreamChunkSize;
// Decryption holds back the last bytes it has read until it knows whether
// they are the final block and its trailer: at most 9 bytes, so its buffer
// has room for them ahead of a whole chunk.
constexpr std::size_t kHoldBack = 16;

// Where the stream buffer starts: kBufferOffset bytes past a page boundary.
// The kernel's copy between the page cache and a buffer (rep movsb) runs
// about three times slower on AMD Zen CPUs when, within a page, the
// destination lies 1 to 31 bytes past the source, and a large malloc block
// starts 16 bytes past a boundary. Reads come from offsets that are
// multiples of the chunk size, into the buffer's start or (decryption's
// held bytes ahead) up to 9 bytes past it; writes go from the buffer's start
// to multiples of the chunk size, or (decryption) 8 bytes short of them. 64
// bytes past a boundary keeps every one of them out of that range; the
// boundary itself would put decryption's reads in it.
constexpr std::size_t kPageSize = 4096;
constexpr std::size_t kBufferOffset = 64;

// The first address at kBufferOffset past a page boundary in `block`, which
// must have kPageSize - 1 + kBufferOffset bytes to spare.
std::uint8_t* PastPageBoundary(std::uint8_t* block) {
  const std::size_t into_page = reinterpret_cast<std::uintptr_t>(block) % kPageSize;
  return block + (kPageSize - into_page) % kPageSize + kBufferOffset;
}

// A heap buffer that holds plain text, placed as above: before it is freed,
// the bytes that were used (up to the highest end passed to Used) are
// wiped, and only those: a short stream neither touches nor pays for the
// rest of the buffer.
class WipedBuffer {
 public:
  explicit WipedBuffer(std::size_t size)
      : bytes_(new std::uint8_t[size + kPageSize - 1 + kBufferOffset]),
        start_(PastPageBoundary(bytes_.get())) {}
  ~WipedBuffer() { WipeBytes(start_, used_); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  std::uint8_t* get() { return start_; }
  // Bytes 0 .. end - 1 may have held plain text.
  void Used(std::size_t end) {
    if (end > used_) used_ = end;
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::uint8_t* start_;
  std::size_t used_ = 0;
};

// Reads until `size` bytes are in `buffer` or the source ends, and sets
// *count to the bytes read. Returns true, or false with *error set on a read
// error (*count then says what was read before it).
bool Fill(ByteReader& source, std::uint8_t* buffer, std::size_t size, std::size_t* count,
          int* error) {
  std::size_t have = 0;
  while (have < size) {
    int read_error = 0;
    const std::size_t got = source.Read(buffer + have, size - have, &read_error);
    if (read_error != 0) {
      *error = read_error;
      *count = have;
      return false;
    }
    if (got == 0) break;
    have += got;
  }
  *count = have;
  return true;
}

Failure SourceFailure(int error) { return Failure{FailureStep::Read, FileRole::Source, error}; }
Failure DestinationFailure(int error) {
  return Failure{FailureStep::Write, FileRole::Destination, error};
}

void Report(const TransformProgress& progress, std::uint64_t done) {
  if (progress.report != nullptr) progress.report(progress.context, done);
}

std::size_t ChunkSize(const StreamOptions& options) {
  const std::size_t size = options.chunk_size / kBlockSize * kBlockSize;
  return size == 0 ? kDefaultChunkSize : size;
}

// The cipher over `count` whole blocks at `blocks`, where the options say:
// the schedule is only read, so the pieces may run at the same time.
struct CipherRun {
  const TripleDesSchedule* schedule;
  std::uint8_t* blocks;
};

void CipherWork(void* context, std::size_t first, std::size_t count) {
  const CipherRun& run = *static_cast<const CipherRun*>(context);
  TripleDesCryptBlocks(*run.schedule, run.blocks + first * kBlockSize, count);
}

void Cipher(const StreamOptions& options, const TripleDesSchedule& schedule, std::uint8_t* blocks,
            std::size_t count) {
  if (count == 0) return;
  CipherRun run{&schedule, blocks};
  if (options.executor != nullptr) {
    options.executor->Run(count, &CipherWork, &run);
  } else {
    CipherWork(&run, 0, count);
  }
}

}  // namespace

Failure EncryptStream(ByteReader& source, ByteWriter& destination, const std::uint8_t key[16],
                      TransformProgress progress) {
  StreamOptions options;
  options.progress = progress;
  return EncryptStream(source, destination, key, options);
}

Failure DecryptStream(ByteReader& source, ByteWriter& destination, const std::uint8_t key[16],
                      TransformProgress progress) {
  StreamOptions options;
  options.progress = progress;
  return DecryptStream(source, destination, key, options);
}

Failure EncryptStream(ByteReader& source, ByteWriter& destination, const std::uint8_t key[16],
                      const StreamOptions& options) {
  const std::size_t chunk_size = ChunkSize(options);
  const TransformProgress& progress = options.progress;
  TripleDesSchedule schedule;
  TripleDesPrepareSchedule(schedule, key, key + 8, TripleDesDirection::Encrypt);
  // Room after the chunk for the trailer, so that the last write carries it.
  WipedBuffer buffer(chunk_size + kBlockSize);
  std::uint8_t* const data = buffer.get();
  // The cipher block written last: the filler of a short last block. Zeros
  // until a block has been written.
  std::uint8_t previous[kBlockSize] = {};
  std::uint64_t total = 0;
  int error = 0;

  for (;;) {
    std::size_t count = 0;
    const bool filled = Fill(source, data, chunk_size, &count, &error);
    // A reader may have written to the buffer even when it failed.
    buffer.Used(filled ? count : chunk_size);
    if (!filled) return SourceFailure(error);
    total += count;
    const std::size_t whole = count / kBlockSize;
    const std::size_t rest = count % kBlockSize;
    if (whole > 0) {
      Cipher(options, schedule, data, whole);
      std::memcpy(previous, data + (whole - 1) * kBlockSize, kBlockSize);
    }
    std::size_t out = whole * kBlockSize;
    if (rest != 0) {
      // The source has ended inside this block: complete it with the tail
      // of the previous cipher block.
      std::memcpy(data + out + rest, previous + rest, kBlockSize - rest);
      TripleDesCryptBlocks(schedule, data + out, 1);
      out += kBlockSize;
    }
    const bool last = count < chunk_size;
    // The source has ended: the trailer goes out with the last blocks.
    if (last) data[out++] = static_cast<std::uint8_t>('0' + total % kBlockSize);
    if (!destination.Write(data, out, &error)) return DestinationFailure(error);
    Report(progress, total);
    if (last) break;
  }

  if (!destination.Finish(&error)) return DestinationFailure(error);
  return Failure{};
}

Failure DecryptStream(ByteReader& source, ByteWriter& destination, const std::uint8_t key[16],
                      const StreamOptions& options) {
  const std::size_t chunk_size = ChunkSize(options);
  const TransformProgress& progress = options.progress;
  TripleDesSchedule schedule;
  TripleDesPrepareSchedule(schedule, key, key + 8, TripleDesDirection::Decrypt);
  WipedBuffer buffer(kHoldBack + chunk_size);
  std::uint8_t* const data = buffer.get();
  std::size_t held = 0;  // bytes at the start of data not yet decrypted
  std::uint64_t total = 0;
  int error = 0;

  for (;;) {
    std::size_t count = 0;
    const bool filled = Fill(source, data + held, chunk_size, &count, &error);
    // A reader may have written to the buffer even when it failed.
    buffer.Used(held + (filled ? count : chunk_size));
    if (!filled) return SourceFailure(error);
    total += count;
    const std::size_t have = held + count;
    if (count == chunk_size) {
      // More may follow. A block with at least 10 bytes from its start to
      // the end of what is read can be neither the final block (exactly 9
      // bytes from its start to the end) nor ignored: write it whole. What
      // is left is at most 9 bytes, kept for the next round.
      const std::size_t blocks = have >= 10 ? (have - 2) / kBlockSize : 0;
      const std::size_t bytes = blocks * kBlockSize;
      Cipher(options, schedule, data, blocks);
      if (!destination.Write(data, bytes, &error)) return DestinationFailure(error);
      held = have - bytes;
      std::memmove(data, data + bytes, held);
      Report(progress, total);
      continue;
    }

    // The source has ended: `have` bytes remain, their length decides.
    const std::size_t blocks = have / kBlockSize;
    const bool trailed = blocks > 0 && have % kBlockSize == 1;
    Cipher(options, schedule, data, blocks);
    const std::size_t whole = trailed ? blocks - 1 : blocks;
    // The whole blocks and the used bytes of a trailed final block follow
    // each other in the buffer: one write.
    std::size_t out = whole * kBlockSize;
    if (trailed) {
      const std::uint8_t trailer = data[blocks * kBlockSize];
      if (trailer < '0' || trailer > '7') {
        // The blocks before the final one are written; nothing of it.
        if (out > 0 && !destination.Write(data, out, &error)) return DestinationFailure(error);
        destination.Finish(&error);  // what was written stays; the trailer decides
        return Failure{FailureStep::BadTrailer, FileRole::Source, 0};
      }
      out += trailer == '0' ? kBlockSize : trailer - '0';
    }
    if (out > 0 && !destination.Write(data, out, &error)) return DestinationFailure(error);
    Report(progress, total);
    break;
  }
  if (!destination.Finish(&error)) return DestinationFailure(error);
  return Failure{};
}

}  // namespace quorvel
