// What the machine gives a run and how the run sizes itself to it: the CPUs
// this process may use, the size of a chunk and of the buffers one file's
// work holds, the threads the address space leaves room for, and how a run
// of many files shares its threads among the files at once (RunShare, which
// both the run and --help's memory line use).
#ifndef QUORVEL_CLI_RESOURCES_H
#define QUORVEL_CLI_RESOURCES_H

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel::cli {

// Buffers in the read-ahead and in the write-behind, each (pipeline.h).
inline constexpr std::size_t kPipelineBuffers = 2;
// Each cipher thread gets about this much of a chunk; a chunk is never
// smaller than kMinimumChunk.
inline constexpr std::size_t kBytesPerThread = 256 * 1024;
inline constexpr std::size_t kMinimumChunk = 1024 * 1024;

// A source of at most this many bytes is read and its destination written on
// the calling thread (descriptor_io.h): threads of their own would cost more
// than they overlap.
inline constexpr std::uint64_t kMostBytesInline = kMinimumChunk;

// The chunk size for `threads` cipher threads; for a source of known
// `length`, no more than about a sixteenth of it (at least 64 KiB), so that
// small files hold little memory and report progress as often as before.
std::size_t PipelineChunk(unsigned threads, std::optional<std::uint64_t> length = std::nullopt);
// `chunk`, or a smaller one when the memory the process may have (ulimit
// -v, ulimit -d) cannot hold the buffers of one file's work with that
// chunk and room for a few threads: halved until they fit, down to 64 KiB.
// Nothing is touched: the memory is only reserved and given back, and only
// under such a limit (read at the first call: the limits are read before
// threads start, never changed).
std::size_t FittingChunk(std::size_t chunk);
// The bytes of buffers one file's work holds with `threads` cipher threads:
// the stream's own buffer of one chunk, and kPipelineBuffers chunks each in
// the reader and in the writer.
std::size_t PipelineMemory(unsigned threads);

// The process's own memory beside the buffers: its heap and what every
// thread touches of its stack. Measured at about 260 KiB and 12 KiB a
// thread; these leave room for a build or a C library that takes more.
inline constexpr std::size_t kOwnMemory = 512 * 1024;
inline constexpr std::size_t kOwnMemoryPerThread = 32 * 1024;
// The most anonymous memory (heap and stacks, not pages of files) the
// process holds while it runs one file with `threads` cipher threads:
// PipelineMemory(threads), and kOwnMemory and kOwnMemoryPerThread for each
// of its threads (the cipher threads, the calling one among them, the
// reader and the writer).
std::size_t OneFileMemory(unsigned threads);

// The number of CPUs this process may run on (its affinity mask); at least 1.
unsigned AvailableCpus();

// How many of `wanted` threads the process's limit on its address space
// (ulimit -v) leaves room for, their stacks taking at most half of what is
// left now, so that the buffers of the work fit beside them: `wanted`
// without such a limit, at least 1. Read once, before threads start.
unsigned ThreadsTheAddressSpaceHolds(unsigned wanted);

// How a run of many files shares `budget` threads: `files` at once (no more
// than the outputs that may be open, nor than the FILEs when their number
// is known), each with `threads` cipher threads. Under a limit on the
// address space (`limited`: the budget is what it holds beside one file's
// buffers) the files go one at a time, each with the budget less its
// read-ahead and write-behind threads.
struct RunShare {
  unsigned files = 1;
  unsigned threads = 1;
};
RunShare ShareThreads(unsigned budget, bool limited,
                      std::optional<std::uint64_t> file_count = std::nullopt);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_RESOURCES_H
