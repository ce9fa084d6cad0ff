// Throughput of every triple-DES engine usable here, the whole-file path
// through the C ABI, and OpenSSL's EVP des-ede-ecb, measured in one run; and
// the fixed cost of one call: a 1-byte file through QuorvelEncrypt against
// the bare system calls such a call needs. A summary at the end gives each
// throughput's ratio to OpenSSL and the call's ratio to its system calls.
//
//   cmake --workflow --preset bench      (or build the preset, then run)
//   build/bench/bench/triple_des_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "des/des_sbox_circuits.h"
#include "des/engine.h"
#include "quorvel.h"

namespace {

constexpr std::size_t kBatchBytes = 64 * 1024;  // what the file transforms pass
constexpr std::size_t kFileBytes = 256 * 1024 * 1024;

const std::uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                               0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

std::vector<std::uint8_t> Data(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return data;
}

// A batch with a schedule prepared once, as the file transforms run them.
void Engine(benchmark::State& state, quorvel::TripleDesEngine engine) {
  auto data = Data(kBatchBytes);
  quorvel::TripleDesSchedule schedule;
  engine.prepare(schedule, kKey, kKey + 8, quorvel::TripleDesDirection::Encrypt);
  for (auto _ : state) {
    engine.crypt(schedule, data.data(), kBatchBytes / 8);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatchBytes));
}

void OpenSsl(benchmark::State& state) {
  auto data = Data(kBatchBytes);
  std::vector<std::uint8_t> out(kBatchBytes + 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // des-ede-ecb: K1, K2, K3 = K1, as ours.
  if (ctx == nullptr || EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, kKey, nullptr) != 1) {
    state.SkipWithError("OpenSSL des-ede-ecb is not available");
    EVP_CIPHER_CTX_free(ctx);
    return;
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int length = 0;
    EVP_EncryptUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(kBatchBytes));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatchBytes));
}

// The files of the whole-file and the one-byte lines, made in $TMPDIR
// (default /tmp) and removed when the line is done.
class BenchFiles {
 public:
  explicit BenchFiles(const char* what) {
    const char* dir = std::getenv("TMPDIR");
    const std::string base = std::string(dir != nullptr ? dir : "/tmp") + "/quorvel-bench-" +
                             std::to_string(::getpid()) + "-" + what;
    source = base + ".plain";
    destination = base + ".enc";
    key = base + ".key";
  }
  ~BenchFiles() {
    std::remove(source.c_str());
    std::remove(destination.c_str());
    std::remove(key.c_str());
  }
  BenchFiles(const BenchFiles&) = delete;
  BenchFiles& operator=(const BenchFiles&) = delete;

  // Writes the key file and a source of `size` bytes, and points
  // QUORVEL_KEY_FILE at the key file. False when a file cannot be made.
  bool Make(std::size_t size) {
    std::FILE* key_stream = std::fopen(key.c_str(), "wb");
    std::FILE* plain = std::fopen(source.c_str(), "wb");
    bool made = key_stream != nullptr && plain != nullptr;
    if (made) {
      made = std::fputs("0123456789ABCDEFFEDCBA9876543210\n", key_stream) >= 0;
      const auto data = Data(std::min<std::size_t>(size, 1 << 20));
      for (std::size_t done = 0; made && done < size; done += data.size()) {
        const std::size_t n = std::min(data.size(), size - done);
        made = std::fwrite(data.data(), 1, n, plain) == n;
      }
    }
    if (key_stream != nullptr) made = std::fclose(key_stream) == 0 && made;
    if (plain != nullptr) made = std::fclose(plain) == 0 && made;
    ::setenv("QUORVEL_KEY_FILE", key.c_str(), 1);
    return made;
  }

  std::string source;
  std::string destination;
  std::string key;
};

// QuorvelEncrypt on a 256 MiB file (in the page cache after the first pass)
// to a new destination, with the engine the process selected.
void WholeFile(benchmark::State& state) {
  BenchFiles files("file");
  if (!files.Make(kFileBytes)) {
    state.SkipWithError("cannot create the benchmark's files");
    return;
  }
  for (auto _ : state) {
    // A new destination each time, as most calls have: freeing the previous
    // one's pages is the file system's work, not the call's.
    state.PauseTiming();
    std::remove(files.destination.c_str());
    state.ResumeTiming();
    if (QuorvelEncrypt(files.source.c_str(), files.destination.c_str(), 0) != 1) {
      state.SkipWithError("QuorvelEncrypt failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.SetLabel(std::string("engine ") + quorvel::TripleDesSelectedEngine());
}

// The fixed cost of a call: QuorvelEncrypt on a 1-byte file, replacing the
// destination the previous iteration wrote (no pause in the loop, whose
// clock reads would be a large part of so short a call).
void OneByteCall(benchmark::State& state) {
  BenchFiles files("call");
  if (!files.Make(1)) {
    state.SkipWithError("cannot create the benchmark's files");
    return;
  }
  for (auto _ : state) {
    if (QuorvelEncrypt(files.source.c_str(), files.destination.c_str(), 0) != 1) {
      state.SkipWithError("QuorvelEncrypt failed");
      break;
    }
  }
}

// What such a call cannot do without, as bare system calls on the same
// files: read the key file to its end; open the source and check it on the
// descriptor (a regular file, its size and identity); open the destination
// without truncating it, check its identity on the descriptor, truncate it,
// write the 9 bytes of a 1-byte file's cipher text, flush it to stable
// storage and close it.
void OneByteSystemCalls(benchmark::State& state) {
  BenchFiles files("calls");
  if (!files.Make(1)) {
    state.SkipWithError("cannot create the benchmark's files");
    return;
  }
  const std::uint8_t cipher[9] = {1, 2, 3, 4, 5, 6, 7, 8, '1'};
  char buffer[4096];
  for (auto _ : state) {
    bool done = false;
    const int key = ::open(files.key.c_str(), O_RDONLY | O_CLOEXEC);
    if (key >= 0) {
      done = ::read(key, buffer, sizeof buffer) > 0 && ::read(key, buffer, sizeof buffer) == 0;
      done = ::close(key) == 0 && done;
    }
    struct stat source_status {};
    const int source = ::open(files.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (source >= 0) {
      done = ::fstat(source, &source_status) == 0 && S_ISREG(source_status.st_mode) &&
             ::read(source, buffer, 1) == 1 && done;
      done = ::close(source) == 0 && done;
    }
    const int destination = ::open(files.destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (destination >= 0) {
      struct stat status {};
      done = ::fstat(destination, &status) == 0 &&
             (status.st_dev != source_status.st_dev || status.st_ino != source_status.st_ino) &&
             ::ftruncate(destination, 0) == 0 &&
             ::write(destination, cipher, sizeof cipher) == sizeof cipher &&
             ::fdatasync(destination) == 0 && done;
      done = ::close(destination) == 0 && done;
    }
    if (!done) {
      state.SkipWithError("a system call failed");
      break;
    }
  }
}

// What the summary knows of each line: its rate (MB/s, 10^6 bytes a second;
// 0 for a line that moves no bytes) and its CPU time per iteration in
// seconds. With --benchmark_repetitions the medians stand for the
// repetitions.
struct Measured {
  double rate = 0;
  double cpu_seconds = 0;
};
using Results = std::map<std::string, Measured>;

// One part of the summary, printed after the table from what was measured.
// Lines that did not run (filtered out, skipped) are not in the results.
using SummarySection = std::function<void(const Results&)>;

// Each throughput's MB/s and its ratio to OpenSSL's.
void ThroughputSection(const Results& results, const std::vector<std::string>& order) {
  const auto openssl = results.find("openssl_des_ede_ecb");
  const bool ratios = openssl != results.end() && openssl->second.rate > 0;
  std::printf("\n%-28s %10s %12s\n", "what", "MB/s", "x OpenSSL");
  for (const auto& name : order) {
    const Measured& m = results.at(name);
    if (m.rate <= 0) continue;
    if (ratios) {
      std::printf("%-28s %10.1f %12.2f\n", name.c_str(), m.rate, m.rate / openssl->second.rate);
    } else {
      std::printf("%-28s %10.1f %12s\n", name.c_str(), m.rate, "-");
    }
  }
}

// The fixed cost of a call: CPU time of a 1-byte file through QuorvelEncrypt
// and of the bare system calls it needs, and their ratio.
void FixedCostSection(const Results& results) {
  const auto call = results.find("call_QuorvelEncrypt_1byte");
  const auto bare = results.find("call_system_calls_1byte");
  if (call == results.end() || bare == results.end() || bare->second.cpu_seconds <= 0) return;
  std::printf("\n%-28s %10s %12s\n", "fixed cost of a call", "CPU us", "x syscalls");
  std::printf("%-28s %10.2f %12.2f\n", call->first.c_str(), call->second.cpu_seconds * 1e6,
              call->second.cpu_seconds / bare->second.cpu_seconds);
  std::printf("%-28s %10.2f %12.2f\n", bare->first.c_str(), bare->second.cpu_seconds * 1e6, 1.0);
}

// What the bitsliced engines' rounds are made of: the gates of each S-box
// circuit.
void GatesSection(const Results&) {
  int total = 0;
  std::printf("\nS-box gates:");
  for (int box = 0; box < 8; ++box) {
    std::printf(" S%d %d", box + 1, quorvel::bitslice::kDesSboxGates[box]);
    total += quorvel::bitslice::kDesSboxGates[box];
  }
  std::printf("; %d in all, %.3f per box\n", total, total / 8.0);
}

// The console output, then the summary sections in the order they were
// added.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void AddSection(SummarySection section) { sections_.push_back(std::move(section)); }
  const std::vector<std::string>& order() const { return order_; }

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const std::string name = run.run_name.function_name;
      if (results_.count(name) == 0) order_.push_back(name);
      if (!median && medians_.count(name) != 0) continue;
      if (median) medians_[name] = true;
      Measured m;
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) m.rate = rate->second.value / 1e6;
      m.cpu_seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      results_[name] = m;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& section : sections_) section(results_);
  }

 private:
  std::vector<std::string> order_;
  Results results_;
  std::map<std::string, bool> medians_;
  std::vector<SummarySection> sections_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("openssl_des_ede_ecb", OpenSsl);
  quorvel::TripleDesEngine engines[quorvel::kTripleDesEngineMax];
  const std::size_t count = quorvel::TripleDesUsableEngines(engines);
  for (std::size_t i = 0; i < count; ++i) {
    benchmark::RegisterBenchmark((std::string("engine_") + engines[i].name).c_str(), Engine,
                                 engines[i]);
  }
  // Like the lines above in CPU time (the process's, the kernel's work for
  // its reads and writes included), and once more in wall-clock time, which
  // adds any waiting: for the disk, or for a core on a busy machine.
  benchmark::RegisterBenchmark("file_QuorvelEncrypt", WholeFile)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("file_QuorvelEncrypt_wall", WholeFile)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // The fixed cost, in CPU time, the kernel's included.
  benchmark::RegisterBenchmark("call_QuorvelEncrypt_1byte", OneByteCall)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("call_system_calls_1byte", OneByteSystemCalls)
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  reporter.AddSection(
      [&reporter](const Results& results) { ThroughputSection(results, reporter.order()); });
  reporter.AddSection(FixedCostSection);
  reporter.AddSection(GatesSection);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
