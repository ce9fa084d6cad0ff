// The reader that gives exactly the length measured at open.
#include "filecrypt/measured_reader.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/memory_streams.h"

namespace quorvel::test {
namespace {

struct MeasuredCase {
  std::size_t actual;    // bytes the inner reader has
  std::size_t measured;  // the length fixed at open
  std::size_t piece;     // the inner reader's largest piece
  std::size_t fail_at;   // the inner reader fails (EIO) here
  std::size_t expected_bytes;
  int expected_error;
};

TEST(MeasuredReader, GivesTheMeasuredLengthAndNoMore) {
  const MeasuredCase cases[] = {
      {100, 100, SIZE_MAX, SIZE_MAX, 100, 0},   // unchanged
      {100, 100, 7, SIZE_MAX, 100, 0},          // in small pieces
      {1000, 100, SIZE_MAX, SIZE_MAX, 100, 0},  // grew after open: the rest is not read
      {1000, 100, 64, SIZE_MAX, 100, 0},
      {500, 0, SIZE_MAX, SIZE_MAX, 0, 0},          // says 0, has content (/proc)
      {60, 100, SIZE_MAX, SIZE_MAX, 60, ENODATA},  // shrank after open
      {0, 8, SIZE_MAX, SIZE_MAX, 0, ENODATA},
      {100, 100, 10, 50, 50, EIO},  // the inner error passes through
  };
  for (const MeasuredCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.actual << " bytes, measured " << c.measured << ", pieces " << c.piece);
    Bytes data(c.actual);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    MemoryReader inner(data, c.piece, c.fail_at);
    MeasuredReader reader(inner, c.measured);
    Bytes got;
    int error = 0;
    std::uint8_t buffer[33];
    for (;;) {
      const std::size_t n = reader.Read(buffer, sizeof buffer, &error);
      if (n == 0) break;
      EXPECT_EQ(error, 0);
      got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(error, c.expected_error);
    ASSERT_EQ(got.size(), c.expected_bytes);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    if (c.expected_error == 0) {
      // The end stays the end.
      EXPECT_EQ(reader.Read(buffer, sizeof buffer, &error), 0u);
      EXPECT_EQ(error, 0);
    }
  }
}

}  // namespace
}  // namespace quorvel::test
