// The functions sboxgen works on. A function of the six S-box inputs is a
// 64-bit truth table: bit j is its value at input j, where input j has b1 as
// its most significant bit and b6 as its least. The boxes are those of
// FIPS 46-3.
#ifndef SBOXGEN_TRUTH_TABLES_H
#define SBOXGEN_TRUTH_TABLES_H

#include <cstdint>
#include <vector>

namespace sboxgen {

using TruthTable = std::uint64_t;
inline constexpr TruthTable kAll = ~TruthTable{0};

// Truth table of input b(k + 1), k = 0..5: bit j is bit (5 - k) of j.
TruthTable InputTable(int k);

// Output (0..15) of box `box` (0..7) at input j.
int SboxValue(int box, int j);

// Truth table of output bit m (0 is the most significant) of box `box` on
// inputs XORed with `flip`: bit j is output m of S(j ^ flip).
TruthTable OutputTable(int box, int m, int flip);

// The inputs at which box `box` outputs 0, one per row, in increasing order.
std::vector<int> ZeroInputs(int box);

// True when t agrees with f wherever `care` is set.
inline bool Matches(TruthTable t, TruthTable f, TruthTable care) { return ((t ^ f) & care) == 0; }

}  // namespace sboxgen

#endif  // SBOXGEN_TRUTH_TABLES_H
