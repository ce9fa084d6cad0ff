// sboxgen: derives Boolean circuits for the eight DES S-boxes from their
// FIPS 46-3 tables and writes them as C++ (src/des/des_sbox_circuits.h) for
// the bitsliced engines.
//
// A function of the six S-box inputs is a 64-bit truth table: bit j is its
// value at input j, where input j has b1 as its most significant bit and b6
// as its least. The gates are AND, OR, XOR and ANDNOT(a, b) = a & ~b; there
// is no NOT. None of these gates can turn all-zero inputs into a one, so a
// circuit of them is zero at input 0. Each box is therefore built on its
// inputs XORed with a constant c at which all four outputs are zero (every
// row of a box has one such column): the circuit computes S(x ^ c), and the
// engines fold c into the round keys, which are XORed into the inputs anyway
// (kDesSboxInputFlip in the header).
//
// Each output is built by a multiplexer decomposition with don't-cares:
//
//   - a target (f, care) is met by any node of the circuit that agrees with f
//     wherever `care` is set; failing that, by one new gate over two existing
//     nodes; failing that (when enabled), by two new gates, then by three
//     (the XOR of two new gates over existing nodes);
//   - otherwise an input s is chosen as selector, one half of the inputs
//     (s = 0 or s = 1) is met first by g, and the other half is patched with
//     g ^ u, g | u or g & ~u, whichever applies. u is first looked for as an
//     existing node or one or two new gates over the whole input space (it
//     must only be zero where g is already right); failing that it is
//     h & s or h & ~s with h built recursively for the patched half;
//   - (when enabled) once three selectors or fewer are left, the target is a
//     function of three inputs on its care set, and its smallest formula
//     (from a table of all 256 such functions, made at start-up) replaces
//     the decomposition when it comes out smaller. In the four-input mode the
//     same holds from four selectors down, with the table of all 65,536
//     functions of four inputs: every function that agrees with the target on
//     its care set and is of least formula cost (or one more) is built over
//     the circuit's nodes, each sub-formula taken from an existing node that
//     agrees with it on the care set, and the one adding the fewest gates is
//     kept.
//
// The four outputs of a box share one node list, so later outputs reuse the
// sub-terms of earlier ones. At the top `lookahead` levels of each output
// every selector is tried both ways and the smallest result kept; below them
// the choice is random, as are the output order and the constant c. Then
// each output in turn is built again over the gates the other three need,
// and kept when no larger (`passes` times). After each build, a peephole pass rewrites each gate as one gate over earlier
// nodes wherever that leaves another gate dead, and drops dead gates.
// Finally the gates are ordered by a list scheduler that keeps the number of
// live values small (the 32-bit x86 engines have eight vector registers),
// XORing each output into y as soon as it is final. Every circuit is checked
// against its table before it is written.
//
// Usage:
//   sboxgen > src/des/des_sbox_circuits.h
//       writes the header, each box rebuilt from its recorded choice in
//       kBoxChoices (gate counts and live values to standard error);
//   sboxgen --search BOX FIRST COUNT LOOKAHEAD NEW_GATES PASSES FORMULAS [THREADS]
//       (NEW_GATES 1..3: the most new gates a target is met with before it is
//       decomposed; FORMULAS 0, 3 or 4: no formulas, or those of up to three
//       or four inputs; 5: four inputs, and once three selectors or fewer
//       are left, also each gate of the circuit as the fourth)
//       builds box BOX (1..8) from seeds FIRST .. FIRST + COUNT - 1 with the
//       given parameters on THREADS threads (default 8) and prints the best
//       as "box seed lookahead new_gates passes formulas gates live": how kBoxChoices
//       was found.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using TruthTable = std::uint64_t;
constexpr TruthTable kAll = ~TruthTable{0};

// FIPS 46-3, S1..S8: entry 64(b - 1) + 16 row + column.
const int kSboxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

enum class Op { kInput, kAnd, kOr, kXor, kAndNot };

struct Node {
  TruthTable tt;
  Op op;
  int a;
  int b;
};

struct Circuit {
  std::vector<Node> nodes;  // nodes 0..5 are the inputs b1..b6 (XORed with flip)
  int outputs[4] = {0, 0, 0, 0};
  int flip = 0;             // the input constant c
  std::vector<int> order;   // the gate nodes in the order they are emitted
  int live = 0;             // most values live at once in that order
  int spills = 0;           // its stack traffic on eight registers
  int Gates() const { return static_cast<int>(nodes.size()) - 6; }
};

TruthTable Apply(Op op, TruthTable a, TruthTable b) {
  switch (op) {
    case Op::kAnd: return a & b;
    case Op::kOr: return a | b;
    case Op::kXor: return a ^ b;
    case Op::kAndNot: return a & ~b;
    case Op::kInput: break;
  }
  return 0;
}

// Truth table of input b(k + 1), k = 0..5: bit j is bit (5 - k) of j.
TruthTable InputTable(int k) {
  TruthTable t = 0;
  for (int j = 0; j < 64; ++j) {
    if ((j >> (5 - k)) & 1) t |= TruthTable{1} << j;
  }
  return t;
}

int SboxValue(int box, int j) {
  const int row = ((j >> 4) & 2) | (j & 1);
  const int column = (j >> 1) & 15;
  return kSboxes[box][16 * row + column];
}

// Truth table of output bit m (0 is the most significant) of box `box` on
// inputs XORed with `flip`: bit j is output m of S(j ^ flip).
TruthTable OutputTable(int box, int m, int flip) {
  TruthTable t = 0;
  for (int j = 0; j < 64; ++j) {
    if ((SboxValue(box, j ^ flip) >> (3 - m)) & 1) t |= TruthTable{1} << j;
  }
  return t;
}

// The inputs at which box `box` outputs 0, one per row, in increasing order.
std::vector<int> ZeroInputs(int box) {
  std::vector<int> zeros;
  for (int j = 0; j < 64; ++j) {
    if (SboxValue(box, j) == 0) zeros.push_back(j);
  }
  return zeros;
}

// xorshift64*: a small generator whose sequence is the same everywhere.
struct Random {
  std::uint64_t state;
  std::uint64_t Next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
  }
  unsigned Below(unsigned n) { return static_cast<unsigned>((Next() >> 33) % n); }
};

// A generator state from a seed (splitmix64, so that no seed gives the
// all-zero state).
Random Seeded(std::uint64_t seed) {
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return Random{z != 0 ? z : 1};
}

// One-gate forms over a pair: the gate's table from the operands'.
bool Matches(TruthTable t, TruthTable f, TruthTable care) { return ((t ^ f) & care) == 0; }

// The smallest formulas over AND, OR, XOR and ANDNOT of every function of
// three variables: an 8-bit table whose bit i is the value where the
// variables are the bits of i (the first the most significant). The leaves
// are the three variables (0xF0, 0xCC, 0xAA) and, in the second table, also
// the constant one (0xFF). cost is the number of gates (a tree: shared
// sub-formulas are counted each time, so a circuit may come out smaller).
struct Formula {
  int cost = 1 << 20;
  Op op = Op::kInput;
  std::uint8_t a = 0, b = 0;
};

struct FormulaTable {
  Formula f[256];
};

FormulaTable MakeFormulaTable(bool with_one) {
  FormulaTable t;
  for (int leaf : {0xF0, 0xCC, 0xAA}) t.f[leaf].cost = 0;
  if (with_one) t.f[0xFF].cost = 0;
  for (bool changed = true; changed;) {
    changed = false;
    for (int x = 0; x < 256; ++x) {
      if (t.f[x].cost >= (1 << 20)) continue;
      for (int y = 0; y < 256; ++y) {
        if (y == x || t.f[y].cost >= (1 << 20)) continue;
        const int cost = t.f[x].cost + t.f[y].cost + 1;
        for (Op op : {Op::kAnd, Op::kOr, Op::kXor, Op::kAndNot}) {
          const int h = static_cast<int>(Apply(op, static_cast<TruthTable>(x), static_cast<TruthTable>(y)) & 0xFF);
          if (cost < t.f[h].cost) {
            t.f[h] = {cost, op, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)};
            changed = true;
          }
        }
      }
    }
  }
  return t;
}

const FormulaTable& Formulas(bool with_one) {
  static const FormulaTable without = MakeFormulaTable(false);
  static const FormulaTable with = MakeFormulaTable(true);
  return with_one ? with : without;
}

// The same for every function of four variables (16-bit tables, the
// variables 0xFF00, 0xF0F0, 0xCCCC, 0xAAAA), found level by level: the
// functions of cost c are the gates over a pair of costs summing to c - 1.
// Without the constant one every function that is zero where all the
// variables are is reached by cost 7; with it, every function by cost 8.
struct FormulaTable4 {
  std::vector<std::uint8_t> cost = std::vector<std::uint8_t>(1 << 16, kUnreached);
  std::vector<Op> op = std::vector<Op>(1 << 16, Op::kInput);
  std::vector<std::uint16_t> a = std::vector<std::uint16_t>(1 << 16, 0);
  std::vector<std::uint16_t> b = std::vector<std::uint16_t>(1 << 16, 0);
  static constexpr std::uint8_t kUnreached = 0xFF;
};

FormulaTable4 MakeFormulaTable4(bool with_one) {
  FormulaTable4 t;
  std::vector<std::vector<std::uint16_t>> level(1);
  for (std::uint16_t leaf : {0xFF00, 0xF0F0, 0xCCCC, 0xAAAA}) {
    t.cost[leaf] = 0;
    level[0].push_back(leaf);
  }
  if (with_one) {
    t.cost[0xFFFF] = 0;
    level[0].push_back(0xFFFF);
  }
  for (int c = 1; !level.back().empty(); ++c) {
    level.emplace_back();
    for (int i = 0; i <= c - 1 - i; ++i) {
      for (std::uint16_t x : level[i]) {
        for (std::uint16_t y : level[c - 1 - i]) {
          const struct {
            Op op;
            std::uint16_t first, second;
          } gates[5] = {{Op::kAnd, x, y}, {Op::kOr, x, y}, {Op::kXor, x, y}, {Op::kAndNot, x, y},
                        {Op::kAndNot, y, x}};
          for (const auto& g : gates) {
            const auto h = static_cast<std::uint16_t>(Apply(g.op, g.first, g.second));
            if (t.cost[h] != FormulaTable4::kUnreached) continue;
            t.cost[h] = static_cast<std::uint8_t>(c);
            t.op[h] = g.op;
            t.a[h] = g.first;
            t.b[h] = g.second;
            level.back().push_back(h);
          }
        }
      }
    }
  }
  return t;
}

const FormulaTable4& Formulas4(bool with_one) {
  static const FormulaTable4 without = MakeFormulaTable4(false);
  static const FormulaTable4 with = MakeFormulaTable4(true);
  return with_one ? with : without;
}

class Builder {
 public:
  Builder(Random& random, int lookahead, int new_gates, int formulas)
      : random_(&random), lookahead_(lookahead), new_gates_(new_gates), formulas_(formulas) {
    for (int k = 0; k < 6; ++k) circuit_.nodes.push_back({InputTable(k), Op::kInput, -1, -1});
  }
  // Goes on from the nodes of `start`.
  Builder(Random& random, int lookahead, int new_gates, int formulas, const Circuit& start)
      : random_(&random), lookahead_(lookahead), new_gates_(new_gates), formulas_(formulas),
        circuit_(start) {}

  Circuit& circuit() { return circuit_; }

  // A node that agrees with f wherever `care` is set; `free` are the inputs
  // not yet used as a selector on this path (the cared points differ only
  // in them).
  int Make(TruthTable f, TruthTable care, unsigned free) {
    if (int n = Cheap(f, care); n >= 0) return n;
    unsigned candidates[6];
    unsigned count = 0;
    for (unsigned k = 0; k < 6; ++k) {
      if (free & (1u << k)) candidates[count++] = k;
    }
    if (count == 0) {
      // Every selector is used up: at most one input point remains cared
      // for, and one gate over two inputs meets it (found above).
      std::fprintf(stderr, "sboxgen: no node for a single point\n");
      std::exit(1);
    }
    // Few selectors left: the smallest formula over them, kept when it comes
    // out smaller than the decomposition.
    Builder formula = *this;
    int formula_node = -1;
    if (formulas_ >= 4 && count <= 4) {
      formula_node = formula.SmallFormula4(f, care, free);
      if (formulas_ >= 5 && count <= 3) {
        // Each gate the circuit has as a fourth input.
        for (std::size_t n = 6; n < circuit_.nodes.size(); ++n) {
          Builder trial = *this;
          const int node = trial.SmallFormula4(f, care, free, static_cast<int>(n), kExtraTrials);
          if (node >= 0 && (formula_node < 0 || trial.circuit_.nodes.size() < formula.circuit_.nodes.size())) {
            formula = trial;
            formula_node = node;
          }
        }
      }
    } else if (formulas_ >= 3 && count <= 3) {
      formula_node = formula.SmallFormula(f, care, free);
    }
    const int node = MakeByDecomposition(f, care, free, candidates, count);
    if (formula_node >= 0 && formula.circuit_.nodes.size() < circuit_.nodes.size()) {
      circuit_ = formula.circuit_;
      return formula_node;
    }
    return node;
  }

 private:
  int MakeByDecomposition(TruthTable f, TruthTable care, unsigned free, const unsigned* candidates,
                          unsigned count) {
    if (6 - count < static_cast<unsigned>(lookahead_)) {
      // Near the top of the decomposition: try every selector both ways and
      // keep the smallest result.
      Builder best = *this;
      int best_node = -1;
      for (unsigned i = 0; i < count; ++i) {
        for (int polarity = 0; polarity < 2; ++polarity) {
          Builder trial = *this;
          const int node = trial.Decompose(f, care, free, candidates[i], polarity != 0);
          if (best_node < 0 || trial.circuit_.nodes.size() < best.circuit_.nodes.size()) {
            best = trial;
            best_node = node;
          }
        }
      }
      circuit_ = best.circuit_;
      return best_node;
    }
    return Decompose(f, care, free, candidates[random_->Below(count)], random_->Below(2) != 0);
  }

  // f on its care set as a function of the nodes slots[0..count): bit i of
  // value is its value where the slots are the bits of i (the first the
  // most significant), for each i set in known. False if the care set does
  // not make a function of them.
  bool OverSlots(TruthTable f, TruthTable care, const int* slots, int count, unsigned& value,
                 unsigned& known) const {
    value = known = 0;
    for (int j = 0; j < 64; ++j) {
      if (!((care >> j) & 1)) continue;
      unsigned i = 0;
      for (int k = 0; k < count; ++k) {
        i = (i << 1) | static_cast<unsigned>((circuit_.nodes[slots[k]].tt >> j) & 1);
      }
      const unsigned bit = static_cast<unsigned>((f >> j) & 1);
      if (((known >> i) & 1) && ((value >> i) & 1) != bit) return false;
      known |= 1u << i;
      value |= bit << i;
    }
    return true;
  }

  // (f, care) as the smallest formula over three inputs: the free ones,
  // then others (each constant on the care set) up to three, with an input
  // that is one on the whole care set as the constant one. -1 if the care
  // set does not make a function of them.
  int SmallFormula(TruthTable f, TruthTable care, unsigned free) {
    int slots[3];
    int used = 0;
    for (int k = 0; k < 6 && used < 3; ++k) {
      if (free & (1u << k)) slots[used++] = k;
    }
    for (int k = 0; k < 6 && used < 3; ++k) {
      if (!(free & (1u << k))) slots[used++] = k;
    }
    int one = -1;
    for (int k = 0; k < 6 && one < 0; ++k) {
      if ((care & ~circuit_.nodes[k].tt) == 0) one = k;
    }
    unsigned value = 0, known = 0;
    if (!OverSlots(f, care, slots, 3, value, known)) return -1;
    const FormulaTable& table = Formulas(one >= 0);
    int best = -1;
    for (int g = 0; g < 256; ++g) {
      if (((static_cast<unsigned>(g) ^ value) & known) != 0) continue;
      if (best < 0 || table.f[g].cost < table.f[best].cost) best = g;
    }
    if (best < 0 || table.f[best].cost >= (1 << 20)) return -1;
    return Instantiate(table, best, slots, one);
  }

  // (f, care) over four inputs: the free ones, then others (constant on the
  // care set) up to four; a node that is one on the whole care set serves
  // as the constant one. Among the functions that agree with f on the care
  // set, those of the smallest formula cost and one more are each built
  // (sharing every node that already agrees with a sub-formula on the care
  // set) and the one that adds the fewest gates is kept. -1 if the care set
  // does not make a function of the four.
  // `extra`, when not -1, is a node taken as the input after the free ones.
  int SmallFormula4(TruthTable f, TruthTable care, unsigned free, int extra = -1,
                    int trials = kFormulaTrials) {
    int slots[4];
    int used = 0;
    for (int k = 0; k < 6 && used < 4; ++k) {
      if (free & (1u << k)) slots[used++] = k;
    }
    if (extra >= 0 && used < 4) slots[used++] = extra;
    for (int k = 0; k < 6 && used < 4; ++k) {
      if (!(free & (1u << k))) slots[used++] = k;
    }
    int one = -1;
    for (std::size_t n = 0; n < circuit_.nodes.size() && one < 0; ++n) {
      if ((care & ~circuit_.nodes[n].tt) == 0) one = static_cast<int>(n);
    }
    unsigned value = 0, known = 0;
    if (!OverSlots(f, care, slots, 4, value, known)) return -1;
    const FormulaTable4& table = Formulas4(one >= 0);
    // The functions that agree with f where known, cheapest first.
    const unsigned open = ~known & 0xFFFF;
    int least = FormulaTable4::kUnreached;
    std::vector<std::uint16_t> fits;
    for (unsigned sub = open;; sub = (sub - 1) & open) {
      const auto g = static_cast<std::uint16_t>(value | sub);
      const int cost = table.cost[g];
      if (cost <= least + 1) {
        fits.push_back(g);
        least = std::min(least, cost);
      }
      if (sub == 0) break;
    }
    if (least == FormulaTable4::kUnreached) return -1;
    fits.erase(std::remove_if(fits.begin(), fits.end(), [&](std::uint16_t g) { return table.cost[g] > least + 1; }),
               fits.end());
    std::stable_sort(fits.begin(), fits.end(),
                     [&](std::uint16_t x, std::uint16_t y) { return table.cost[x] < table.cost[y]; });
    Builder best = *this;
    int best_node = -1;
    int tried = 0;
    for (std::uint16_t g : fits) {
      if (++tried > trials) break;
      Builder trial = *this;
      const int node = trial.Instantiate4(table, g, slots, one, care);
      if (best_node < 0 || trial.circuit_.nodes.size() < best.circuit_.nodes.size()) {
        best = trial;
        best_node = node;
      }
    }
    circuit_ = best.circuit_;
    return best_node;
  }

  static constexpr int kFormulaTrials = 48;
  static constexpr int kExtraTrials = 8;

  int Instantiate4(const FormulaTable4& table, std::uint16_t g, const int slots[4], int one,
                   TruthTable care) {
    // g over the slot inputs, on the whole input space.
    TruthTable tt = 0;
    for (unsigned i = 0; i < 16; ++i) {
      if (!((g >> i) & 1)) continue;
      TruthTable minterm = kAll;
      for (int k = 0; k < 4; ++k) {
        const TruthTable x = circuit_.nodes[slots[k]].tt;
        minterm &= ((i >> (3 - k)) & 1) ? x : ~x;
      }
      tt |= minterm;
    }
    if (int n = Find(tt, care); n >= 0) return n;
    if (table.cost[g] == 0) return one;  // only the constant one is left
    const int a = Instantiate4(table, table.a[g], slots, one, care);
    const int b = Instantiate4(table, table.b[g], slots, one, care);
    return Add(table.op[g], a, b);
  }

  int Instantiate(const FormulaTable& table, int g, const int slots[3], int one) {
    if (table.f[g].cost == 0) {
      if (g == 0xF0) return slots[0];
      if (g == 0xCC) return slots[1];
      if (g == 0xAA) return slots[2];
      return one;
    }
    const int a = Instantiate(table, table.f[g].a, slots, one);
    const int b = Instantiate(table, table.f[g].b, slots, one);
    return Add(table.f[g].op, a, b);
  }

  // Meets (f, care) with input s as the selector; the half where s' (s when
  // on_one, ~s otherwise) is zero is met first.
  int Decompose(TruthTable f, TruthTable care, unsigned free, unsigned s, bool on_one) {
    const TruthTable select = on_one ? circuit_.nodes[s].tt : ~circuit_.nodes[s].tt;
    const unsigned rest = free & ~(1u << s);
    const int g = Make(f, care & ~select, rest);
    const TruthTable gt = circuit_.nodes[g].tt;
    const TruthTable patch = care & select;
    if (Matches(gt, f, patch)) return g;
    // The ways to patch g, each with the target of u over the whole care
    // set and the target of h on the patched half.
    struct Form {
      Op op;
      TruthTable u, u_care, h_care;
    };
    Form forms[3];
    int count = 0;
    if ((gt & ~f & patch) == 0) forms[count++] = {Op::kOr, f, care & ~gt, patch & ~gt};
    if ((~gt & f & patch) == 0) forms[count++] = {Op::kAndNot, ~f, care & gt, patch & gt};
    forms[count++] = {Op::kXor, f ^ gt, care, patch};
    for (int i = count - 1; i > 0; --i) std::swap(forms[i], forms[random_->Below(static_cast<unsigned>(i + 1))]);
    for (int i = 0; i < count; ++i) {
      if (int u = Cheap(forms[i].u, forms[i].u_care); u >= 0) return Add(forms[i].op, g, u);
    }
    const Form& form = forms[0];
    const int h = Make(form.u, form.h_care, rest);
    const int u = on_one ? Add(Op::kAnd, h, static_cast<int>(s)) : Add(Op::kAndNot, h, static_cast<int>(s));
    return Add(form.op, g, u);
  }

  // An existing node, or one or two new gates, for (f, care); -1 if none.
  int Cheap(TruthTable f, TruthTable care) {
    if (int n = Find(f, care); n >= 0) return n;
    int a = 0, b = 0;
    Op op;
    if (OneGate(f, care, a, b, op)) return Add(op, a, b);
    if (new_gates_ >= 2) {
      if (int n = TwoGate(f, care); n >= 0) return n;
    }
    if (new_gates_ >= 3) return ThreeGate(f, care);
    return -1;
  }

  int Add(Op op, int a, int b) {
    const TruthTable tt = Apply(op, circuit_.nodes[a].tt, circuit_.nodes[b].tt);
    for (std::size_t n = 0; n < circuit_.nodes.size(); ++n) {
      if (circuit_.nodes[n].tt == tt) return static_cast<int>(n);
    }
    circuit_.nodes.push_back({tt, op, a, b});
    return static_cast<int>(circuit_.nodes.size()) - 1;
  }

  int Find(TruthTable f, TruthTable care) const {
    for (std::size_t n = 0; n < circuit_.nodes.size(); ++n) {
      if (Matches(circuit_.nodes[n].tt, f, care)) return static_cast<int>(n);
    }
    return -1;
  }

  // One gate over two existing nodes for (f, care): its operands in a, b.
  bool OneGate(TruthTable f, TruthTable care, int& a_out, int& b_out, Op& op) {
    const auto& nodes = circuit_.nodes;
    const int size = static_cast<int>(nodes.size());
    // Start the pair scan at a random place so that runs differ.
    const int offset = static_cast<int>(random_->Below(static_cast<unsigned>(size)));
    for (int i = 0; i < size; ++i) {
      const int a = (i + offset) % size;
      const TruthTable x = nodes[a].tt;
      for (int b = 0; b < size; ++b) {
        if (b == a) continue;
        const TruthTable y = nodes[b].tt;
        if (b > a) {
          if (Matches(x & y, f, care)) { a_out = a; b_out = b; op = Op::kAnd; return true; }
          if (Matches(x | y, f, care)) { a_out = a; b_out = b; op = Op::kOr; return true; }
          if (Matches(x ^ y, f, care)) { a_out = a; b_out = b; op = Op::kXor; return true; }
        }
        if (Matches(x & ~y, f, care)) { a_out = a; b_out = b; op = Op::kAndNot; return true; }
      }
    }
    return false;
  }

  // Two new gates: f = a op v with v one gate over existing nodes.
  int TwoGate(TruthTable f, TruthTable care) {
    const int size = static_cast<int>(circuit_.nodes.size());
    const int offset = static_cast<int>(random_->Below(static_cast<unsigned>(size)));
    for (int i = 0; i < size; ++i) {
      const int a = (i + offset) % size;
      const TruthTable x = circuit_.nodes[a].tt;
      // (outer op, v's table, v's care, v is the first operand)
      struct Need {
        Op op;
        TruthTable v, v_care;
        bool v_first;
        bool possible;
      };
      const Need needs[5] = {
          {Op::kXor, f ^ x, care, false, true},
          {Op::kAnd, f, care & x, false, (f & ~x & care) == 0},
          {Op::kOr, f, care & ~x, false, (~f & x & care) == 0},
          {Op::kAndNot, ~f, care & x, false, (f & ~x & care) == 0},
          {Op::kAndNot, f, care & ~x, true, (f & x & care) == 0},
      };
      for (const Need& need : needs) {
        if (!need.possible) continue;
        int p = 0, q = 0;
        Op inner;
        if (!OneGate(need.v, need.v_care, p, q, inner)) continue;
        const int v = Add(inner, p, q);
        return need.v_first ? Add(need.op, v, a) : Add(need.op, a, v);
      }
    }
    return -1;
  }

  // Three new gates: f = v ^ w with v and w each one gate over existing
  // nodes (v ^ w on the care set is looked up among the sorted w).
  int ThreeGate(TruthTable f, TruthTable care) {
    struct Gate {
      TruthTable tt;
      Op op;
      int a, b;
    };
    std::vector<Gate> gates;
    const int size = static_cast<int>(circuit_.nodes.size());
    for (int a = 0; a < size; ++a) {
      const TruthTable x = circuit_.nodes[a].tt;
      for (int b = 0; b < size; ++b) {
        if (b == a) continue;
        const TruthTable y = circuit_.nodes[b].tt;
        if (b > a) {
          gates.push_back({(x & y) & care, Op::kAnd, a, b});
          gates.push_back({(x | y) & care, Op::kOr, a, b});
          gates.push_back({(x ^ y) & care, Op::kXor, a, b});
        }
        gates.push_back({(x & ~y) & care, Op::kAndNot, a, b});
      }
    }
    std::sort(gates.begin(), gates.end(), [](const Gate& p, const Gate& q) { return p.tt < q.tt; });
    const std::size_t offset = random_->Below(static_cast<unsigned>(gates.size()));
    for (std::size_t i = 0; i < gates.size(); ++i) {
      const Gate& v = gates[(i + offset) % gates.size()];
      const TruthTable need = (f ^ v.tt) & care;
      auto w = std::lower_bound(gates.begin(), gates.end(), need,
                                [](const Gate& p, TruthTable t) { return p.tt < t; });
      if (w == gates.end() || w->tt != need) continue;
      const Gate found = *w;
      const int first = Add(v.op, v.a, v.b);
      const int second = Add(found.op, found.a, found.b);
      return Add(Op::kXor, first, second);
    }
    return -1;
  }

  Random* random_;
  int lookahead_;
  int new_gates_;
  int formulas_;
  Circuit circuit_;
};

// Drops the nodes no output needs, keeping the order of the rest.
Circuit DropDead(const Circuit& c) {
  const auto& nodes = c.nodes;
  std::vector<bool> live(nodes.size(), false);
  for (int o : c.outputs) live[o] = true;
  for (int n = static_cast<int>(nodes.size()) - 1; n >= 6; --n) {
    if (!live[n]) continue;
    live[nodes[n].a] = true;
    live[nodes[n].b] = true;
  }
  std::vector<int> index(nodes.size(), -1);
  Circuit out;
  out.flip = c.flip;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    if (n >= 6 && !live[n]) continue;
    Node node = nodes[n];
    if (n >= 6) {
      node.a = index[node.a];
      node.b = index[node.b];
    }
    index[n] = static_cast<int>(out.nodes.size());
    out.nodes.push_back(node);
  }
  for (int m = 0; m < 4; ++m) out.outputs[m] = index[c.outputs[m]];
  return out;
}

// Peephole: tries to rewrite each gate as one gate over other earlier nodes,
// and keeps a rewrite when it leaves some gate dead. Repeats until nothing
// changes.
Circuit Peephole(Circuit c) {
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t n = 6; n < c.nodes.size() && !changed; ++n) {
      const TruthTable f = c.nodes[n].tt;
      for (std::size_t a = 0; a < n && !changed; ++a) {
        for (std::size_t b = 0; b < n && !changed; ++b) {
          if (a == b) continue;
          const Node old = c.nodes[n];
          const TruthTable x = c.nodes[a].tt, y = c.nodes[b].tt;
          Op op;
          if (a < b && (x & y) == f) op = Op::kAnd;
          else if (a < b && (x | y) == f) op = Op::kOr;
          else if (a < b && (x ^ y) == f) op = Op::kXor;
          else if ((x & ~y) == f) op = Op::kAndNot;
          else continue;
          if (static_cast<int>(a) == old.a && static_cast<int>(b) == old.b) continue;
          c.nodes[n] = {f, op, static_cast<int>(a), static_cast<int>(b)};
          const Circuit smaller = DropDead(c);
          if (smaller.Gates() < c.Gates()) {
            c = smaller;
            changed = true;
          } else {
            c.nodes[n] = old;
          }
        }
      }
    }
  }
  return c;
}

// The stack traffic of a gate order on a machine with `registers` vector
// registers: each gate needs its result in a register and its operands in
// registers, except that one operand may be read from the stack in place.
// When no register is free, the value used furthest ahead goes to the stack
// (one store, the first time). An input is made where it is first used; an
// output is XORed into y at once. Returns stores plus stack reads.
int SpillCost(const Circuit& c, const std::vector<int>& order, int registers) {
  const int size = static_cast<int>(c.nodes.size());
  // The steps at which each value is used, in order.
  std::vector<std::vector<int>> use_steps(size);
  for (int step = 0; step < static_cast<int>(order.size()); ++step) {
    const Node& node = c.nodes[order[step]];
    use_steps[node.a].push_back(step);
    use_steps[node.b].push_back(step);
  }
  std::vector<std::size_t> next_use(size, 0);
  std::vector<bool> in_register(size, false), on_stack(size, false);
  std::vector<int> held;  // the values in registers
  int cost = 0;
  auto next = [&](int v) {
    return next_use[v] < use_steps[v].size() ? use_steps[v][next_use[v]] : 1 << 30;
  };
  auto drop_dead = [&] {
    held.erase(std::remove_if(held.begin(), held.end(),
                              [&](int v) {
                                if (next(v) != (1 << 30)) return false;
                                in_register[v] = false;
                                return true;
                              }),
               held.end());
  };
  auto make_room = [&](int keep_a, int keep_b) {
    if (static_cast<int>(held.size()) < registers) return;
    int victim = -1;
    for (int v : held) {
      if (v == keep_a || v == keep_b) continue;
      if (victim < 0 || next(v) > next(victim)) victim = v;
    }
    if (!on_stack[victim]) {
      ++cost;
      on_stack[victim] = true;
    }
    in_register[victim] = false;
    held.erase(std::find(held.begin(), held.end(), victim));
  };
  for (int step = 0; step < static_cast<int>(order.size()); ++step) {
    const int n = order[step];
    const Node& node = c.nodes[n];
    int ops[2] = {node.a, node.b};
    // Inputs not yet made are made into a register.
    for (int p : ops) {
      if (p < 6 && !in_register[p] && !on_stack[p]) {
        make_room(ops[0], ops[1]);
        in_register[p] = true;
        held.push_back(p);
      }
    }
    // At most one operand from the stack; the other is reloaded.
    if (!in_register[ops[0]] && !in_register[ops[1]]) {
      make_room(ops[0], ops[1]);
      in_register[ops[0]] = true;
      held.push_back(ops[0]);
      ++cost;
    }
    for (int p : ops) {
      if (!in_register[p]) ++cost;  // read in place
    }
    for (int p : ops) ++next_use[p];
    drop_dead();
    if (next(n) == (1 << 30)) continue;  // only an output: XORed away at once
    make_room(-1, -1);
    in_register[n] = true;
    held.push_back(n);
  }
  return cost;
}

// Orders the gates to keep few values live. An input is made where it is
// first used and held until its last use; an output is XORed into y as
// soon as it is made, so a value that is only an output is never held. Each
// step takes, among the gates whose operands are ready, one that brings in
// the fewest values net (new inputs and its result, less the operands it
// uses for the last time); ties go to the gate that uses the most recent
// value, then at random (and in `tries` - 1 of the orders, a random gate
// is taken now and then). The order with the least stack traffic on eight
// registers (then the fewest values live at once) is kept in c.order, its
// peak in c.live and its traffic in c.spills.
void Schedule(Circuit& c, Random& random, int tries) {
  const int size = static_cast<int>(c.nodes.size());
  std::vector<int> uses(size, 0);
  for (int n = 6; n < size; ++n) {
    ++uses[c.nodes[n].a];
    ++uses[c.nodes[n].b];
  }
  c.live = 1 << 30;
  c.spills = 1 << 30;
  for (int attempt = 0; attempt < tries; ++attempt) {
    std::vector<int> left = uses;
    std::vector<bool> done(size, false);
    std::vector<int> when(size, -1);  // step at which a value was made
    for (int k = 0; k < 6; ++k) done[k] = true;
    std::vector<int> order;
    int live = 0, most = 0;
    const unsigned wander = attempt == 0 ? 0 : random.Below(8);
    for (int step = 0; step < size - 6; ++step) {
      int best = -1, best_delta = 0, best_recent = 0;
      unsigned best_noise = 0;
      const bool any = wander > 0 && random.Below(32) < wander;
      for (int n = 6; n < size; ++n) {
        const Node& node = c.nodes[n];
        if (done[n] || !done[node.a] || !done[node.b]) continue;
        int delta = left[n] > 0 ? 1 : 0;
        for (int p : {node.a, node.b}) {
          if (p < 6 && when[p] < 0) ++delta;
        }
        if (left[node.a] == 1) --delta;
        if (left[node.b] == 1) --delta;
        if (any) delta = 0;
        const int recent = any ? 0 : std::max(when[node.a], when[node.b]);
        const unsigned noise = attempt == 0 ? 0 : random.Below(1u << 16);
        if (best < 0 || delta < best_delta || (delta == best_delta && recent > best_recent) ||
            (delta == best_delta && recent == best_recent && noise > best_noise)) {
          best = n;
          best_delta = delta;
          best_recent = recent;
          best_noise = noise;
        }
      }
      const Node& node = c.nodes[best];
      for (int p : {node.a, node.b}) {
        if (p < 6 && when[p] < 0) {
          when[p] = step;
          ++live;
        }
      }
      ++live;  // the new value, while its operands are still held
      most = std::max(most, live);
      if (--left[node.a] == 0) --live;
      if (--left[node.b] == 0) --live;
      if (left[best] == 0) --live;  // only an output: XORed away at once
      done[best] = true;
      when[best] = step;
      order.push_back(best);
    }
    const int spills = SpillCost(c, order, 8);
    if (spills < c.spills || (spills == c.spills && most < c.live)) {
      c.spills = spills;
      c.live = most;
      c.order = order;
    }
  }
}

// Evaluates the circuit from its inputs and compares every output with the
// table, in the emitted order.
bool Verify(const Circuit& c, int box) {
  std::vector<TruthTable> value(c.nodes.size(), 0);
  std::vector<bool> ready(c.nodes.size(), false);
  for (int k = 0; k < 6; ++k) {
    value[k] = InputTable(k);
    ready[k] = true;
  }
  if (c.order.size() != c.nodes.size() - 6) return false;
  for (int n : c.order) {
    const Node& node = c.nodes[n];
    if (node.op == Op::kInput || !ready[node.a] || !ready[node.b] || ready[n]) return false;
    value[n] = Apply(node.op, value[node.a], value[node.b]);
    ready[n] = true;
  }
  // Input j of the circuit is input j ^ flip of the box.
  for (int m = 0; m < 4; ++m) {
    if (value[c.outputs[m]] != OutputTable(box, m, c.flip)) return false;
  }
  return true;
}

struct Choice {
  std::uint64_t seed;
  int lookahead;
  int new_gates;  // how many new gates a target may be met with (1..3) before it is decomposed
  int passes;
  int formulas;  // 3 or 4: the smallest formulas for sub-targets of up to so many inputs; 5: see --search; 0: none
};

// Output m built again over the gates the other three need; the result may
// be larger than c.
Circuit Rebuild(const Circuit& c, int box, int m, Random& random, const Choice& choice) {
  Circuit others = c;
  others.outputs[m] = others.outputs[(m + 1) % 4];
  Builder builder(random, choice.lookahead, choice.new_gates, choice.formulas, DropDead(others));
  builder.circuit().outputs[m] = builder.Make(OutputTable(box, m, c.flip), kAll, 0x3F);
  return Peephole(DropDead(builder.circuit()));
}

// One build of box `box` from a choice: everything random comes from its seed.
Circuit Build(int box, const Choice& choice) {
  Random random = Seeded(choice.seed);
  const std::vector<int> zeros = ZeroInputs(box);
  Builder builder(random, choice.lookahead, choice.new_gates, choice.formulas);
  const int flip = zeros[random.Below(static_cast<unsigned>(zeros.size()))];
  int order[4] = {0, 1, 2, 3};
  for (int i = 3; i > 0; --i) std::swap(order[i], order[random.Below(static_cast<unsigned>(i + 1))]);
  for (int m : order) {
    builder.circuit().outputs[m] = builder.Make(OutputTable(box, m, flip), kAll, 0x3F);
  }
  builder.circuit().flip = flip;
  Circuit c = Peephole(DropDead(builder.circuit()));
  // Then `passes` rounds of building each output again on the others' gates,
  // keeping a result no larger (so that the search can walk across equal
  // sizes).
  for (int pass = 0; pass < choice.passes; ++pass) {
    for (int m = 0; m < 4; ++m) {
      Circuit other = Rebuild(c, box, m, random, choice);
      if (other.Gates() <= c.Gates()) c = other;
    }
  }
  Schedule(c, random, 4096);
  return c;
}

// The choices per box; the default run rebuilds them. Each is the best of
//   sboxgen --search BOX 1 1500 2 2 0 0 10
// except S1, from  sboxgen --search 1 1 500 3 2 0 0 10,
// S5, from         sboxgen --search 5 1 300 3 2 0 4 8,
// and S6 and S7, from sboxgen --search BOX 301 700 3 2 0 4 8 (as small as
//                  before, fewer stack accesses on 8 registers)
// (for S2, S3 and S8 neither beat the first; for S1 the four-input
// formulas, the three-gate XOR and the rebuilding passes gave 54 at best).
const Choice kBoxChoices[8] = {
    {254, 3, 2, 0, 0}, {972, 2, 2, 0, 0}, {607, 2, 2, 0, 0}, {971, 2, 2, 0, 0},
    {18, 3, 2, 0, 4}, {583, 3, 2, 0, 4}, {369, 3, 2, 0, 4},  {511, 2, 2, 0, 0},
};

std::string Name(char prefix, int n) {
  char name[16];
  std::snprintf(name, sizeof name, "%c%d", prefix, n);
  return name;
}

void Emit(const Circuit& c, int box) {
  std::printf("// S%d: %d gates; at most %d values live, %d stack accesses on 8 registers.\n",
              box + 1, c.Gates(), c.live, c.spills);
  std::printf("template <class Ops, class W, class In>\n");
  std::printf(
      "inline void DesSbox%d(const In& in, W& y1, W& y2, W& y3, W& y4) {\n",
      box + 1);
  std::vector<std::string> names(c.nodes.size());
  for (int k = 0; k < 6; ++k) names[k] = Name('x', k + 1);
  std::vector<bool> made(6, false);
  int next = 1;
  for (int n : c.order) {
    const Node& node = c.nodes[n];
    for (int p : {node.a, node.b}) {
      if (p < 6 && !made[p]) {
        std::printf("  const W %s = in(%d);\n", names[p].c_str(), p);
        made[p] = true;
      }
    }
    const char* op = "";
    switch (node.op) {
      case Op::kAnd: op = "And"; break;
      case Op::kOr: op = "Or"; break;
      case Op::kXor: op = "Xor"; break;
      case Op::kAndNot: op = "AndNot"; break;
      case Op::kInput: break;
    }
    names[n] = Name('t', next++);
    std::printf("  const W %s = Ops::%s(%s, %s);\n", names[n].c_str(), op, names[node.a].c_str(),
                names[node.b].c_str());
    for (int m = 0; m < 4; ++m) {
      if (c.outputs[m] == n) std::printf("  y%d = Ops::Xor(y%d, %s);\n", m + 1, m + 1, names[n].c_str());
    }
  }
  std::printf("}\n\n");
}

int Search(int box, std::uint64_t first, std::uint64_t count, int lookahead, int new_gates,
           int passes, int formulas, int threads) {
  std::mutex mutex;
  Choice best{first, lookahead, new_gates, passes, formulas};
  int best_gates = 1 << 30, best_live = 1 << 30;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::uint64_t seed = first + static_cast<std::uint64_t>(t); seed < first + count;
           seed += static_cast<std::uint64_t>(threads)) {
        const Choice choice{seed, lookahead, new_gates, passes, formulas};
        const Circuit c = Build(box, choice);
        std::lock_guard<std::mutex> lock(mutex);
        if (c.Gates() < best_gates || (c.Gates() == best_gates && c.live < best_live) ||
            (c.Gates() == best_gates && c.live == best_live && seed < best.seed)) {
          best = choice;
          best_gates = c.Gates();
          best_live = c.live;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  std::printf("%d %llu %d %d %d %d %d %d\n", box + 1, static_cast<unsigned long long>(best.seed),
              best.lookahead, best.new_gates, best.passes, best.formulas, best_gates,
              best_live);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 9 || argc == 10) && std::string(argv[1]) == "--search") {
    const int box = std::atoi(argv[2]) - 1;
    const std::uint64_t first = std::strtoull(argv[3], nullptr, 10);
    const std::uint64_t count = std::strtoull(argv[4], nullptr, 10);
    const int lookahead = std::atoi(argv[5]);
    const int new_gates = std::atoi(argv[6]);
    const int passes = std::atoi(argv[7]);
    const int formulas = std::atoi(argv[8]);
    const int threads = argc == 10 ? std::atoi(argv[9]) : 8;
    if (box < 0 || box > 7 || lookahead < 0 || lookahead > 6 || new_gates < 1 || new_gates > 3 || passes < 0 ||
        (formulas != 0 && (formulas < 3 || formulas > 5)) || threads < 1 ||
        threads > 64) {
      return 2;
    }
    return Search(box, first, count, lookahead, new_gates, passes, formulas, threads);
  }
  if (argc != 1) {
    std::fprintf(stderr,
                 "usage: sboxgen > des_sbox_circuits.h\n"
                 "       sboxgen --search BOX FIRST-SEED COUNT LOOKAHEAD NEW_GATES PASSES FORMULAS [THREADS]\n");
    return 2;
  }
  Circuit circuits[8];
  int total = 0;
  for (int box = 0; box < 8; ++box) {
    circuits[box] = Build(box, kBoxChoices[box]);
    if (!Verify(circuits[box], box)) {
      std::fprintf(stderr, "sboxgen: circuit for S%d does not match its table\n", box + 1);
      return 1;
    }
    total += circuits[box].Gates();
    std::fprintf(stderr, "S%d: %d gates, %d live, %d stack accesses on 8 registers\n", box + 1,
                 circuits[box].Gates(), circuits[box].live, circuits[box].spills);
  }
  std::fprintf(stderr, "total: %d gates, %.3f per box\n", total, total / 8.0);

  std::printf(
      "// Boolean circuits of the DES S-boxes S1..S8, generated by tools/sboxgen from\n"
      "// the FIPS 46-3 tables. Do not edit: rebuild the sboxgen target and run\n"
      "//   sboxgen > src/des/des_sbox_circuits.h\n"
      "// (the test sbox_circuits_up_to_date checks that this file is its output).\n"
      "//\n"
      "// DesSboxN<Ops>(in, y1..y4) XORs the box's four outputs, most significant\n"
      "// first, into y1..y4. in(k), k = 0..5, gives input b(k + 1) complemented\n"
      "// where kDesSboxInputFlip[N - 1] has bit 5 - k set; it is called once per\n"
      "// input, where the circuit first needs it. Ops supplies the gates as static\n"
      "// functions on W: And, Or, Xor, AndNot(a, b) = a & ~b. There is no NOT: the\n"
      "// engines fold the complements into the round keys. The gates are in an\n"
      "// order that keeps few values live (the count is per box below).\n"
      "// Gates per box: ");
  for (int box = 0; box < 8; ++box) std::printf("%sS%d %d", box ? ", " : "", box + 1, circuits[box].Gates());
  std::printf("; %d in all.\n", total);
  std::printf(
      "#ifndef QUORVEL_DES_DES_SBOX_CIRCUITS_H\n"
      "#define QUORVEL_DES_DES_SBOX_CIRCUITS_H\n\n"
      "namespace quorvel::bitslice {\n\n");
  std::printf("inline constexpr int kDesSboxGates[8] = {");
  for (int box = 0; box < 8; ++box) std::printf("%s%d", box ? ", " : "", circuits[box].Gates());
  std::printf("};\n\n");
  std::printf("inline constexpr int kDesSboxInputFlip[8] = {");
  for (int box = 0; box < 8; ++box) std::printf("%s%d", box ? ", " : "", circuits[box].flip);
  std::printf("};\n\n");
  for (int box = 0; box < 8; ++box) Emit(circuits[box], box);
  std::printf(
      "// Box B (1..8) of the above.\n"
      "template <int B, class Ops, class W, class In>\n"
      "inline void DesSbox(const In& in, W& y1, W& y2, W& y3, W& y4) {\n");
  for (int box = 0; box < 8; ++box) {
    std::printf("  %sif constexpr (B == %d) {\n    DesSbox%d<Ops>(in, y1, y2, y3, y4);\n  }",
                box ? " else " : "", box + 1, box + 1);
  }
  std::printf("\n}\n\n}  // namespace quorvel::bitslice\n\n#endif  // QUORVEL_DES_DES_SBOX_CIRCUITS_H\n");
  return 0;
}
