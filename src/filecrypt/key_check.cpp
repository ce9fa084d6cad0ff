/*
 * Judges whether a key fits an encrypted file from the file's length and last bytes, decrypting at
 * most one block. The length and the trailing digit are looked at first and settle the cases in
 * which no key can be tested. Otherwise the last block is decrypted, and the filler behind its
 * plain bytes is compared with the same positions of the encrypted block before it, and with
 * zeros. The tail comes either from positioned reads on a descriptor or from a reader that
 * collects it while a stream passes through; the latter's verdict covers only what has been read
 * so far.
 */
#include "filecrypt/key_check.h"

#include <cerrno>
#include <cstring>

#include "des/engine.h"
#include "platform/wipe.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace quorvel {
namespace {

constexpr std::size_t kBlockSize = 8;

constexpr KeyCheck Verdict(KeyVerdict verdict, KeyCheckReason reason) {
  return KeyCheck{verdict, reason};
}

// The digit is the number of plain bytes in the last block, 0 standing for a whole one, so '8' and
// '9' are refused.
bool IsDigit(std::uint8_t byte) { return byte >= '0' && byte <= '7'; }

}  // namespace

// Returns nothing only for 8k + 1 bytes, k at least 1, ending in '1' to '7': the one shape in
// which a key can be tested. For example, 16 bytes lack the trailer, 20 are cut inside a block,
// and 17 go on to the digit.
std::optional<KeyCheck> ClassifyEncryptedLength(std::uint64_t length, std::uint8_t last_byte) {
  if (length == 0) return Verdict(KeyVerdict::NotEncrypted, KeyCheckReason::Empty);
  if (length < kBlockSize) {
    if (length == 1 && last_byte == '0') {
      return Verdict(KeyVerdict::CannotTell, KeyCheckReason::NoBlock);
    }
    return Verdict(KeyVerdict::NotEncrypted, KeyCheckReason::TooShort);
  }
  const std::uint64_t rest = length % kBlockSize;
  if (rest == 0) return Verdict(KeyVerdict::Truncated, KeyCheckReason::TrailerMissing);
  if (rest != 1) return Verdict(KeyVerdict::Truncated, KeyCheckReason::CutInsideBlock);
  // Only now is the last byte known to sit where the trailer belongs; at other lengths it is
  // cipher text and says nothing.
  if (!IsDigit(last_byte)) return Verdict(KeyVerdict::NotEncrypted, KeyCheckReason::BadTrailer);
  if (last_byte == '0') return Verdict(KeyVerdict::CannotTell, KeyCheckReason::WholeLastBlock);
  return std::nullopt;
}

// The filler is plain[digit] to plain[7]: digit 5 leaves three bytes to compare, digit 7 just one,
// so the evidence behind a fit varies with the digit. `previous` is null when the file has a
// single block.
KeyCheck CheckFinalBlocks(const std::uint8_t key[16], const std::uint8_t* previous,
                          const std::uint8_t last[8], unsigned digit) {
  // Without this guard digit 0 would compare real data as if it were filler, and a digit of 8 or
  // more would compare nothing and pass as a fit.
  if (digit == 0 || digit >= kBlockSize) {
    return Verdict(KeyVerdict::CannotTell, KeyCheckReason::WholeLastBlock);
  }
  std::uint8_t plain[kBlockSize];
  std::memcpy(plain, last, kBlockSize);
  TripleDesDecryptBlocks(plain, 1, key, key + 8);
  // Compare every byte, whatever the first difference: the time taken says
  // nothing about the plain text.
  std::uint8_t from_previous = previous == nullptr ? 1 : 0;
  std::uint8_t from_zeros = 0;
  for (std::size_t i = digit; i < kBlockSize; ++i) {
    // Differences are ORed together, so the result is zero only if every filler byte matches.
    // Without a previous block it starts at 1 and cannot look like a match.
    if (previous != nullptr) from_previous |= plain[i] ^ previous[i];
    from_zeros |= plain[i];
  }
  WipeBytes(plain, sizeof plain);
  if (previous != nullptr && from_previous == 0) {
    return Verdict(KeyVerdict::KeyFits, KeyCheckReason::PreviousBlockFiller);
  }
  if (from_zeros == 0) return Verdict(KeyVerdict::KeyFits, KeyCheckReason::ZeroFiller);
  // With no earlier block to compare against, a filler that is not zeros does not prove the key
  // wrong.
  if (previous == nullptr) return Verdict(KeyVerdict::CannotTell, KeyCheckReason::OneBlock);
  return Verdict(KeyVerdict::WrongKey, KeyCheckReason::FillerMismatch);
}

// `tail` must hold the last bytes of the file, as many as kKeyCheckTailBytes or the whole file if
// it is shorter.
KeyCheck CheckEncryptedTail(const std::uint8_t key[16], const std::uint8_t* tail,
                            std::size_t tail_size, std::uint64_t length) {
  const std::uint64_t expected = length < kKeyCheckTailBytes ? length : kKeyCheckTailBytes;
  // A tail of another size is refused before the block pointers are worked out from it.
  if (tail_size != expected) return Verdict(KeyVerdict::NotEncrypted, KeyCheckReason::TooShort);
  const std::uint8_t last_byte = tail_size == 0 ? 0 : tail[tail_size - 1];
  if (const std::optional<KeyCheck> shape = ClassifyEncryptedLength(length, last_byte)) {
    return *shape;
  }
  // 8k + 1 bytes, k >= 1: the last block just before the trailer, the one
  // before it (when k >= 2) just before that.
  const std::uint8_t* last = tail + tail_size - 1 - kBlockSize;
  // In a 17-byte file the last block is bytes 8 to 15 and the previous one bytes 0 to 7; a 9-byte
  // file has no previous block.
  const std::uint8_t* previous = length > 2 * kBlockSize ? last - kBlockSize : nullptr;
  return CheckFinalBlocks(key, previous, last, static_cast<unsigned>(last_byte - '0'));
}

#if !defined(_WIN32)
// Uses pread, so the descriptor must be seekable and its file offset stays where it was. `result`
// is set only on success, `error` only on failure.
bool CheckEncryptedDescriptor(int descriptor, std::uint64_t length, const std::uint8_t key[16],
                              KeyCheck* result, int* error) {
  const std::size_t size =
      static_cast<std::size_t>(length < kKeyCheckTailBytes ? length : kKeyCheckTailBytes);
  std::uint8_t tail[kKeyCheckTailBytes];
  std::size_t have = 0;
  // Cannot wrap below zero, since size is at most length.
  const std::uint64_t start = length - size;
  // pread may deliver fewer bytes than asked, so each turn continues at start + have.
  while (have < size) {
    const ssize_t got =
        pread(descriptor, tail + have, size - have, static_cast<off_t>(start + have));
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return false;
    }
    // The file ends before the length the caller gave.
    if (got == 0) {
      *error = ENODATA;
      return false;
    }
    have += static_cast<std::size_t>(got);
  }
  *result = CheckEncryptedTail(key, tail, size, length);
  return true;
}
#endif

std::size_t KeyCheckReader::Read(std::uint8_t* buffer, std::size_t size, int* error) {
  // A local error value separates a failure of this read from anything already in the caller's
  // variable.
  int read_error = 0;
  const std::size_t got = inner_.Read(buffer, size, &read_error);
  if (read_error != 0) {
    *error = read_error;
    ended_ = false;
    return 0;
  }
  if (got == 0) {
    // Zero bytes mean the end only if some were asked for; an empty request leaves the flag as it
    // was.
    ended_ = size > 0 || ended_;
    return 0;
  }
  length_ += got;
  // A read this large replaces the whole tail; shorter ones slide into it from the right.
  if (got >= kKeyCheckTailBytes) {
    std::memcpy(tail_, buffer + got - kKeyCheckTailBytes, kKeyCheckTailBytes);
    kept_ = kKeyCheckTailBytes;
  } else {
    // Shift the kept bytes left by `got` and put the new ones at the end.
    std::memmove(tail_, tail_ + got, kKeyCheckTailBytes - got);
    std::memcpy(tail_ + kKeyCheckTailBytes - got, buffer, got);
    kept_ = kept_ + got < kKeyCheckTailBytes ? kept_ + got : kKeyCheckTailBytes;
  }
  return got;
}

KeyCheck KeyCheckReader::Verdict(const std::uint8_t key[16]) const {
  // The kept bytes sit at the right end of tail_, so a short stream starts part way in, past the
  // unfilled front.
  return CheckEncryptedTail(key, tail_ + kKeyCheckTailBytes - kept_, kept_, length_);
}

const char* KeyVerdictText(KeyVerdict verdict) {
  switch (verdict) {
    case KeyVerdict::KeyFits:
      return "key fits";
    case KeyVerdict::CannotTell:
      return "cannot tell";
    case KeyVerdict::WrongKey:
      return "wrong key";
    case KeyVerdict::NotEncrypted:
      return "not an encrypted file";
    case KeyVerdict::Truncated:
      return "truncated";
  }
  // Reached only by a value that is none of the enumerators; it reads as undecided.
  return "cannot tell";
}

const char* KeyCheckReasonText(KeyCheckReason reason) {
  switch (reason) {
    case KeyCheckReason::PreviousBlockFiller:
      return "the last block's filler is the previous block's tail";
    case KeyCheckReason::ZeroFiller:
      return "the last block's filler is zeros";
    case KeyCheckReason::NoBlock:
      return "the encryption of an empty file: no block";
    case KeyCheckReason::WholeLastBlock:
      return "the last block is whole: nothing to compare";
    case KeyCheckReason::OneBlock:
      return "one block, its filler not zeros: nothing to compare";
    case KeyCheckReason::FillerMismatch:
      return "the last block's filler does not match";
    case KeyCheckReason::Empty:
      return "empty";
    case KeyCheckReason::TooShort:
      return "shorter than one block";
    case KeyCheckReason::BadTrailer:
      return "the last byte is not a length digit 0-7";
    case KeyCheckReason::TrailerMissing:
      return "whole blocks, the length digit missing";
    case KeyCheckReason::CutInsideBlock:
      return "cut inside a block";
  }
  return "";
}

}  // namespace quorvel
