// Throughput of every triple-DES engine usable here, the whole-file path
// through the C ABI, and OpenSSL's EVP des-ede-ecb, measured in one run. A
// summary at the end gives each one's ratio to OpenSSL.
//
//   cmake --workflow --preset bench      (or build the preset, then run)
//   build/bench/bench/triple_des_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "des/des_sbox_circuits.h"
#include "des/engine.h"
#include "quorvel.h"

namespace {

constexpr std::size_t kBatchBytes = 64 * 1024;  // what the file transforms pass
constexpr std::size_t kFileBytes = 32 * 1024 * 1024;

const std::uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                               0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

std::vector<std::uint8_t> Data(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return data;
}

void Engine(benchmark::State& state, quorvel::TripleDesEngine engine) {
  auto data = Data(kBatchBytes);
  for (auto _ : state) {
    engine.encrypt(data.data(), kBatchBytes / 8, kKey, kKey + 8);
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

// QuorvelEncrypt on a 32 MiB file (in the page cache after the first pass)
// to a new destination, with the engine the process selected.
void WholeFile(benchmark::State& state) {
  const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  const std::string base = dir + "/quorvel-bench-" + std::to_string(::getpid());
  const std::string source = base + ".plain";
  const std::string destination = base + ".enc";
  const std::string key_file = base + ".key";
  {
    std::FILE* key = std::fopen(key_file.c_str(), "wb");
    std::FILE* plain = std::fopen(source.c_str(), "wb");
    if (key == nullptr || plain == nullptr) {
      state.SkipWithError("cannot create the benchmark's files");
      if (key) std::fclose(key);
      if (plain) std::fclose(plain);
      return;
    }
    std::fputs("0123456789ABCDEFFEDCBA9876543210\n", key);
    std::fclose(key);
    const auto data = Data(1 << 20);
    for (std::size_t done = 0; done < kFileBytes; done += data.size()) {
      std::fwrite(data.data(), 1, data.size(), plain);
    }
    std::fclose(plain);
  }
  ::setenv("QUORVEL_KEY_FILE", key_file.c_str(), 1);
  for (auto _ : state) {
    // A new destination each time, as most calls have: freeing the previous
    // one's pages is the file system's work, not the call's.
    state.PauseTiming();
    std::remove(destination.c_str());
    state.ResumeTiming();
    if (QuorvelEncrypt(source.c_str(), destination.c_str(), 0) != 1) {
      state.SkipWithError("QuorvelEncrypt failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.SetLabel(std::string("engine ") + quorvel::TripleDesSelectedEngine());
  std::remove(source.c_str());
  std::remove(destination.c_str());
  std::remove(key_file.c_str());
}

// The console output, then a table of MB/s and ratios to OpenSSL.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median stands for the repetitions.
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      const std::string name = run.run_name.function_name;
      if (rates_.count(name) == 0) order_.push_back(name);
      if (median || medians_.count(name) == 0) rates_[name] = it->second.value / 1e6;
      if (median) medians_[name] = true;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto openssl = rates_.find("openssl_des_ede_ecb");
    std::printf("\n%-28s %10s %12s\n", "what", "MB/s", "x OpenSSL");
    for (const auto& name : order_) {
      const double rate = rates_[name];
      if (openssl != rates_.end() && openssl->second > 0) {
        std::printf("%-28s %10.1f %12.2f\n", name.c_str(), rate, rate / openssl->second);
      } else {
        std::printf("%-28s %10.1f %12s\n", name.c_str(), rate, "-");
      }
    }
    // What the bitsliced engines' rounds are made of.
    int total = 0;
    std::printf("\nS-box gates:");
    for (int box = 0; box < 8; ++box) {
      std::printf(" S%d %d", box + 1, quorvel::bitslice::kDesSboxGates[box]);
      total += quorvel::bitslice::kDesSboxGates[box];
    }
    std::printf("; %d in all, %.3f per box\n", total, total / 8.0);
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, double> rates_;
  std::map<std::string, bool> medians_;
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
