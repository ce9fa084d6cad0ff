// The stream transforms leave no plain text in the memory they free: their
// buffer is wiped up to the highest byte it held, on every path, and the
// bytes a short stream never needed are never touched. This program
// replaces the array forms of operator new and delete (which the
// transforms' buffer uses) to look at each array when it is freed, and
// fills every allocation with a filler byte, so that what is found was
// written while the block was in use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "support/memory_streams.h"
#include "support/test_keys.h"
#include "filecrypt/transform.h"

namespace {

// What the freed arrays held while `watching` is set.
struct Watch {
  bool watching = false;
  std::uint8_t pattern = 0;         // the plain text's one byte value
  std::size_t freed_large = 0;      // arrays of 64 KiB or more freed
  std::size_t with_plain_text = 0;  // arrays freed with 8 pattern bytes in a row
  std::size_t most_touched = 0;     // the most bytes of a large array written
};
Watch watch;

constexpr std::size_t kHeader = 16;      // keeps the array's size, and alignment
constexpr unsigned char kFiller = 0x5C;  // neither the plain text nor a wipe's 0

void* Allocate(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  std::memset(block, kFiller, size + kHeader);
  std::memcpy(block, &size, sizeof size);
  return static_cast<unsigned char*>(block) + kHeader;
}

void Free(void* p) {
  if (p == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  if (watch.watching) {
    if (size >= 64 * 1024) {
      ++watch.freed_large;
      std::size_t touched = 0;
      for (std::size_t i = 0; i < size; ++i)
        touched += static_cast<unsigned char*>(p)[i] != kFiller;
      if (touched > watch.most_touched) watch.most_touched = touched;
    }
    std::size_t run = 0;
    bool found = false;
    for (std::size_t i = 0; i < size && !found; ++i) {
      run = static_cast<unsigned char*>(p)[i] == watch.pattern ? run + 1 : 0;
      found = run >= 8;
    }
    if (found) ++watch.with_plain_text;
  }
  std::free(block);
}

}  // namespace

void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }

namespace quorvel::test {
namespace {

constexpr std::uint8_t kPlainByte = 0xA7;
constexpr std::size_t kChunk = 64 * 1024;

struct WipeCase {
  const char* what;
  bool decrypt;
  std::size_t length;    // plain text bytes
  std::size_t piece;     // the reader gives at most this much a call
  std::size_t fail_at;   // the source fails after this many bytes
  std::size_t capacity;  // the destination takes at most this many
};

// Runs the case with the arrays watched; the source of a decryption is the
// encryption of the plain text.
void RunWatched(const WipeCase& c) {
  const Bytes plain(c.length, kPlainByte);
  Bytes source = plain;
  if (c.decrypt) {
    MemoryReader reader(plain);
    MemoryWriter writer;
    ASSERT_TRUE(EncryptStream(reader, writer, kStreamKey).ok());
    source = writer.written;
  }
  MemoryReader reader(source, c.piece, c.fail_at);
  MemoryWriter writer(c.capacity);
  watch = Watch{true, kPlainByte, 0, 0, 0};
  const Failure failure = c.decrypt ? DecryptStream(reader, writer, kStreamKey)
                                    : EncryptStream(reader, writer, kStreamKey);
  watch.watching = false;
  const bool should_fail = c.fail_at != SIZE_MAX || c.capacity != SIZE_MAX;
  EXPECT_EQ(failure.ok(), !should_fail) << c.what;
  EXPECT_GE(watch.freed_large, 1u) << c.what << ": the stream buffer was not seen being freed";
  EXPECT_EQ(watch.with_plain_text, 0u) << c.what << ": plain text left in freed memory";
}

TEST(StreamBuffers, HoldNoPlainTextWhenFreed) {
  const WipeCase cases[] = {
      {"encrypt 1 byte", false, 1, SIZE_MAX, SIZE_MAX, SIZE_MAX},
      {"encrypt 17 bytes in 3-byte pieces", false, 17, 3, SIZE_MAX, SIZE_MAX},
      {"encrypt a chunk", false, kChunk, SIZE_MAX, SIZE_MAX, SIZE_MAX},
      {"encrypt two chunks and 13 bytes", false, 2 * kChunk + 13, 5000, SIZE_MAX, SIZE_MAX},
      {"encrypt, the source fails in the second chunk", false, 3 * kChunk, 4096, kChunk + 4100,
       SIZE_MAX},
      {"encrypt, the destination refuses the second chunk", false, 3 * kChunk, SIZE_MAX, SIZE_MAX,
       kChunk + 100},
      {"decrypt 1 byte", true, 1, SIZE_MAX, SIZE_MAX, SIZE_MAX},
      {"decrypt 17 bytes in 3-byte pieces", true, 17, 3, SIZE_MAX, SIZE_MAX},
      {"decrypt a chunk and the held-back bytes", true, kChunk, SIZE_MAX, SIZE_MAX, SIZE_MAX},
      {"decrypt two chunks and 13 bytes", true, 2 * kChunk + 13, 5000, SIZE_MAX, SIZE_MAX},
      {"decrypt, the source fails in the second chunk", true, 3 * kChunk, 4096, kChunk + 4100,
       SIZE_MAX},
      {"decrypt, the destination refuses the second chunk", true, 3 * kChunk, SIZE_MAX, SIZE_MAX,
       kChunk + 100},
  };
  for (const WipeCase& c : cases) RunWatched(c);
}

// A 3-byte stream writes a block and a trailer, and wipes what held plain
// text: a few bytes of the buffer, never the pages of the rest of it.
TEST(StreamBuffers, AShortStreamTouchesOnlyTheBytesItUses) {
  for (const bool decrypt : {false, true}) {
    RunWatched({decrypt ? "decrypt 3 bytes" : "encrypt 3 bytes", decrypt, 3, SIZE_MAX, SIZE_MAX,
                SIZE_MAX});
    EXPECT_LE(watch.most_touched, 16u) << (decrypt ? "decrypt" : "encrypt");
  }
}

}  // namespace
}  // namespace quorvel::test
