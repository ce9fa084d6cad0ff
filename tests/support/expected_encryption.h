// The bytes the format gives for a plain text, made here from the cipher's
// blocks, for the tests to compare the transforms' output with.
#ifndef QUORVEL_TESTS_SUPPORT_EXPECTED_ENCRYPTION_H
#define QUORVEL_TESTS_SUPPORT_EXPECTED_ENCRYPTION_H

#include <cstddef>
#include <cstdint>

#include "des/engine.h"
#include "support/test_support.h"

namespace quorvel::test {

// The encryption of `plain` under `key` (K1, then K2): each whole block on
// its own (ECB, PortableBlocks: the engine tests hold the portable engine
// to the reference, and the single-block reference took minutes for these
// lengths under valgrind); a short last block completed with the tail of the cipher
// block before it, or zeros when there is none; then the digit of the
// length mod 8.
Bytes ExpectedEncryption(const Bytes& plain, const std::uint8_t key[16]);

// `count` blocks transformed in place under `key` in `direction` by the
// portable engine: not the one the transforms dispatch to on this machine,
// so that a fault of that engine does not sit on both sides of a
// comparison.
void PortableBlocks(TripleDesDirection direction, std::uint8_t* blocks, std::size_t count,
                    const std::uint8_t key[16]);

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_SUPPORT_EXPECTED_ENCRYPTION_H
