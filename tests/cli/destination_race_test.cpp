// The destination name switched, while the command runs, between a link to
// a device and a link to the source. The command's own function is called
// in a loop so that many runs fit in a short, fixed time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

#include "command_line.h"
#include "run.h"
#include "cli/cli_test_support.h"
#include "support/stderr_capture.h"

namespace quorvel::cli {
namespace {

using test::PatternBytes;
using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

TEST(DestinationRace, SourceKeepsItsBytesWhileTheDestinationNameFlips) {
  ScratchDir dir;
  const std::string source = dir / "source";
  const std::string original = PatternBytes(4096, 21);
  WriteFile(source, original);
  WriteFile(dir / "key", std::string(test::kKeyHex) + "\n");
  const std::string destination = dir / "out";

  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "--force" : "no --force");
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
      const std::string spare = dir / "spare";
      for (bool to_device = true; !stop; to_device = !to_device) {
        if (symlink(to_device ? "/dev/null" : source.c_str(), spare.c_str()) == 0) {
          rename(spare.c_str(), destination.c_str());
        }
      }
    });

    CommandLine command;
    command.mode = Mode::Encrypt;
    command.key_file = dir / "key";
    command.force = force;
    command.quiet = true;
    command.source = source;
    command.destination = destination;
    bool kept = true;
    long runs = 0;
    {
      // The refusals of the runs would flood the test's output.
      test::StderrCapture quiet;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (kept && std::chrono::steady_clock::now() < end) {
        RunTransform(command);
        ++runs;
        kept = ReadFile(source).size() == original.size();
      }
    }
    stop = true;
    flipper.join();
    EXPECT_TRUE(kept) << "the source was truncated after " << runs << " runs";
    EXPECT_TRUE(ReadFile(source) == original);
    for (const std::string& name : dir.Names()) {
      EXPECT_EQ(name.rfind(".quorvel-", 0), std::string::npos) << name;
    }
    std::remove(destination.c_str());
  }
}

}  // namespace
}  // namespace quorvel::cli
