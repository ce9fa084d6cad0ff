// Telling from an encrypted file's last bytes whether a key fits it, without
// decrypting the rest and without a stored check value: the format's own
// redundancy (transform.h).
//
// The writer completes a short last block with the tail of the previous
// cipher block. So in a file of B >= 2 blocks whose trailer digit r is
// 1 .. 7, the last block decrypted under the right key ends with the same
// 8 - r bytes as the cipher block before it. Under a wrong key the
// decryption is unrelated to them: it matches with probability
// 2^(-8(8-r)) (1 in 256 at r = 7, below 2^-48 at r <= 2).
//
// Zeros are taken as a filler too: this writer completes a one-block file
// (the source shorter than 8 bytes) with zeros, and other writers of the
// format clear the block instead of keeping the previous one. A wrong key
// then passes with at most twice the probability above (1 in 128 at r = 7).
// A file whose last block is whole (r = 0) carries no filler and cannot be
// told; neither can a one-block file whose filler is not zeros (another
// writer's leftover bytes).
//
// Verdicts by the file's length N and its last byte t (k >= 1):
//
//   N               t              verdict          reason
//   0               -              not encrypted    Empty
//   1               "0"            cannot tell      NoBlock (an empty source)
//   1               other          not encrypted    TooShort
//   2 .. 7          any            not encrypted    TooShort
//   8k              any            truncated        TrailerMissing
//   8k + r, r=2..7  any            truncated        CutInsideBlock
//   8k + 1          not "0".."7"   not encrypted    BadTrailer
//   8k + 1          "0"            cannot tell      WholeLastBlock
//   9               "1".."7"       key fits         ZeroFiller, when the
//                                                   block ends in 8 - r zeros
//                                  cannot tell      OneBlock, otherwise
//   8k + 1, k >= 2  "1".."7"       key fits         PreviousBlockFiller or
//                                                   ZeroFiller, when the
//                                                   block ends so
//                                  wrong key        FillerMismatch, otherwise
//
// "Truncated" is a file with at least one whole block and no trailer where
// encryption puts one (every encryption is 8k + 1 bytes long): the trailer
// was lost (8k), or the file was cut inside a block (8k + r). Decryption
// still gives its whole blocks. "Not an encrypted file" is one that this
// format never has and that no cut of one explains better: shorter than one
// block (other than the empty source's "0"), or a last byte where the
// trailer must be that is not a digit 0 .. 7 (decryption fails there). A
// plain file may look like either; the verdict says what the bytes allow.
//
// Everything here reads only the last 17 bytes (kKeyCheckTailBytes) and the
// length, decrypts at most one block with the library's cipher and wipes it
// before returning.
#ifndef QUORVEL_FILECRYPT_KEY_CHECK_H
#define QUORVEL_FILECRYPT_KEY_CHECK_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "filecrypt/transform.h"

namespace quorvel {

// The most bytes from a file's end the check reads: the last two cipher
// blocks and the trailer.
inline constexpr std::size_t kKeyCheckTailBytes = 17;

enum class KeyVerdict : std::uint8_t {
  KeyFits,
  CannotTell,
  WrongKey,
  NotEncrypted,
  Truncated,
};

// Why, one reason per row of the table above.
enum class KeyCheckReason : std::uint8_t {
  PreviousBlockFiller,  // key fits: the filler is the previous block's tail
  ZeroFiller,           // key fits: the filler is zeros
  NoBlock,              // cannot tell: "0", the encryption of an empty file
  WholeLastBlock,       // cannot tell: trailer "0", no filler
  OneBlock,             // cannot tell: one block, its filler is not zeros
  FillerMismatch,       // wrong key
  Empty,                // not encrypted: no bytes
  TooShort,             // not encrypted: shorter than one block
  BadTrailer,           // not encrypted: the last byte is not "0" .. "7"
  TrailerMissing,       // truncated: whole blocks only
  CutInsideBlock,       // truncated: whole blocks and 2 .. 7 bytes
};

struct KeyCheck {
  KeyVerdict verdict;
  KeyCheckReason reason;

  friend bool operator==(const KeyCheck&, const KeyCheck&) = default;
};

// The verdict of a file `length` bytes long whose last byte is `last_byte`
// (ignored when length is 0) where the key cannot change it: every row above
// but the last two. nullopt: the file has a short last block (N = 8k + 1,
// trailer "1" .. "7") and the key decides.
std::optional<KeyCheck> ClassifyEncryptedLength(std::uint64_t length, std::uint8_t last_byte);

// The key's verdict on a short last block: `last` is the final cipher block,
// `previous` the one before it (nullptr when the file has one block), digit
// the trailer's value, 1 .. 7 (anything else is a programming error and
// gives CannotTell / WholeLastBlock). Decrypts `last` under `key` (K1 =
// bytes 0..7, K2 = bytes 8..15) into a buffer it wipes. Pure: reads only its
// arguments.
KeyCheck CheckFinalBlocks(const std::uint8_t key[16], const std::uint8_t* previous,
                          const std::uint8_t last[8], unsigned digit);

// The whole verdict of a file `length` bytes long from its last bytes:
// `tail` holds the last min(length, kKeyCheckTailBytes) bytes (tail_size
// must be that; otherwise NotEncrypted / TooShort is returned, never a
// read past it).
KeyCheck CheckEncryptedTail(const std::uint8_t key[16], const std::uint8_t* tail,
                            std::size_t tail_size, std::uint64_t length);

#if !defined(_WIN32)
// The check of the open regular file `descriptor`, `length` bytes long (the
// st_size of the caller's fstat: the file is not looked up again): one
// positional read (pread) of the last min(length, 17) bytes; the file
// offset is not moved. Returns true with *result set, or false with *error
// set (errno; ENODATA when the file ended before `length`: it shrank).
bool CheckEncryptedDescriptor(int descriptor, std::uint64_t length, const std::uint8_t key[16],
                              KeyCheck* result, int* error);
#endif

// For a source that cannot be read from its end first (a pipe): passes the
// bytes of `inner` through unchanged (decryption reads it as its source)
// and keeps the last kKeyCheckTailBytes and the count. Once the source has
// ended (a Read returned 0 without an error), Verdict gives the check of
// everything that was read; before that, or after a read error, ended() is
// false. The kept bytes are cipher text: nothing to wipe.
class KeyCheckReader final : public ByteReader {
 public:
  explicit KeyCheckReader(ByteReader& inner) : inner_(inner) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size, int* error) override;

  bool ended() const { return ended_; }
  std::uint64_t length() const { return length_; }
  // Requires ended().
  KeyCheck Verdict(const std::uint8_t key[16]) const;

 private:
  ByteReader& inner_;
  std::uint8_t tail_[kKeyCheckTailBytes] = {};
  std::size_t kept_ = 0;  // valid bytes at the end of tail_
  std::uint64_t length_ = 0;
  bool ended_ = false;
};

// Words for messages: "key fits", "cannot tell", "wrong key", "not an
// encrypted file", "truncated"; and the reason, as a phrase that follows
// the verdict (e.g. "the last block is whole: nothing to compare").
const char* KeyVerdictText(KeyVerdict verdict);
const char* KeyCheckReasonText(KeyCheckReason reason);

}  // namespace quorvel

#endif  // QUORVEL_FILECRYPT_KEY_CHECK_H
