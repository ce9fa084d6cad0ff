// Every vector file through every triple-DES variant, both sections, plus the
// single-DES routines on the one-key files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <tuple>

#include "des/des.h"
#include "des/engine.h"
#include "support/triple_des_variants.h"
#include "support/vector_file.h"
#include "support/test_support.h"

namespace quorvel::test {
namespace {

// Known-answer and multi-block files: every record is checked.
const char* const kTableFiles[] = {
    "TECBvartext.rsp",  "TECBinvperm.rsp",        "TECBvarkey.rsp", "TECBpermop.rsp",
    "TECBsubtab.rsp",   "TECBMMT1.rsp",           "TECBMMT2.rsp",   "nss-TECBMMT1.fax",
    "nss-TECBMMT2.fax", "fips81-ecb-example.txt",
};

// Monte Carlo files: each record costs 10,000 chained operations.
const char* const kMonteFiles[] = {"TECBMonte2.rsp", "nss-TECBMonte1.fax", "nss-TECBMonte2.fax"};

std::string VariantName(std::size_t index) { return TripleDesVariants().at(index).name; }

std::string ParamName(const char* file, std::size_t variant) {
  std::string name = std::string(file) + "_" + VariantName(variant);
  for (auto& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

std::vector<std::size_t> VariantIndices() {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < TripleDesVariants().size(); ++i) indices.push_back(i);
  return indices;
}

void Apply(const TripleDesVariant& variant, const VectorRecord& record, std::uint8_t* blocks,
           std::size_t count) {
  variant.Run(record.encrypt ? TripleDesDirection::Encrypt : TripleDesDirection::Decrypt, blocks,
              count, record.k1.data(), record.k2.data());
}

class TableVectors : public ::testing::TestWithParam<std::tuple<const char*, std::size_t>> {};

TEST_P(TableVectors, EveryRecordInBothDirections) {
  const auto [file, index] = GetParam();
  const auto variant = TripleDesVariants().at(index);
  const auto records = ReadVectorFile(DataPath(file));
  ASSERT_FALSE(records.empty());
  int encrypts = 0;
  int decrypts = 0;
  for (const auto& record : records) {
    // Only the two-key form (K3 = K1) is ours; every file used here has it.
    ASSERT_EQ(record.k3, record.k1) << file << " COUNT " << record.count;
    ASSERT_EQ(record.input.size() % 8, 0u);
    auto data = record.input;
    Apply(variant, record, data.data(), data.size() / 8);
    EXPECT_EQ(ToHex(data), ToHex(record.expected))
        << file << (record.encrypt ? " [ENCRYPT]" : " [DECRYPT]") << " COUNT " << record.count;
    // The other direction turns the answer back into the input.
    VectorRecord back = record;
    back.encrypt = !record.encrypt;
    Apply(variant, back, data.data(), data.size() / 8);
    EXPECT_EQ(ToHex(data), ToHex(record.input)) << file << " COUNT " << record.count;
    (record.encrypt ? encrypts : decrypts) += 1;
  }
  EXPECT_GT(encrypts, 0);
  EXPECT_GT(decrypts, 0);
  RecordProperty("records", static_cast<int>(records.size()));
}

INSTANTIATE_TEST_SUITE_P(Files, TableVectors,
                         ::testing::Combine(::testing::ValuesIn(kTableFiles),
                                            ::testing::ValuesIn(VariantIndices())),
                         [](const auto& info) {
                           return ParamName(std::get<0>(info.param), std::get<1>(info.param));
                         });

// The single-DES routines themselves, on every record whose three keys are
// equal.
TEST(SingleDesVectors, OneKeyRecordsMatchDesEncryptAndDecrypt) {
  int checked = 0;
  for (const char* file : kTableFiles) {
    for (const auto& record : ReadVectorFile(DataPath(file))) {
      if (record.k1 != record.k2) continue;
      auto data = record.input;
      for (std::size_t at = 0; at < data.size(); at += 8) {
        if (record.encrypt) {
          DesEncryptBlock(data.data() + at, record.k1.data());
        } else {
          DesDecryptBlock(data.data() + at, record.k1.data());
        }
      }
      EXPECT_EQ(ToHex(data), ToHex(record.expected)) << file << " COUNT " << record.count;
      ++checked;
    }
  }
  // vartext, invperm, varkey, permop and subtab alone hold 470 one-key records.
  EXPECT_GE(checked, 470);
}

// Checks record `i` from its own starting values, and the keys and input it
// hands to record i + 1: one record in `stride`, and the last of each
// section, which still covers both sections from start to end.
// QUORVEL_LONG_TESTS=1 checks every record on the engine the file functions
// use on this machine (TripleDesSelectedEngine); the others keep the sample,
// and each is checked against the reference on random keys and data of
// every batch length too (engine_test.cpp).
class MonteCarlo : public ::testing::TestWithParam<std::tuple<const char*, std::size_t>> {};

TEST_P(MonteCarlo, RecordsAndTheirSuccessors) {
  const auto [file, index] = GetParam();
  const auto variant = TripleDesVariants().at(index);
  const auto records = ReadVectorFile(DataPath(file));
  ASSERT_EQ(records.size(), 800u);
  const char* long_tests = std::getenv("QUORVEL_LONG_TESTS");
  const bool all = long_tests != nullptr && *long_tests != '\0' && *long_tests != '0' &&
                   variant.name == TripleDesSelectedEngine();
  // The same sample for every variant: a bitsliced engine transforms a whole
  // batch for each one-block call, so under valgrind a chain costs it about
  // as much as it costs the reference.
  const std::size_t stride = all ? 1 : 57;
  int checked = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    const bool last_of_section =
        i + 1 == records.size() || records[i + 1].encrypt != record.encrypt;
    if (i % stride != 0 && !last_of_section) continue;
    ASSERT_EQ(record.input.size(), 8u);
    std::uint8_t outputs[3][8];  // O[9997], O[9998], O[9999]
    std::uint8_t block[8];
    std::copy(record.input.begin(), record.input.end(), block);
    for (int j = 0; j < 10000; ++j) {
      Apply(variant, record, block, 1);
      if (j >= 9997) std::copy(block, block + 8, outputs[j - 9997]);
    }
    ASSERT_EQ(ToHex(block, 8), ToHex(record.expected))
        << file << (record.encrypt ? " [ENCRYPT]" : " [DECRYPT]") << " COUNT " << record.count;
    ++checked;
    if (last_of_section) continue;
    const auto& next = records[i + 1];
    const bool one_key = record.k1 == record.k2;
    Key8 k1 = record.k1;
    Key8 k2 = record.k2;
    for (int b = 0; b < 8; ++b) {
      k1[b] ^= outputs[2][b];
      k2[b] ^= outputs[1][b];
    }
    k1 = WithOddParity(k1);
    k2 = one_key ? k1 : WithOddParity(k2);
    EXPECT_EQ(next.k1, k1) << file << " COUNT " << next.count;
    EXPECT_EQ(next.k2, k2) << file << " COUNT " << next.count;
    EXPECT_EQ(next.k3, k1) << file << " COUNT " << next.count;
    EXPECT_EQ(ToHex(next.input), ToHex(block, 8)) << file << " COUNT " << next.count;
  }
  RecordProperty("records_checked", checked);
}

INSTANTIATE_TEST_SUITE_P(Files, MonteCarlo,
                         ::testing::Combine(::testing::ValuesIn(kMonteFiles),
                                            ::testing::ValuesIn(VariantIndices())),
                         [](const auto& info) {
                           return ParamName(std::get<0>(info.param), std::get<1>(info.param));
                         });

}  // namespace
}  // namespace quorvel::test
