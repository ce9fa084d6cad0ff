/*
 * Tries the threaded pair first, falls back to the direct pair, then layers the measured reader
 * over whichever raw reader was built when the size is known.
 */
#include "data_chain.h"

#include <new>

namespace quorvel::cli {

DataChain::DataChain(int source_fd, std::optional<std::uint64_t> source_size, int destination_fd,
                     const ChainSettings& settings) {
  ByteReader* raw_reader = nullptr;
  if (settings.threaded) {
    // Each takes its buffers before its thread starts, so a failure leaves
    // nothing read or written.
    try {
      writer_ = &write_behind_.emplace(destination_fd, settings.chunk);
      raw_reader = &read_ahead_.emplace(source_fd, settings.chunk, source_size);
    } catch (const std::bad_alloc&) {
      // The writer may already stand when the reader's buffers fail; raw_reader is still null, so
      // the direct pair replaces both.
      write_behind_.reset();
      writer_ = nullptr;
    }
  }
  if (raw_reader == nullptr) {
    raw_reader = &direct_reader_.emplace(source_fd, source_size);
    writer_ = &direct_writer_.emplace(destination_fd, settings.write_back);
  }
  reader_ = raw_reader;
  if (source_size) reader_ = &measured_.emplace(*raw_reader, *source_size);
}

DataChain::~DataChain() { Stop(); }

int DataChain::Stop() {
  if (read_ahead_) read_ahead_->Stop();
  // The direct writer has no late failure: its Write already gave the caller the error.
  if (!write_behind_) return 0;
  write_behind_->Stop();
  return write_behind_->failure();
}

}  // namespace quorvel::cli
