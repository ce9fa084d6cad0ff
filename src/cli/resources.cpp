#include "resources.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "output_file.h"

namespace quorvel::cli {
namespace {

constexpr std::size_t kBlock = 8;

}  // namespace

std::size_t PipelineChunk(unsigned threads, std::optional<std::uint64_t> length) {
  const std::size_t full =
      std::max<std::size_t>(kMinimumChunk, std::size_t{threads} * kBytesPerThread);
  if (!length) return full;
  constexpr std::size_t kSmallest = 64 * 1024;
  const std::uint64_t share = *length / 16 / kBlock * kBlock;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(share, kSmallest, full));
}

std::size_t PipelineMemory(unsigned threads) {
  return (2 * kPipelineBuffers + 1) * PipelineChunk(threads);
}

std::size_t OneFileMemory(unsigned threads) {
  return PipelineMemory(threads) + kOwnMemory + (std::size_t{threads} + 2) * kOwnMemoryPerThread;
}

unsigned AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

unsigned ThreadsTheAddressSpaceHolds(unsigned wanted) {
  rlimit space{};
  if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return wanted;
  // The address space in use now (VmSize, in KiB).
  unsigned long long used_kib = 0;
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr &&
           std::sscanf(line, "VmSize: %llu", &used_kib) != 1) {
    }
    std::fclose(status);
  }
  const unsigned long long used = used_kib * 1024;
  if (used == 0 || used >= space.rlim_cur) return 1;
  // A thread's stack as threads get it, and a little for its guard and
  // what it allocates.
  std::size_t stack = 8 * 1024 * 1024;
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  }
  const unsigned long long each = stack + 64 * 1024;
  const unsigned long long room = (space.rlim_cur - used) / 2 / each;
  // The calling thread needs no new stack.
  return static_cast<unsigned>(std::clamp<unsigned long long>(room + 1, 1, wanted));
}

namespace {

// Room past a chunk for what the stream's own buffer holds more.
constexpr std::size_t kStreamSlack = 64 * 1024;
// Memory left over for the threads to start in (their stacks).
constexpr std::size_t kThreadRoom = 64 * 1024 * 1024;

}  // namespace

std::size_t FittingChunk(std::size_t chunk) {
  // Without a limit on the address space there is nothing to try.
  static const bool limited = [] {
    rlimit space{}, data{};
    return (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) ||
           (getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY);
  }();
  if (!limited) return chunk;
  constexpr std::size_t kSmallest = 64 * 1024;
  for (;;) {
    const std::size_t count = 2 * kPipelineBuffers + 1;
    std::vector<std::unique_ptr<std::uint8_t[]>> trial;
    try {
      for (std::size_t i = 0; i < count; ++i) {
        trial.emplace_back(new std::uint8_t[chunk + kStreamSlack]);
      }
      trial.emplace_back(new std::uint8_t[kThreadRoom]);
      return chunk;
    } catch (const std::bad_alloc&) {
      if (chunk <= kSmallest) return chunk;
      chunk = std::max(kSmallest, chunk / 2 / 8 * 8);
    }
  }
}

RunShare ShareThreads(unsigned budget, bool limited, std::optional<std::uint64_t> file_count) {
  std::size_t files = std::min<std::size_t>(budget, kMaxOpenOutputs);
  // Under a limit on memory the budget is the threads the address space
  // holds beside one file's buffers: the files then go one at a time, each
  // with its cipher threads (its worker the first of them) and two more,
  // the read-ahead and the write-behind. Files side by side would share
  // what is left of the address space by chance.
  constexpr unsigned kInputOutputThreads = 2;
  if (limited) files = 1;
  if (file_count) files = std::min<std::size_t>(files, std::max<std::uint64_t>(*file_count, 1));
  files = std::max<std::size_t>(files, 1);
  const unsigned each = budget / static_cast<unsigned>(files);
  RunShare share;
  share.files = static_cast<unsigned>(files);
  share.threads =
      std::max<unsigned>(1, limited && each > kInputOutputThreads ? each - kInputOutputThreads
                            : limited                             ? 1
                                                                  : each);
  return share;
}

}  // namespace quorvel::cli
