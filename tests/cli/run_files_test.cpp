// What a run of many files remembers to keep its FILEs and outputs apart:
// exact while small, then a filter of fixed size that never forgets.
#include <gtest/gtest.h>

#include <cstdint>

#include "run_files.h"

namespace quorvel::cli {
namespace {

platform::FileIdentity Id(std::uint64_t n) { return platform::FileIdentity{7, n}; }

TEST(IdentityRecord, ExactWhileSmallThenNeverForgetsInFixedMemory) {
  IdentityRecord record;
  const std::uint64_t exact = IdentityRecord::kExactIdentities;
  for (std::uint64_t i = 0; i < exact; ++i) record.Add(Id(2 * i));
  EXPECT_FALSE(record.inexact());
  for (std::uint64_t i = 0; i < exact; ++i) {
    ASSERT_TRUE(record.MayContain(Id(2 * i))) << i;
    ASSERT_FALSE(record.MayContain(Id(2 * i + 1))) << i;  // exact: no stranger
  }
  // Past the exact part: a filter, of one size however many are added.
  record.Add(Id(2 * exact));
  EXPECT_TRUE(record.inexact());
  const std::size_t bytes = record.bytes();
  EXPECT_EQ(bytes, IdentityRecord::kFilterBytes);
  constexpr std::uint64_t kMany = 1 << 20;
  for (std::uint64_t i = exact + 1; i < kMany; ++i) record.Add(Id(2 * i));
  EXPECT_EQ(record.bytes(), bytes);
  std::uint64_t strangers = 0;
  for (std::uint64_t i = 0; i < kMany; ++i) {
    ASSERT_TRUE(record.MayContain(Id(2 * i))) << i;  // never a false no
    strangers += record.MayContain(Id(2 * i + 1)) ? 1 : 0;
  }
  // At 2^20 of 2^26 bits, 8 hashes: about 1 in 10 million by the formula;
  // a few in a million leaves room for any sane hash.
  EXPECT_LT(strangers, 8u);
}

TEST(RunFiles, OutputsPastTheExactRecordNeedATimeOfThisRun) {
  RunFiles files;
  for (std::uint64_t i = 0; i <= IdentityRecord::kExactIdentities; ++i) files.AddOutput(Id(i));
  const std::int64_t start = 1000;
  EXPECT_TRUE(files.IsOutput(Id(3), start, start));
  // A file last changed before the run began is no output of it, whatever
  // the filter says.
  EXPECT_FALSE(files.IsOutput(Id(3), start - 1, start));
}

TEST(RunFiles, TheWindowHoldsOutputsAndReplacedFilesUntilReleased) {
  RunFiles files;
  const platform::FileIdentity replaced = Id(9);
  files.Hold("out/a", &replaced);
  files.Hold("out/a", nullptr);
  EXPECT_TRUE(files.HeldOutput("out/a"));
  EXPECT_TRUE(files.HeldReplaced(replaced));
  files.Release("out/a", &replaced);
  EXPECT_TRUE(files.HeldOutput("out/a"));  // held twice, released once
  EXPECT_FALSE(files.HeldReplaced(replaced));
  files.Release("out/a", nullptr);
  EXPECT_FALSE(files.HeldOutput("out/a"));
  EXPECT_FALSE(files.HeldOutput("out/b"));
}

}  // namespace
}  // namespace quorvel::cli
