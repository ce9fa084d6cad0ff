// The reader and the writer between a source descriptor and a destination
// descriptor, as one file's work uses them: on the calling thread
// (DescriptorReader, DescriptorWriter, descriptor_io.h) or with a thread
// each to read ahead and to write behind (ReadAhead, WriteBehind,
// pipeline.h); a regular source read to the length it had when opened
// (MeasuredReader). The one place the chain is built, for a transform
// (encrypt or decrypt: reader -> transform -> writer) and for a rekey
// (reader -> decrypt -> a channel of plain text -> encrypt -> writer, the
// two sides on two threads: each side uses one end, on any one thread).
//
// Memory: the threaded chain takes its buffers (kPipelineBuffers chunks on
// each side) before its threads start; when they cannot be had the chain is
// built on the calling thread instead, with the same bytes (threaded() then
// says false). Stop ends the threads: call it, on the thread that built the
// chain, before the output is committed or removed (the destructor does it
// too).
#ifndef QUORVEL_CLI_DATA_CHAIN_H
#define QUORVEL_CLI_DATA_CHAIN_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "descriptor_io.h"
#include "filecrypt/measured_reader.h"
#include "filecrypt/transform.h"
#include "pipeline.h"

namespace quorvel::cli {

struct ChainSettings {
  std::size_t chunk = 0;  // the threaded side's chunk size (resources.h)
  bool threaded = false;  // read ahead and write behind on threads of their own
  // On the calling thread: start the write-back of what each write wrote
  // (a large regular destination, as WriteBehind does).
  bool write_back = false;
};

class DataChain {
 public:
  // Reads `source_fd` (to `source_size` bytes when it is known) and writes
  // `destination_fd`, as `settings` says.
  DataChain(int source_fd, std::optional<std::uint64_t> source_size, int destination_fd,
            const ChainSettings& settings);
  ~DataChain();  // Stop
  DataChain(const DataChain&) = delete;
  DataChain& operator=(const DataChain&) = delete;

  // The source's bytes, in order, then its end (or the error met).
  ByteReader& reader() { return *reader_; }
  // Where the destination's bytes go, in order.
  ByteWriter& writer() { return *writer_; }
  // Whether the reading and the writing run on threads of their own.
  bool threaded() const { return read_ahead_.has_value(); }

  // Ends both threads: the reader at once, the writer once what came
  // before is written (nothing after a failed write). Returns the first
  // failed write's errno, or 0: a write failure concerns bytes before
  // anything the transform met later, so it is the work's first failure.
  int Stop();

 private:
  std::optional<DescriptorReader> direct_reader_;
  std::optional<ReadAhead> read_ahead_;
  std::optional<DescriptorWriter> direct_writer_;
  std::optional<WriteBehind> write_behind_;
  std::optional<MeasuredReader> measured_;
  ByteReader* reader_ = nullptr;
  ByteWriter* writer_ = nullptr;
};

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_DATA_CHAIN_H
