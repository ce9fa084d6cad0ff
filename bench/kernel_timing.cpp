// kernel_timing: the time of one 64 KiB batch of each triple-DES engine this
// machine can run, with a schedule prepared once, best of many runs. It needs
// nothing but the cipher library and the C++ standard library, so the same
// source builds natively and for 32-bit Windows (run under Wine), and the two
// can be compared per engine (kernel_32_64.sh does).
//
//   kernel_timing [runs [batches-per-run]]
//
// prints one line per engine: its name, the best nanoseconds per batch, the
// MB/s (10^6 bytes a second) that makes, and a checksum of the output, so
// that builds whose results differ show it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "des/engine.h"

namespace {

constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr std::size_t kBatchBlocks = kBatchBytes / 8;

long ParseCount(const char* text, long fallback) {
  if (text == nullptr) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return (end != text && *end == '\0' && value > 0) ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long runs = ParseCount(argc > 1 ? argv[1] : nullptr, 50);
  const long per_run = ParseCount(argc > 2 ? argv[2] : nullptr, 8);

  quorvel::TripleDesEngine engines[quorvel::kTripleDesEngineMax];
  const std::size_t count = quorvel::TripleDesUsableEngines(engines);

  const std::uint8_t k1[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const std::uint8_t k2[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  std::vector<std::uint8_t> blocks(kBatchBytes);

  std::printf("%-10s %14s %10s %18s\n", "engine", "ns/batch", "MB/s", "checksum");
  for (std::size_t e = 0; e < count; ++e) {
    const quorvel::TripleDesEngine& engine = engines[e];
    quorvel::TripleDesSchedule schedule;
    engine.prepare(schedule, k1, k2, quorvel::TripleDesDirection::Encrypt);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      blocks[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    // The reference engine is slow: fewer runs keep the whole short.
    const bool slow = e == 0;
    const long engine_runs = slow ? 3 : runs;
    const long engine_per_run = slow ? 1 : per_run;
    engine.crypt(schedule, blocks.data(), kBatchBlocks);  // warm-up
    double best = 0;
    for (long r = 0; r < engine_runs; ++r) {
      const auto start = std::chrono::steady_clock::now();
      for (long b = 0; b < engine_per_run; ++b) engine.crypt(schedule, blocks.data(), kBatchBlocks);
      const auto stop = std::chrono::steady_clock::now();
      const double ns =
          std::chrono::duration<double, std::nano>(stop - start).count() / engine_per_run;
      if (r == 0 || ns < best) best = ns;
    }
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) sum = sum * 31 + blocks[i];
    std::printf("%-10s %14.0f %10.1f %18llx\n", engine.name, best, kBatchBytes * 1e3 / best,
                static_cast<unsigned long long>(sum));
  }
  return 0;
}
