#include "pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli/cli_test_support.h"
#include "resources.h"
#include "signals.h"
#include "threads.h"
#include "support/child_process.h"

namespace quorvel::cli {
namespace {

using test::kSanitized;
using test::PatternBytes;
using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

// Every block of a run is worked on exactly once, whatever the split.
TEST(CipherPool, CoversEveryBlockOnceForAnySplit) {
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    CipherPool pool(threads);
    for (std::size_t count : {0ul, 1ul, 127ul, 256ul, 257ul, 1000ul, 8191ul, 65536ul + 3}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " blocks");
      std::vector<std::atomic<int>> seen(count);
      pool.Run(
          count,
          [](void* context, std::size_t first, std::size_t size) {
            auto& marks = *static_cast<std::vector<std::atomic<int>>*>(context);
            for (std::size_t i = first; i < first + size; ++i) ++marks[i];
          },
          &seen);
      std::size_t wrong = 0;
      for (const auto& mark : seen) wrong += mark.load() != 1;
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// The read-ahead gives a file's bytes in order, up to the limit, whatever
// sizes are asked for; the write-behind writes what it was given, in order.
TEST(ReadAheadAndWriteBehind, CarryTheBytesInOrder) {
  ScratchDir dir;
  const std::string data = PatternBytes(3 * 65536 + 11, 3);
  WriteFile(dir / "in", data);
  const struct {
    std::optional<std::uint64_t> limit;
    std::size_t expected;
  } cases[] = {{std::nullopt, data.size()}, {data.size(), data.size()}, {70000, 70000}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "no limit");
    const int in = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    {
      ReadAhead reader(in, 65536, c.limit);
      WriteBehind writer(out, 65536);
      std::vector<std::uint8_t> buffer(40000);
      std::size_t ask = 1;
      int error = 0;
      for (;;) {
        const std::size_t got = reader.Read(buffer.data(), ask, &error);
        ASSERT_EQ(error, 0);
        if (got == 0) break;
        ASSERT_TRUE(writer.Write(buffer.data(), got, &error));
        ask = ask * 7 % buffer.size() + 1;  // sizes across the buffers' edges
      }
      EXPECT_TRUE(writer.Finish(&error));
      EXPECT_EQ(writer.failure(), 0);
    }
    close(in);
    close(out);
    EXPECT_TRUE(ReadFile(dir / "out") == data.substr(0, c.expected));
  }
}

// The address space the process has now, in bytes (VmSize), or 0.
std::uint64_t AddressSpace() {
  const std::string status = ReadFile("/proc/self/status");
  const std::size_t at = status.find("VmSize:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 7)) * 1024;
}

// No thread can start (no room for its stack under ulimit -v): the caller
// does the cipher work, the reading and the writing, with the same bytes,
// and the shortfall is noted once. In a child, where the limit stays.
TEST(Pipeline, WithoutThreadsTheCallerDoesTheWork) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory needs more than the limit";
  ScratchDir dir;
  const std::string data = PatternBytes(3 * 65536 + 11, 4);
  WriteFile(dir / "in", data);
  const std::string in_path = dir / "in", out_path = dir / "out";
  const test::ChildEnd end = test::RunInChild([&](int) -> std::string {
    const int in = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::uint8_t> buffer(40000);
    std::vector<std::atomic<int>> seen(65536);
    const std::uint64_t space = AddressSpace();
    if (in < 0 || out < 0 || space == 0) return "cannot set up";
    // Room for the buffers, none for a thread's stack (8 MiB).
    const rlimit limit{space + 2 * 1024 * 1024, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return "cannot limit the address space";
    std::string outcome = "ok";
    {
      CipherPool pool(4);
      pool.Run(
          seen.size(),
          [](void* context, std::size_t first, std::size_t size) {
            auto& marks = *static_cast<std::vector<std::atomic<int>>*>(context);
            for (std::size_t i = first; i < first + size; ++i) ++marks[i];
          },
          &seen);
      for (const auto& mark : seen) {
        if (mark.load() != 1) outcome = "a block not worked on exactly once";
      }
      ReadAhead reader(in, 65536, std::nullopt);
      WriteBehind writer(out, 65536);
      int error = 0;
      for (std::size_t got; (got = reader.Read(buffer.data(), buffer.size(), &error)) > 0;) {
        if (!writer.Write(buffer.data(), got, &error)) outcome = "a write failed";
      }
      if (error != 0 || !writer.Finish(&error)) outcome = "the reading or writing failed";
    }
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &unlimited);
    unsigned started = 0, asked = 0;
    if (!TakeThreadShortfall(&started, &asked) || started != 1 || asked != 4) {
      outcome += "; the shortfall was not noted as 1 of 4";
    }
    if (TakeThreadShortfall(&started, &asked)) outcome += "; it was noted twice";
    close(in);
    close(out);
    return outcome;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.message, "ok");
  EXPECT_TRUE(ReadFile(out_path) == data);
}

// A read error comes after the bytes before it; a write error stops the
// writing and every later call fails with it.
TEST(ReadAheadAndWriteBehind, ReportTheirErrors) {
  ScratchDir dir;
  const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  {
    ReadAhead reader(folder, 65536, std::nullopt);
    std::uint8_t byte;
    int error = 0;
    EXPECT_EQ(reader.Read(&byte, 1, &error), 0u);
    EXPECT_EQ(error, EISDIR);
  }
  close(folder);

  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  {
    WriteBehind writer(full, 65536);
    const std::string chunk = PatternBytes(65536, 4);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
    int error = 0;
    bool failed = false;
    // The first chunk is handed over; its failure shows at a later call.
    for (int i = 0; i < 10 && !failed; ++i) failed = !writer.Write(bytes, chunk.size(), &error);
    if (!failed) failed = !writer.Finish(&error);
    EXPECT_TRUE(failed);
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(writer.failure(), ENOSPC);
    error = 0;
    EXPECT_FALSE(writer.Finish(&error));
    EXPECT_EQ(error, ENOSPC);
  }
  close(full);
}

// Stopping never waits for a silent pipe, nor for one that keeps coming.
TEST(ReadAhead, StopsAtOnceOnASilentPipe) {
  const auto saved_pipe = signal(SIGPIPE, SIG_IGN);  // the feeder's last write
  for (bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent" : "busy");
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::atomic<bool> stop{false};
    std::thread feeder;
    if (!silent) {
      feeder = std::thread([&] {
        const std::string chunk = PatternBytes(4096, 5);
        while (!stop && write(ends[1], chunk.data(), chunk.size()) > 0) {
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    {
      ReadAhead reader(ends[0], 65536, std::nullopt);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      reader.Stop();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    close(ends[0]);  // the feeder's writes fail now
    if (feeder.joinable()) feeder.join();
    close(ends[1]);
    EXPECT_LT(took, std::chrono::seconds(5));
  }
  signal(SIGPIPE, saved_pipe);
}

TEST(PipelineMemory, GrowsWithTheThreadsFromOneMebibyteChunks) {
  EXPECT_EQ(PipelineChunk(1), kMinimumChunk);
  EXPECT_EQ(PipelineChunk(4), kMinimumChunk);
  EXPECT_EQ(PipelineChunk(8), 8 * kBytesPerThread);
  EXPECT_EQ(PipelineMemory(8), 5 * 8 * kBytesPerThread);
  // A small file gets small chunks, never below 64 KiB.
  EXPECT_EQ(PipelineChunk(8, 100), 65536u);
  EXPECT_EQ(PipelineChunk(8, 16u << 20), 1u << 20);
  EXPECT_EQ(PipelineChunk(8, 1ull << 40), 8 * kBytesPerThread);
  EXPECT_GE(AvailableCpus(), 1u);
}

}  // namespace
}  // namespace quorvel::cli
