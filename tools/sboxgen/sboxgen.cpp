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
// and kept when no larger (`passes` times). After each build, a peephole
// pass rewrites each gate as one gate over earlier nodes wherever that leaves
// another gate dead, and drops dead gates.
//
// The circuits so built are then improved by exact resynthesis (see
// Encoding): windows of a few gates are replaced by fewer gates that a SAT
// solver finds, the gates that depend on the window encoded too, so that the
// window's outputs may change wherever no box output sees it; a peephole pass
// with those don't-cares (PeepholeObservable) goes with it, and so does a
// resubstitution with them (RewriteGate), which builds a gate again from one
// to three new gates over any nodes of the circuit. What the search
// finds is recorded in kRecorded, gate by gate, and the default run only
// parses, checks and writes it, so that it needs no solver and stays fast.
//
// Each box is written in two orders of the same gates: the wide set, by a
// list scheduler that keeps the number of live values small, for engines
// with sixteen vector registers; and the narrow set for eight registers, as
// the 32-bit x86 engines have, by a local search (ScheduleNarrow) over the
// orders of the circuit's gates, from the recorded order and a list order,
// on a model of where each value lives (Allocate): there an input dropped
// from the registers is made again from the round's words where it is next
// needed instead of going to the stack. Both XOR each output into y as soon
// as it is final. Every circuit is checked against its table before it is
// written.
//
// Usage:
//   sboxgen > src/des/des_sbox_circuits.h
//       writes the header from kRecorded (a box without a record is built
//       from its choice in kBoxChoices); gate counts and live values go to
//       standard error;
//   sboxgen --search BOX FIRST COUNT LOOKAHEAD NEW_GATES PASSES FORMULAS [THREADS]
//       (NEW_GATES 1..3: the most new gates a target is met with before it is
//       decomposed; FORMULAS 0, 3 or 4: no formulas, or those of up to three
//       or four inputs; 5: four inputs, and once three selectors or fewer
//       are left, also each gate of the circuit as the fourth)
//       builds box BOX (1..8) from seeds FIRST .. FIRST + COUNT - 1 with the
//       given parameters on THREADS threads (default 8) and prints the best
//       as "box seed lookahead new_gates passes formulas gates live": how kBoxChoices
//       was found (with SBOXGEN_OBSERVABLE set, each build ends with the
//       peephole with don't-cares);
//   sboxgen --resynth BOX SEED MINUTES [THREADS [MAX_WINDOW]]
//       resynthesises windows of the box's current circuit at random for
//       MINUTES on THREADS threads (default 6) with windows of 3 (or
//       SBOXGEN_MIN) to MAX_WINDOW (default 7) gates, calling the solver
//       `cadical` (Debian package cadical), and prints the best circuit as a
//       line of kRecorded, in an order for eight registers (SBOXGEN_EXTRA:
//       how many further nodes a window may use, default 2; SBOXGEN_SECONDS:
//       the limit of one solver call, default 20; SBOXGEN_TRACE: each call
//       to standard error; SBOXGEN_CONE and SBOXGEN_FANOUT_FREE: the
//       percentages of windows grown as cones and as fanout-free cones,
//       default 0 (the rest grow at random), see ChooseWindow; SBOXGEN_FANOUT_FREE_EXTRA: the
//       further nodes a fanout-free window may use, default 12;
//       SBOXGEN_INPUTS: the most inputs of a window's cut, default 10;
//       SBOXGEN_SYMMETRY=0: without the order of independent gates and the
//       exclusion of equal gates, see Encoding; SBOXGEN_TOP: the percentage
//       of windows grown as cones from two box outputs' gates, default 0;
//       SBOXGEN_DOWNSTREAM=0: the window's outputs keep their functions
//       exactly (the gates that depend on them are not encoded);
//       SBOXGEN_SOLVER: the solver's command, default "cadical -q";
//       SBOXGEN_START="SEED LOOKAHEAD NEW_GATES PASSES FORMULAS": start
//       from that build, as --search gives it, instead of the record);
//   sboxgen --rebuild BOX SEED MINUTES
//       builds each output of the box's current circuit again over the
//       others' gates (see RebuildOutputs) for MINUTES, and prints the
//       smallest circuit as a line of kRecorded;
//   sboxgen --resub BOX
//       the box's current circuit after the peephole with don't-cares and
//       the resubstitution (see RewriteGate; SBOXGEN_RESUB: 1 lets the new
//       gates read the cone they replace, 2 adds chains of three gates, 3
//       both), as a line of kRecorded;
//   sboxgen --walk BOX SEED MINUTES
//       the same, then a walk of random rewrites (see Walk) for MINUTES, the
//       smallest circuit as a line of kRecorded;
//   sboxgen --observable BOX
//       the box's current circuit after the peephole with don't-cares, as a
//       line of kRecorded;
//   sboxgen --reorder BOX SEED MOVES
//       the box's current circuit with its order improved by MOVES moves of
//       the local search for eight registers, as a line of kRecorded.
// The CMake target sboxgen-search (not built by default) runs --resynth and
// --walk on every box.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
void Schedule(Circuit& c, Random& random, int tries, int registers = 8) {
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
    const int spills = SpillCost(c, order, registers);
    if (spills < c.spills || (spills == c.spills && most < c.live)) {
      c.spills = spills;
      c.live = most;
      c.order = order;
    }
  }
}

// The most values live at once in a gate order (as Schedule counts them).
int LiveValues(const Circuit& c, const std::vector<int>& order) {
  const int size = static_cast<int>(c.nodes.size());
  std::vector<int> left(size, 0);
  for (int n : order) {
    ++left[c.nodes[n].a];
    ++left[c.nodes[n].b];
  }
  std::vector<bool> made(6, false);
  int live = 0, most = 0;
  for (int n : order) {
    const Node& node = c.nodes[n];
    for (int p : {node.a, node.b}) {
      if (p < 6 && !made[p]) {
        made[p] = true;
        ++live;
      }
    }
    ++live;
    most = std::max(most, live);
    if (--left[node.a] == 0) --live;
    if (--left[node.b] == 0) --live;
    if (left[n] == 0) --live;
  }
  return most;
}

// The local search of the orders of c's gates, from `order`: a gate moved
// to another place between its operands and its first reader is kept when
// `cost` of the new order is no worse, and now and then when it is a little
// worse, so that the search leaves a local minimum. Returns the best order
// seen in `moves` moves.
template <class Cost>
std::vector<int> SearchOrders(const Circuit& c, std::vector<int> order, Random& random, int moves, Cost cost) {
  const int steps = static_cast<int>(order.size());
  int current = cost(order), best = current;
  std::vector<int> best_order = order;
  std::vector<int> position(c.nodes.size(), -1);
  for (int move = 0; move < moves; ++move) {
    for (int s = 0; s < steps; ++s) position[static_cast<std::size_t>(order[s])] = s;
    const int from = static_cast<int>(random.Below(static_cast<unsigned>(steps)));
    const int n = order[from];
    int low = 0, high = steps - 1;
    for (int p : {c.nodes[n].a, c.nodes[n].b}) {
      if (p >= 6) low = std::max(low, position[p] + 1);
    }
    for (int s = from + 1; s < steps; ++s) {
      if (c.nodes[order[s]].a == n || c.nodes[order[s]].b == n) {
        high = s - 1;
        break;
      }
    }
    if (high <= low) continue;
    int to = low + static_cast<int>(random.Below(static_cast<unsigned>(high - low + 1)));
    if (to == from) continue;
    std::vector<int> trial = order;
    trial.erase(trial.begin() + from);
    trial.insert(trial.begin() + to, n);
    const int t = cost(trial);
    if (t <= current || random.Below(64) == 0) {
      order = trial;
      current = t;
      if (t < best) {
        best = t;
        best_order = order;
      }
    }
  }
  return best_order;
}

// Improves c.order by the local search of SearchOrders on the stack
// traffic on eight registers, then the values live.
void Reorder(Circuit& c, Random& random, int moves) {
  auto cost = [&](const std::vector<int>& o) { return SpillCost(c, o, 8) * 64 + LiveValues(c, o); };
  c.order = SearchOrders(c, c.order, random, moves, cost);
  c.spills = SpillCost(c, c.order, 8);
  c.live = LiveValues(c, c.order);
}

// Where each value of a gate order lives on a machine with `registers`
// vector registers, as the 32-bit x86 engines have, gate by gate. A gate
// needs its result in a register and its operands in registers, except
// that one operand may be read from the stack in place (for ANDNOT(a, b)
// only a, as the instruction has it). An input is made in a register where
// it is needed (a load and an XOR with the round key's broadcast); dropped,
// it is made again at its next use rather than kept on the stack. A gate's
// value dropped while it is still needed goes to the stack once (one store)
// and is read from there. An output is XORed into y as soon as it is made.
// When no register is free, the value to drop is the one whose next use is
// furthest ahead, a value already on the stack counting as twice as far (it
// costs no store).
struct Allocation {
  int stack = 0;   // stores and stack reads
  int remade = 0;  // inputs made again
  // Per step, the inputs made just before its gate.
  std::vector<std::vector<int>> makes;
  // An input made again costs two instructions (a broadcast and an XOR
  // with the word in memory), a stack access a store or a read.
  int Cost() const { return 4 * stack + 5 * remade; }
};

Allocation Allocate(const Circuit& c, const std::vector<int>& order, int registers) {
  const int size = static_cast<int>(c.nodes.size());
  const int steps = static_cast<int>(order.size());
  constexpr int kNever = 1 << 30;
  std::vector<std::vector<int>> use_steps(size);
  for (int step = 0; step < steps; ++step) {
    const Node& node = c.nodes[order[step]];
    use_steps[node.a].push_back(step);
    if (node.b != node.a) use_steps[node.b].push_back(step);
  }
  std::vector<std::size_t> next_use(size, 0);
  std::vector<bool> in_register(size, false), on_stack(size, false), made(6, false);
  std::vector<int> held;
  Allocation out;
  out.makes.assign(static_cast<std::size_t>(steps), {});
  auto next = [&](int v) {
    return next_use[v] < use_steps[v].size() ? use_steps[v][next_use[v]] : kNever;
  };
  auto make_room = [&](int step, int keep_a, int keep_b) {
    if (static_cast<int>(held.size()) < registers) return;
    int victim = -1;
    long victim_distance = -1;
    for (int v : held) {
      if (v == keep_a || v == keep_b) continue;
      const long distance = static_cast<long>(next(v) - step) * (on_stack[v] ? 2 : 1);
      if (distance > victim_distance) {
        victim = v;
        victim_distance = distance;
      }
    }
    if (victim >= 6 && !on_stack[victim]) {
      ++out.stack;
      on_stack[victim] = true;
    }
    in_register[victim] = false;
    held.erase(std::find(held.begin(), held.end(), victim));
  };
  auto take = [&](int v) {
    in_register[v] = true;
    held.push_back(v);
  };
  for (int step = 0; step < steps; ++step) {
    const int n = order[step];
    const Node& node = c.nodes[n];
    const int a = node.a, b = node.b;
    for (int p : {a, b}) {
      if (p < 6 && !in_register[p]) {
        make_room(step, a, b);
        take(p);
        out.makes[static_cast<std::size_t>(step)].push_back(p);
        if (made[p]) ++out.remade;
        made[p] = true;
      }
    }
    // Of two operands on the stack one is reloaded: b of an ANDNOT, or a.
    const bool a_out = !in_register[a], b_out = !in_register[b];
    if (b_out && (a_out || node.op == Op::kAndNot)) {
      make_room(step, a, b);
      take(b);
      ++out.stack;
    }
    for (int p : {a, b}) {
      if (!in_register[p]) ++out.stack;  // read in place
    }
    ++next_use[a];
    if (b != a) ++next_use[b];
    held.erase(std::remove_if(held.begin(), held.end(),
                              [&](int v) {
                                if (next(v) != kNever) return false;
                                in_register[v] = false;
                                return true;
                              }),
               held.end());
    make_room(step, -1, -1);
    if (next(n) != kNever) take(n);  // else only an output: XORed away at once
  }
  return out;
}

// An order of c's gates for `registers` registers, in c.order, with its
// allocation (c.spills its stack accesses): the better of c's own order and
// the best of `tries` list orders (Schedule), then improved by `moves` moves
// of the local search of SearchOrders, on the cost of Allocate.
Allocation ScheduleNarrow(Circuit& c, Random& random, int tries, int moves, int registers = 8) {
  std::vector<int> best_order = c.order;
  int best = Allocate(c, best_order, registers).Cost();
  Circuit listed = c;
  Schedule(listed, random, tries, registers);
  if (const int cost = Allocate(c, listed.order, registers).Cost(); cost < best) {
    best = cost;
    best_order = listed.order;
  }
  best_order = SearchOrders(c, best_order, random, moves,
                            [&](const std::vector<int>& o) { return Allocate(c, o, registers).Cost(); });
  c.order = best_order;
  c.live = LiveValues(c, c.order);
  const Allocation a = Allocate(c, c.order, registers);
  c.spills = a.stack;
  return a;
}

// c with its nodes renumbered in the order of c.order (so that the gates
// come in the order they are emitted).
Circuit InOrder(const Circuit& c) {
  std::vector<int> index(c.nodes.size(), -1);
  Circuit out;
  out.flip = c.flip;
  for (int k = 0; k < 6; ++k) {
    index[k] = k;
    out.nodes.push_back(c.nodes[k]);
  }
  for (int n : c.order) {
    Node node = c.nodes[n];
    node.a = index[node.a];
    node.b = index[node.b];
    index[n] = static_cast<int>(out.nodes.size());
    out.order.push_back(index[n]);
    out.nodes.push_back(node);
  }
  for (int m = 0; m < 4; ++m) out.outputs[m] = index[c.outputs[m]];
  out.live = c.live;
  out.spills = c.spills;
  return out;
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

// Exact resynthesis of windows. A window is a set of gates whose inputs
// (the nodes outside it that its gates read) do not depend on it; its
// outputs are its gates read from outside it or taken as box outputs. Given
// r, a SAT solver decides whether r gates over the window's inputs compute
// all of its outputs exactly on the 64 points, and if so gives them: when r
// is less than the window's size the circuit shrinks by the difference (or
// more, when gates only the window read die with it). The encoding is the
// usual one for exact synthesis: per new gate a choice of operand pair among
// the inputs and the earlier new gates and the gate's three table bits at
// (0, 1), (1, 0) and (1, 1) of its operands (its value at (0, 0) is zero,
// and the three bit patterns that give 0 or an operand are excluded: what is
// left are exactly AND, OR, XOR and ANDNOT either way round); per point and
// gate a value, tied to the operands' values by the chosen pair and table;
// per window output a choice of the gate that computes it. Each new gate
// must be read by a later one or be an output, and no two new gates may be
// the same operation over the same pair, which prunes the search.

// The gates `c` has in topological order from a node list whose gates may
// come in any order (inputs 0..5 first), dropping those no output needs.
Circuit FromDag(const std::vector<Node>& nodes, const int (&outputs)[4], int flip) {
  Circuit out;
  out.flip = flip;
  for (int k = 0; k < 6; ++k) out.nodes.push_back(nodes[k]);
  std::vector<int> index(nodes.size(), -1);
  for (int k = 0; k < 6; ++k) index[k] = k;
  // Depth first, without recursion: a stack of (node, operands visited).
  for (int o : outputs) {
    std::vector<std::pair<int, int>> stack{{o, 0}};
    while (!stack.empty()) {
      auto& [n, stage] = stack.back();
      if (index[n] >= 0) {
        stack.pop_back();
        continue;
      }
      if (stage < 2) {
        const int p = stage == 0 ? nodes[n].a : nodes[n].b;
        ++stage;
        if (index[p] < 0) stack.push_back({p, 0});
        continue;
      }
      Node node = nodes[n];
      node.a = index[node.a];
      node.b = index[node.b];
      node.tt = Apply(node.op, out.nodes[node.a].tt, out.nodes[node.b].tt);
      index[n] = static_cast<int>(out.nodes.size());
      out.nodes.push_back(node);
      stack.pop_back();
    }
  }
  for (int m = 0; m < 4; ++m) out.outputs[m] = index[outputs[m]];
  return out;
}

bool MeetsTables(const Circuit& c, int box) {
  for (int m = 0; m < 4; ++m) {
    if (c.nodes[c.outputs[m]].tt != OutputTable(box, m, c.flip)) return false;
  }
  return true;
}

// The points at which gate n of c is observable: where complementing its
// value alone changes some box output.
TruthTable Observable(const Circuit& c, int n) {
  std::vector<TruthTable> value(c.nodes.size());
  for (std::size_t k = 0; k < c.nodes.size(); ++k) {
    const Node& node = c.nodes[k];
    if (static_cast<int>(k) == n) {
      value[k] = ~node.tt;
    } else if (node.op == Op::kInput) {
      value[k] = node.tt;
    } else {
      value[k] = Apply(node.op, value[node.a], value[node.b]);
    }
  }
  TruthTable care = 0;
  for (int o : c.outputs) care |= value[o] ^ c.nodes[o].tt;
  return care;
}

// Peephole with don't-cares: each gate is rewritten as an earlier node or as
// one gate over two nodes that do not depend on it, agreeing with it where
// it is observable, when that leaves gates dead. Repeats until nothing
// changes. The result meets the same tables.
Circuit PeepholeObservable(Circuit c) {
  for (bool changed = true; changed;) {
    changed = false;
    for (int n = static_cast<int>(c.nodes.size()) - 1; n >= 6 && !changed; --n) {
      const TruthTable f = c.nodes[n].tt, care = Observable(c, n);
      std::vector<bool> tainted(c.nodes.size(), false);
      tainted[n] = true;
      for (std::size_t k = n + 1; k < c.nodes.size(); ++k) {
        tainted[k] = tainted[c.nodes[k].a] || tainted[c.nodes[k].b];
      }
      std::vector<int> usable;
      for (int k = 0; k < static_cast<int>(c.nodes.size()); ++k) {
        if (!tainted[k]) usable.push_back(k);
      }
      auto try_nodes = [&](std::vector<Node> nodes, int (&outs)[4]) {
        const Circuit next = FromDag(nodes, outs, c.flip);
        if (next.Gates() >= c.Gates()) return false;
        c = next;
        return true;
      };
      // An existing node: n's readers read it instead.
      for (int x : usable) {
        if (!Matches(c.nodes[x].tt, f, care)) continue;
        std::vector<Node> nodes = c.nodes;
        for (std::size_t k = 6; k < nodes.size(); ++k) {
          if (nodes[k].a == n) nodes[k].a = x;
          if (nodes[k].b == n) nodes[k].b = x;
        }
        int outs[4];
        for (int m = 0; m < 4; ++m) outs[m] = c.outputs[m] == n ? x : c.outputs[m];
        if (try_nodes(nodes, outs)) {
          changed = true;
          break;
        }
      }
      if (changed) break;
      for (std::size_t i = 0; i < usable.size() && !changed; ++i) {
        for (std::size_t j = 0; j < usable.size() && !changed; ++j) {
          if (i == j) continue;
          const int a = usable[i], b = usable[j];
          const TruthTable x = c.nodes[a].tt, y = c.nodes[b].tt;
          for (Op op : {Op::kAnd, Op::kOr, Op::kXor, Op::kAndNot}) {
            if (op != Op::kAndNot && a > b) continue;
            if (!Matches(Apply(op, x, y), f, care)) continue;
            if (c.nodes[n].op == op && c.nodes[n].a == a && c.nodes[n].b == b) continue;
            std::vector<Node> nodes = c.nodes;
            nodes[n] = {0, op, a, b};
            int outs[4] = {c.outputs[0], c.outputs[1], c.outputs[2], c.outputs[3]};
            // Gate n now comes after its new operands: FromDag orders it.
            if (try_nodes(nodes, outs)) {
              changed = true;
              break;
            }
          }
        }
      }
    }
  }
  return c;
}

// Resubstitution with don't-cares. RewriteGate rewrites gate n of c as
// op(h1, h2), where h1 and h2 are each a node that does not depend on n, or
// one new gate over two such nodes, agreeing with n where it is observable;
// with `chains`, also as op(x, op2(y, h3)), x and y nodes and h3 a node or a
// new gate. The nodes are those outside n's maximum fanout-free cone (the
// gates that die with it), or with `inside` any but n. Without `random` the
// first rewrite that takes fewer gates is kept; with it the candidates are
// tried in a random order and the first that takes at most `slack` gates
// more is kept (so that a walk crosses equal sizes, or climbs). True when c
// was rewritten.
bool RewriteGate(Circuit& c, int n, bool inside, bool chains, Random* random, int slack = 0) {
  struct Term {
    TruthTable tt;
    int cost;  // 0: node a itself; 1: a new gate op(a, b)
    Op op;
    int a, b;
  };
  struct Need {  // h must agree with h where care is set; then n = op(h1, h) (or op(h, h1))
    Op op;
    bool h_first;
    TruthTable h, care;
  };
  // What h must be for op(x, h) or op(h, x) to agree with f on care.
  auto needs_of = [](TruthTable x, TruthTable f, TruthTable care) {
    std::vector<Need> needs;
    if ((~x & f & care) == 0) needs.push_back({Op::kAnd, false, f, care & x});
    if ((x & ~f & care) == 0) needs.push_back({Op::kOr, false, f, care & ~x});
    needs.push_back({Op::kXor, false, f ^ x, care});
    if ((~x & f & care) == 0) needs.push_back({Op::kAndNot, false, ~f, care & x});
    if ((x & f & care) == 0) needs.push_back({Op::kAndNot, true, f, care & ~x});
    return needs;
  };
  const int count = static_cast<int>(c.nodes.size());
  std::vector<int> fanout(count, 0);
  for (int k = 6; k < count; ++k) {
    ++fanout[c.nodes[k].a];
    ++fanout[c.nodes[k].b];
  }
  for (int o : c.outputs) fanout[o] += 4;
  // The cone that dies with n: gates all of whose readers are in it.
  std::vector<bool> cone(count, false);
  cone[n] = true;
  int size = 1;
  for (int k = n; k >= 6; --k) {
    if (!cone[k]) continue;
    for (int p : {c.nodes[k].a, c.nodes[k].b}) {
      if (p >= 6 && --fanout[p] == 0 && !cone[p]) {
        cone[p] = true;
        ++size;
      }
    }
  }
  // The most new gates a rewrite may take.
  const int most = random ? size + slack : size - 1;
  if (most < 1) return false;
  const TruthTable f = c.nodes[n].tt, care = Observable(c, n);
  std::vector<bool> tainted(count, false);
  tainted[n] = true;
  for (int k = n + 1; k < count; ++k) tainted[k] = tainted[c.nodes[k].a] || tainted[c.nodes[k].b];
  std::vector<int> usable;
  for (int k = 0; k < count; ++k) {
    if (!tainted[k] && (!cone[k] || (inside && k != n))) usable.push_back(k);
  }
  // The terms, one per function, the cheapest first.
  std::vector<Term> terms;
  for (int u : usable) terms.push_back({c.nodes[u].tt, 0, Op::kInput, u, u});
  if (most >= 2) {
    for (int u : usable) {
      for (int v : usable) {
        if (u == v) continue;
        for (Op op : {Op::kAnd, Op::kOr, Op::kXor, Op::kAndNot}) {
          if (op != Op::kAndNot && u > v) continue;
          terms.push_back({Apply(op, c.nodes[u].tt, c.nodes[v].tt), 1, op, u, v});
        }
      }
    }
  }
  std::stable_sort(terms.begin(), terms.end(),
                   [](const Term& l, const Term& r) { return l.tt != r.tt ? l.tt < r.tt : l.cost < r.cost; });
  terms.erase(std::unique(terms.begin(), terms.end(), [](const Term& l, const Term& r) { return l.tt == r.tt; }),
              terms.end());
  if (random) {
    for (std::size_t i = terms.size(); i > 1; --i) std::swap(terms[i - 1], terms[random->Below(static_cast<unsigned>(i))]);
  }
  std::stable_sort(terms.begin(), terms.end(), [](const Term& l, const Term& r) { return l.cost < r.cost; });
  const Node before = c.nodes[n];
  auto take = [&](std::vector<Node>& nodes) {
    const Circuit next = FromDag(nodes, c.outputs, c.flip);
    if (random ? next.Gates() > c.Gates() + slack : next.Gates() >= c.Gates()) return false;
    c = next;
    return true;
  };
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const Term& t1 = terms[i];
    for (const Need& need : needs_of(t1.tt, f, care)) {
      for (std::size_t j = 0; j < terms.size(); ++j) {
        const Term& t2 = terms[j];
        if (1 + t1.cost + t2.cost > most) break;
        if (j == i || !Matches(t2.tt, need.h, need.care)) continue;
        std::vector<Node> nodes = c.nodes;
        auto place = [&](const Term& t) {
          if (t.cost == 0) return t.a;
          nodes.push_back({0, t.op, t.a, t.b});
          return static_cast<int>(nodes.size()) - 1;
        };
        const int h1 = place(t1), h2 = place(t2);
        nodes[n] = need.h_first ? Node{0, need.op, h2, h1} : Node{0, need.op, h1, h2};
        if (t1.cost + t2.cost == 0 && nodes[n].op == before.op && nodes[n].a == before.a && nodes[n].b == before.b) {
          continue;
        }
        if (take(nodes)) return true;
      }
      if (!chains || t1.cost != 0 || most < 3) continue;
      for (int y : usable) {
        for (const Need& inner : needs_of(c.nodes[y].tt, need.h, need.care)) {
          for (const Term& t3 : terms) {
            if (2 + t3.cost > most) break;
            if (!Matches(t3.tt, inner.h, inner.care)) continue;
            std::vector<Node> nodes = c.nodes;
            int h3 = t3.a;
            if (t3.cost == 1) {
              nodes.push_back({0, t3.op, t3.a, t3.b});
              h3 = static_cast<int>(nodes.size()) - 1;
            }
            nodes.push_back(inner.h_first ? Node{0, inner.op, h3, y} : Node{0, inner.op, y, h3});
            const int h2 = static_cast<int>(nodes.size()) - 1;
            nodes[n] = need.h_first ? Node{0, need.op, h2, t1.a} : Node{0, need.op, t1.a, h2};
            if (take(nodes)) return true;
          }
        }
      }
    }
  }
  return false;
}

// RewriteGate without `random` on each gate from the last, until nothing
// changes. The result meets the same tables.
Circuit Resubstitute(Circuit c, bool inside = false, bool chains = false) {
  for (bool changed = true; changed;) {
    changed = false;
    for (int n = static_cast<int>(c.nodes.size()) - 1; n >= 6 && !changed; --n) {
      changed = RewriteGate(c, n, inside, chains, nullptr);
    }
  }
  return c;
}

std::string Record(const Circuit& c);

// A walk of rewrites: a random gate is rewritten by RewriteGate in a random
// order taking no more gates (one time in 16, one more), then the circuit is
// resubstituted; the result is kept, and the walk goes back to the smallest
// circuit when it is two gates above it. Runs for `minutes`, reports each
// smaller circuit (with its record, to standard error), and returns the
// smallest.
Circuit Walk(const Circuit& start, int box, std::uint64_t seed, int minutes, bool inside, bool chains) {
  Random random = Seeded(seed);
  Circuit c = start, best = start;
  const auto stop = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
  long moves = 0;
  for (; std::chrono::steady_clock::now() < stop; ++moves) {
    Circuit next = c;
    const int n = 6 + static_cast<int>(random.Below(static_cast<unsigned>(c.Gates())));
    if (!RewriteGate(next, n, inside, chains, &random, random.Below(16) == 0 ? 1 : 0)) continue;
    next = Resubstitute(PeepholeObservable(Peephole(next)), inside, chains);
    if (!MeetsTables(next, box)) {
      std::fprintf(stderr, "sboxgen: a rewrite does not meet the tables\n");
      std::exit(1);
    }
    c = next;
    if (c.Gates() < best.Gates()) {
      best = c;
      std::fprintf(stderr, "S%d: %d gates after %ld moves\n%s\n", box + 1, best.Gates(), moves, Record(best).c_str());
    } else if (c.Gates() >= best.Gates() + 2) {
      c = best;
    }
  }
  std::fprintf(stderr, "S%d: %ld moves\n", box + 1, moves);
  return best;
}

struct Window {
  std::vector<int> gates;
  std::vector<int> inputs;   // the cut, then any further nodes offered as operands
  std::vector<int> outputs;
};

// Completes a window from its gates (in[n] set for each): false if some
// operand of the window depends on it (it is not convex) or its cut has more
// than `max_inputs` nodes. Up to `extra` further nodes that do not depend on
// it are offered as operands.
bool FinishWindow(const Circuit& c, const std::vector<std::vector<int>>& readers, const std::vector<bool>& is_output,
                  const std::vector<bool>& in, std::vector<int> gates, Random& random, int extra, int max_inputs,
                  Window& w) {
  const int count = static_cast<int>(c.nodes.size());
  // Nodes outside that depend on the window (in index order, which is
  // topological).
  std::vector<bool> tainted(count, false);
  for (int n = 6; n < count; ++n) {
    if (in[n]) continue;
    const int a = c.nodes[n].a, b = c.nodes[n].b;
    tainted[n] = in[a] || in[b] || tainted[a] || tainted[b];
  }
  std::vector<int> cut;
  for (int g : gates) {
    for (int p : {c.nodes[g].a, c.nodes[g].b}) {
      if (in[p]) continue;
      if (tainted[p]) return false;
      if (std::find(cut.begin(), cut.end(), p) == cut.end()) cut.push_back(p);
    }
  }
  if (static_cast<int>(cut.size()) > max_inputs) return false;
  std::vector<int> outputs;
  for (int g : gates) {
    bool read_outside = is_output[g];
    for (int r : readers[g]) read_outside = read_outside || !in[r];
    if (read_outside) outputs.push_back(g);
  }
  std::vector<int> others;
  for (int n = 0; n < count; ++n) {
    if (!in[n] && !tainted[n] && std::find(cut.begin(), cut.end(), n) == cut.end()) others.push_back(n);
  }
  for (int e = 0; e < extra && !others.empty(); ++e) {
    const unsigned i = random.Below(static_cast<unsigned>(others.size()));
    cut.push_back(others[i]);
    others.erase(others.begin() + i);
  }
  std::sort(gates.begin(), gates.end());
  w = {gates, cut, outputs};
  return true;
}

// A window of `size` gates grown from one gate, found within a few tries,
// with up to `extra` further nodes offered as operands (see FinishWindow).
// Without `cone`, the window grows at random through operands and readers.
// With it, the window grows back from the gate into its operands, each step
// taking the gate of the cut whose operands widen the cut least, or a reader
// of the window whose operands are all in the window or its cut (which
// leaves the cut as it is): such windows have few inputs for their size and
// take in the sharing around them, and the gates they hold tend to be
// reconvergent, where fewer gates may do. With `fanout_free` as well, the
// cone takes only gates that nothing outside it reads (so that it has one
// output, its first gate), and is meant to go with many further nodes: the
// gate is then built again over what the rest of the circuit has.
bool ChooseWindow(const Circuit& c, Random& random, int size, int extra, int max_inputs, bool cone,
                  bool fanout_free, Window& w, bool top = false) {
  const int count = static_cast<int>(c.nodes.size());
  if (c.Gates() < size) return false;
  std::vector<std::vector<int>> readers(count);
  for (int n = 6; n < count; ++n) {
    readers[c.nodes[n].a].push_back(n);
    readers[c.nodes[n].b].push_back(n);
  }
  std::vector<bool> is_output(count, false);
  for (int o : c.outputs) is_output[o] = true;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::vector<bool> in(count, false);
    std::vector<int> gates{6 + static_cast<int>(random.Below(static_cast<unsigned>(c.Gates())))};
    if (top) {
      // Two box outputs' gates, so that the window spans their last levels.
      const int m = static_cast<int>(random.Below(4));
      const int k = (m + 1 + static_cast<int>(random.Below(3))) % 4;
      gates = {c.outputs[m]};
      if (c.outputs[k] != c.outputs[m]) gates.push_back(c.outputs[k]);
    }
    for (int g : gates) in[g] = true;
    while (static_cast<int>(gates.size()) < size) {
      std::vector<int> next;
      if (!cone) {
        for (int g : gates) {
          for (int p : {c.nodes[g].a, c.nodes[g].b}) {
            if (p >= 6 && !in[p]) next.push_back(p);
          }
          for (int r : readers[g]) {
            if (!in[r]) next.push_back(r);
          }
        }
      } else {
        std::vector<bool> in_cut(count, false);
        int cut_size = 0;
        for (int g : gates) {
          for (int p : {c.nodes[g].a, c.nodes[g].b}) {
            if (!in[p] && !in_cut[p]) {
              in_cut[p] = true;
              ++cut_size;
            }
          }
        }
        int least = 1 << 30;
        auto offer = [&](int n, int widened) {
          if (widened < least) {
            least = widened;
            next.clear();
          }
          if (widened == least && std::find(next.begin(), next.end(), n) == next.end()) next.push_back(n);
        };
        for (int g : gates) {
          for (int p : {c.nodes[g].a, c.nodes[g].b}) {
            if (p < 6 || in[p]) continue;
            if (fanout_free) {
              bool inside = !is_output[p];
              for (int r : readers[p]) inside = inside && in[r];
              if (!inside) continue;
            }
            int widened = cut_size - 1;
            for (int q : {c.nodes[p].a, c.nodes[p].b}) widened += !in[q] && !in_cut[q];
            offer(p, widened);
          }
          for (int r : fanout_free ? std::vector<int>{} : readers[g]) {
            if (in[r]) continue;
            const int a = c.nodes[r].a, b = c.nodes[r].b;
            if ((in[a] || in_cut[a]) && (in[b] || in_cut[b])) offer(r, cut_size - (in_cut[r] ? 1 : 0));
          }
        }
        // Now and then any gate next to the window, so that the choice is
        // not always the same from one gate.
        if (!fanout_free && random.Below(4) == 0) {
          next.clear();
          for (int g : gates) {
            for (int p : {c.nodes[g].a, c.nodes[g].b}) {
              if (p >= 6 && !in[p]) next.push_back(p);
            }
          }
        }
      }
      if (next.empty()) break;
      const int g = next[random.Below(static_cast<unsigned>(next.size()))];
      in[g] = true;
      gates.push_back(g);
    }
    if (static_cast<int>(gates.size()) < size) continue;
    if (FinishWindow(c, readers, is_output, in, gates, random, extra, max_inputs, w)) return true;
  }
  return false;
}

// The CNF of "r gates over w's inputs compute w's outputs", in DIMACS.
class Encoding {
 public:
  // With `downstream`, the window's outputs need not keep their functions:
  // the gates that depend on them are encoded too (fixed), and only the
  // box's outputs must keep theirs.
  // With `symmetry`, of the solutions that differ only in the order of
  // independent gates most are excluded, which shortens the proofs that
  // none exists.
  Encoding(const Circuit& c, const Window& w, int r, bool downstream, bool symmetry = true)
      : r_(r), n_(static_cast<int>(w.inputs.size())), symmetry_(symmetry) {
    // The distinct points of the window's inputs, each with its outputs
    // (all 64 points when the gates downstream are encoded).
    for (int j = 0; j < 64; ++j) {
      std::vector<bool> point;
      for (int p : w.inputs) point.push_back((c.nodes[p].tt >> j) & 1);
      if (!downstream && std::find(points_.begin(), points_.end(), point) != points_.end()) continue;
      points_.push_back(point);
      std::vector<bool> want;
      for (int o : w.outputs) want.push_back((c.nodes[o].tt >> j) & 1);
      wants_.push_back(want);
    }
    const int rows = static_cast<int>(points_.size());
    for (int i = 0; i < r_; ++i) {
      const int node = n_ + i;
      std::vector<std::pair<int, int>> pairs;
      for (int b = 1; b < node; ++b) {
        for (int a = 0; a < b; ++a) pairs.push_back({a, b});
      }
      pairs_.push_back(pairs);
      std::vector<int> select;
      for (std::size_t k = 0; k < pairs.size(); ++k) select.push_back(NewVar());
      select_.push_back(select);
      Clause(select);
      bits_.push_back({NewVar(), NewVar(), NewVar()});  // at (0,1), (1,0), (1,1)
      const int* f = bits_.back().data();
      Clause({f[0], f[1], f[2]});    // not 0
      Clause({f[0], -f[1], -f[2]});  // not the first operand
      Clause({-f[0], f[1], -f[2]});  // not the second
      std::vector<int> value;
      for (int t = 0; t < rows; ++t) value.push_back(NewVar());
      values_.push_back(value);
    }
    for (int i = 0; i < r_; ++i) {
      for (std::size_t k = 0; k < pairs_[i].size(); ++k) {
        const auto [a, b] = pairs_[i][k];
        for (int t = 0; t < rows; ++t) {
          for (int p = 0; p < 2; ++p) {
            for (int q = 0; q < 2; ++q) {
              std::vector<int> clause{-select_[i][k]};
              if (!Literal(a, t, p, clause) || !Literal(b, t, q, clause)) continue;
              const int x = values_[i][t];
              if (p == 0 && q == 0) {
                clause.push_back(-x);
                Clause(clause);
                continue;
              }
              const int f = bits_[i][2 * p + q - 1];
              std::vector<int> one = clause, other = clause;
              one.push_back(-x);
              one.push_back(f);
              other.push_back(x);
              other.push_back(-f);
              Clause(one);
              Clause(other);
            }
          }
        }
      }
    }
    if (downstream) {
      EncodeDownstream(c, w);
    } else {
      for (std::size_t m = 0; m < w.outputs.size(); ++m) {
        std::vector<int> which;
        for (int i = 0; i < r_; ++i) {
          const int v = NewVar();
          which.push_back(v);
          for (int t = 0; t < rows; ++t) Clause({-v, wants_[t][m] ? values_[i][t] : -values_[i][t]});
        }
        Clause(which);
        outputs_.push_back(which);
      }
    }
    // Two gates in a row where the second does not read the first may come
    // either way round: only the order with the second's operand pair not
    // before the first's is allowed (the pairs of gate i are the first ones
    // of gate i + 1's list, which adds those that read gate i).
    if (symmetry_) {
      for (int i = 0; i + 1 < r_; ++i) {
        for (std::size_t k = 1; k < pairs_[i].size(); ++k) {
          for (std::size_t earlier = 0; earlier < k; ++earlier) Clause({-select_[i][k], -select_[i + 1][earlier]});
        }
      }
    }
    // No two new gates compute the same operation over the same pair: the
    // later one could be dropped, so a circuit of r gates with such a pair
    // means one of fewer gates exists too.
    if (symmetry_) {
      const int codes[5] = {1, 2, 3, 4, 7};
      for (int j = 1; j < r_; ++j) {
        for (int i = 0; i < j; ++i) {
          for (std::size_t k = 0; k < pairs_[i].size(); ++k) {
            for (int code : codes) {
              std::vector<int> clause{-select_[i][k], -select_[j][k]};
              for (int bit = 0; bit < 3; ++bit) {
                const bool set = (code >> bit) & 1;
                clause.push_back(set ? -bits_[i][bit] : bits_[i][bit]);
                clause.push_back(set ? -bits_[j][bit] : bits_[j][bit]);
              }
              Clause(clause);
            }
          }
        }
      }
    }
    // Every new gate is read.
    for (int i = 0; i < r_; ++i) {
      std::vector<int> clause;
      for (const auto& which : outputs_) clause.push_back(which[i]);
      for (int later = i + 1; later < r_; ++later) {
        for (std::size_t k = 0; k < pairs_[later].size(); ++k) {
          if (pairs_[later][k].first == n_ + i || pairs_[later][k].second == n_ + i) {
            clause.push_back(select_[later][k]);
          }
        }
      }
      Clause(clause);
    }
  }

  std::string Dimacs() const {
    std::string s = "p cnf " + std::to_string(vars_) + " " + std::to_string(clauses_.size()) + "\n";
    for (const auto& clause : clauses_) {
      for (int l : clause) s += std::to_string(l) + " ";
      s += "0\n";
    }
    return s;
  }

  // The new gates from a model (model[v] is variable v's value): nodes over
  // local indices (0..n-1 the window's inputs, n + i gate i), and for each
  // window output the local index of its gate.
  void Decode(const std::vector<bool>& model, std::vector<Node>& gates, std::vector<int>& outputs) const {
    gates.clear();
    outputs.clear();
    for (int i = 0; i < r_; ++i) {
      std::size_t k = 0;
      while (!model[static_cast<std::size_t>(select_[i][k])]) ++k;
      int a = pairs_[i][k].first, b = pairs_[i][k].second;
      const int code = (model[static_cast<std::size_t>(bits_[i][0])] ? 1 : 0) |
                       (model[static_cast<std::size_t>(bits_[i][1])] ? 2 : 0) |
                       (model[static_cast<std::size_t>(bits_[i][2])] ? 4 : 0);
      Op op = Op::kAnd;
      switch (code) {
        case 4: op = Op::kAnd; break;
        case 7: op = Op::kOr; break;
        case 3: op = Op::kXor; break;
        case 2: op = Op::kAndNot; break;            // a & ~b
        case 1: op = Op::kAndNot; std::swap(a, b); break;  // b & ~a
        default: break;
      }
      gates.push_back({0, op, a, b});
    }
    for (const auto& which : outputs_) {
      int i = 0;
      while (!model[static_cast<std::size_t>(which[static_cast<std::size_t>(i)])]) ++i;
      outputs.push_back(n_ + i);
    }
  }

  int Vars() const { return vars_; }

 private:
  // Each window output m a value y per point, equal to that of the gate
  // chosen for it; each gate that depends on the window a value per point
  // from its operands; each box output its table.
  void EncodeDownstream(const Circuit& c, const Window& w) {
    const int count = static_cast<int>(c.nodes.size());
    std::vector<int> output_of(count, -1);
    for (std::size_t m = 0; m < w.outputs.size(); ++m) output_of[w.outputs[m]] = static_cast<int>(m);
    std::vector<std::vector<int>> y;
    for (std::size_t m = 0; m < w.outputs.size(); ++m) {
      std::vector<int> value;
      for (int t = 0; t < 64; ++t) value.push_back(NewVar());
      y.push_back(value);
      std::vector<int> which;
      for (int i = 0; i < r_; ++i) {
        const int v = NewVar();
        which.push_back(v);
        for (int t = 0; t < 64; ++t) {
          Clause({-v, -value[t], values_[i][t]});
          Clause({-v, value[t], -values_[i][t]});
        }
      }
      Clause(which);
      outputs_.push_back(which);
    }
    std::vector<bool> in(count, false);
    for (int g : w.gates) in[g] = true;
    std::vector<std::vector<int>> z(count);
    // The value of node n at point t: a literal, or 0 for false and
    // count + 1 for true (a constant).
    const int kTrue = 1 << 30;
    auto literal = [&](int n, int t) -> int {
      if (in[n]) return y[output_of[n]][t];
      if (!z[n].empty()) return z[n][t];
      return ((c.nodes[n].tt >> t) & 1) ? kTrue : 0;
    };
    for (int n = 6; n < count; ++n) {
      if (in[n] || (!in[c.nodes[n].a] && !in[c.nodes[n].b] && z[c.nodes[n].a].empty() && z[c.nodes[n].b].empty())) {
        continue;
      }
      std::vector<int> value;
      for (int t = 0; t < 64; ++t) value.push_back(NewVar());
      z[n] = value;
      for (int t = 0; t < 64; ++t) {
        const int la = literal(c.nodes[n].a, t), lb = literal(c.nodes[n].b, t);
        for (int p = 0; p < 2; ++p) {
          for (int q = 0; q < 2; ++q) {
            std::vector<int> clause;
            bool satisfied = false;
            for (auto [l, v] : {std::pair<int, int>{la, p}, std::pair<int, int>{lb, q}}) {
              if (l == 0 || l == kTrue) {
                satisfied = satisfied || ((l == kTrue) != (v != 0));
              } else {
                clause.push_back(v ? -l : l);
              }
            }
            if (satisfied) continue;
            const bool out = Apply(c.nodes[n].op, p ? kAll : 0, q ? kAll : 0) != 0;
            clause.push_back(out ? value[t] : -value[t]);
            Clause(clause);
          }
        }
      }
    }
    for (int m = 0; m < 4; ++m) {
      const int o = c.outputs[m];
      if (!in[o] && z[o].empty()) continue;
      for (int t = 0; t < 64; ++t) {
        const int l = literal(o, t);
        Clause({((c.nodes[o].tt >> t) & 1) ? l : -l});
      }
    }
  }

  int NewVar() { return ++vars_; }
  void Clause(std::vector<int> literals) { clauses_.push_back(std::move(literals)); }
  // Adds to `clause` the literal "node is not p at point t"; false if that
  // holds anyway (the clause is satisfied), for an input with a known value.
  bool Literal(int node, int t, int p, std::vector<int>& clause) const {
    if (node < n_) return points_[static_cast<std::size_t>(t)][static_cast<std::size_t>(node)] != (p != 0) ? false : true;
    const int x = values_[static_cast<std::size_t>(node - n_)][static_cast<std::size_t>(t)];
    clause.push_back(p ? -x : x);
    return true;
  }

  int r_, n_;
  bool symmetry_;
  int vars_ = 0;
  std::vector<std::vector<int>> clauses_;
  std::vector<std::vector<bool>> points_, wants_;
  std::vector<std::vector<std::pair<int, int>>> pairs_;
  std::vector<std::vector<int>> select_, values_, outputs_;
  std::vector<std::array<int, 3>> bits_;
};

// Runs `solver` (a DIMACS solver printing "s SATISFIABLE" and "v" lines, as
// CaDiCaL, MiniSat's and CryptoMiniSat's command lines do) on the encoding;
// true with the model when satisfiable within `seconds`.
bool Solve(const Encoding& e, const std::string& solver, int seconds, const std::string& file,
           std::vector<bool>& model) {
  {
    FILE* out = std::fopen(file.c_str(), "w");
    if (!out) return false;
    const std::string text = e.Dimacs();
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  const std::string command = "timeout " + std::to_string(seconds) + " " + solver + " " + file + " 2>/dev/null";
  FILE* in = popen(command.c_str(), "r");
  if (!in) return false;
  model.assign(static_cast<std::size_t>(e.Vars()) + 1, false);
  bool sat = false;
  std::string line;
  for (int ch; (ch = std::fgetc(in)) != EOF;) {
    if (ch != '\n') {
      line.push_back(static_cast<char>(ch));
      continue;
    }
    if (line.rfind("s SATISFIABLE", 0) == 0) sat = true;
    if (line.rfind("v ", 0) == 0) {
      for (std::size_t pos = 2; pos < line.size();) {
        char* end = nullptr;
        const long l = std::strtol(line.c_str() + pos, &end, 10);
        if (end == line.c_str() + pos) break;
        pos = static_cast<std::size_t>(end - line.c_str());
        if (l > 0 && l <= e.Vars()) model[static_cast<std::size_t>(l)] = true;
      }
    }
    line.clear();
  }
  pclose(in);
  return sat;
}

// c with window w replaced by gates (local indices as Encoding::Decode
// gives them); checked against the box's tables by the caller.
Circuit Replace(const Circuit& c, const Window& w, const std::vector<Node>& gates,
                const std::vector<int>& outputs) {
  std::vector<Node> nodes = c.nodes;
  const int n = static_cast<int>(w.inputs.size());
  const int base = static_cast<int>(nodes.size());
  auto global = [&](int local) { return local < n ? w.inputs[static_cast<std::size_t>(local)] : base + local - n; };
  for (const Node& g : gates) nodes.push_back({0, g.op, global(g.a), global(g.b)});
  std::vector<int> map(nodes.size());
  for (std::size_t k = 0; k < nodes.size(); ++k) map[k] = static_cast<int>(k);
  for (std::size_t m = 0; m < w.outputs.size(); ++m) map[static_cast<std::size_t>(w.outputs[m])] = global(outputs[m]);
  for (std::size_t k = 6; k < static_cast<std::size_t>(base); ++k) {
    nodes[k].a = map[static_cast<std::size_t>(nodes[k].a)];
    nodes[k].b = map[static_cast<std::size_t>(nodes[k].b)];
  }
  int outs[4];
  for (int m = 0; m < 4; ++m) outs[m] = map[static_cast<std::size_t>(c.outputs[m])];
  return FromDag(nodes, outs, c.flip);
}

struct Choice {
  std::uint64_t seed;
  int lookahead;
  int new_gates;  // how many new gates a target may be met with (1..3) before it is decomposed
  int passes;
  int formulas;  // 3 or 4: the smallest formulas for sub-targets of up to so many inputs; 5: see --search; 0: none
  bool observable = false;  // the peephole with don't-cares last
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
  if (choice.observable) c = PeepholeObservable(c);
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

// The circuits the exact resynthesis found (sboxgen --resynth), each as its
// input constant, its four output nodes and its gates in order: "aOb" is a
// gate over nodes a and b (0..5 the inputs, 6 on the gates in this order),
// O one of & | ^ and - (a & ~b). A box without one is built from its choice.
struct Recorded {
  int flip;
  int outputs[4];
  const char* gates;
};

const Recorded kRecorded[8] = {
    {59, {39, 57, 35, 50},
     "5^4 3-4 1-7 2^3 6|7 6^9 10^1 12-3 5^13 14^4 15-2 10-11 8-16 17^18 1&19 15^20 11-1 1^17 14|22 "
     "21^2 21-23 11^26 1-26 24^27 13|29 2&24 8^31 30-0 27-4 25^33 32-0 24|25 12^36 16^38 39^28 37-0 "
     "0-34 8|23 39|19 17|36 43^41 40^45 47|42 48-3 46^49 50^35 40^51 23&50 5-53 44^54 55-4 52^56"},
    {26, {37, 26, 51, 49},
     "0^5 5^2 0&4 6|8 9&7 3^4 10^11 3-5 2^13 5|8 3-4 15^16 0-15 18|14 5-16 4|14 1^20 19-22 23^11 "
     "1^19 0^24 19&26 5|25 28-21 28-8 1-2 31^28 3&17 33^30 1^17 1&34 36^12 9^1 38&37 5-39 0-27 "
     "32^40 2-27 41|42 44-3 29^38 34^46 0&40 47^48 35^43 50^45"},
    {39, {41, 47, 51, 23},
     "2^3 3-5 4-6 6-4 4^7 2^9 11^7 2^5 8^13 13&10 3^15 1&15 1^9 17^12 0^14 1^20 19-0 21^22 16^23 "
     "2&24 0-16 2^21 26&21 0-21 0-27 5-30 5|18 7&29 32&29 25|34 35-1 36^27 18^37 27-28 20|25 38^33 "
     "40^41 32-3 43|42 44-16 31^45 39^43 32&28 1&46 42^49 50^48"},
    {13, {39, 37, 35, 32},
     "4^3 4-6 2^7 6|8 9^3 1^6 11^8 9-12 12-1 8-1 0|10 11-16 17|13 0-10 18^19 19|15 10-0 14|22 23^21 "
     "0^23 11^25 1&24 3|24 24^26 5&20 5|20 31^29 28^32 27^33 29^30 34-5 26^36 34^37 30^38"},
    {26, {55, 45, 32, 49},
     "5-3 4-0 0|5 2^8 4^9 6-7 10-11 1-7 4-1 14|11 15-3 8^16 4^13 18^17 3^2 20|15 5|21 18&10 0^23 "
     "20&13 22-24 22-2 3^0 19-20 2-26 2|28 19^30 5-30 5^29 28&34 35|27 10&31 37^16 1&36 0&34 40^12 "
     "38-5 4-42 14^43 39^41 31-25 33^46 43-25 44^47 45^32 47-1 0^48 52-49 53^50 51^54"},
    {59, {54, 51, 40, 25},
     "1-5 0|6 4^7 5^8 9-0 1^10 11-2 8^12 1|12 0-5 13-2 11-4 16^17 18-5 11^19 15|14 16^20 15|20 3-22 "
     "13^24 14-16 26&25 15^27 2-27 5|25 2^30 2^28 31-4 14^33 13^32 3&34 4|23 29^36 37-3 35^39 9&37 "
     "31-5 41^38 4-31 18^26 4&21 18^42 0&45 5|48 49^44 48^43 50-3 52^47 53^46"},
    {10, {32, 47, 51, 40},
     "2^3 2|5 7-3 8|6 5^6 5&9 1&11 1|8 13^7 14^1 14^10 16-12 9&17 14^18 19-4 20^10 8^21 22^15 21-1 "
     "21^4 25|17 23&0 25|7 4&28 16^29 30-3 27^30 23^30 30^12 34-26 0-35 26^36 37^33 9^38 31^39 "
     "11&40 34^41 42-24 11-16 38^44 45-0 34^46 46^43 16^48 36^49 27^50"},
    {55, {37, 27, 47, 46},
     "4|2 4^1 3^6 5^8 3-1 4&3 2^11 12-1 5&8 2^13 15|14 7^16 12^7 0|17 9^19 7^20 21-4 10^22 4^5 "
     "23-24 0^13 26^20 5|26 28-8 13^18 18^29 30-0 32&5 17^33 34^25 30&31 27^35 5-13 38^37 39-4 9^40 "
     "41-0 35^42 25|43 36^1 45^44 42^31"},
};

// How each record was found, as the header states it.
const char* const kFound[8] = {
    "the decomposition, seed 254, then the walk of rewrites, --walk 1 21 20 (54 to 52)",
    "window resynthesis, --resynth 2 7 20 3",
    "window resynthesis, --resynth 3 7 20 3",
    "the peephole with don't-cares, then --resynth 4 84 15 1 8 and 4 124 9 1 8 (36 to 34)",
    "window resynthesis from the build \"7029 3 2 1 4\" (SBOXGEN_START; --search 5 7001 60 3 2 1 4), "
    "--resynth 5 5202 23 1 6 with SBOXGEN_MIN=3 SBOXGEN_EXTRA=3 (55 to 50)",
    "window resynthesis, 40 minutes, then --resynth 6 213 40 1 8 with SBOXGEN_CONE=30, each window followed by "
    "the resubstitution (50 to 49)",
    "window resynthesis, 40 minutes, then the resubstitution with don't-cares, --resub 7 (48 to 47), then --walk 7 31 22 (47 to 46)",
    "window resynthesis, --resynth 8 7 20 3, then --resynth 8 98 24 1 8 (43 to 42)",
};

char OpChar(Op op) {
  switch (op) {
    case Op::kAnd: return '&';
    case Op::kOr: return '|';
    case Op::kXor: return '^';
    case Op::kAndNot: return '-';
    case Op::kInput: break;
  }
  return '?';
}

// The circuit of a record; false if it is malformed.
bool Parse(const Recorded& r, Circuit& c) {
  std::vector<Node> nodes;
  for (int k = 0; k < 6; ++k) nodes.push_back({InputTable(k), Op::kInput, -1, -1});
  for (const char* s = r.gates; *s;) {
    if (*s == ' ') {
      ++s;
      continue;
    }
    char* end = nullptr;
    const long a = std::strtol(s, &end, 10);
    if (end == s) return false;
    Op op;
    switch (*end) {
      case '&': op = Op::kAnd; break;
      case '|': op = Op::kOr; break;
      case '^': op = Op::kXor; break;
      case '-': op = Op::kAndNot; break;
      default: return false;
    }
    s = end + 1;
    const long b = std::strtol(s, &end, 10);
    if (end == s) return false;
    s = end;
    const long size = static_cast<long>(nodes.size());
    if (a < 0 || b < 0 || a >= size || b >= size) return false;
    nodes.push_back({Apply(op, nodes[static_cast<std::size_t>(a)].tt, nodes[static_cast<std::size_t>(b)].tt), op,
                     static_cast<int>(a), static_cast<int>(b)});
  }
  c = Circuit{};
  c.nodes = nodes;
  c.flip = r.flip;
  for (int m = 0; m < 4; ++m) {
    if (r.outputs[m] < 6 || r.outputs[m] >= static_cast<int>(nodes.size())) return false;
    c.outputs[m] = r.outputs[m];
  }
  c = DropDead(c);
  return true;
}

// The record of a circuit, as a line of kRecorded.
std::string Record(const Circuit& c) {
  std::string s = "    {" + std::to_string(c.flip) + ", {";
  for (int m = 0; m < 4; ++m) s += (m ? ", " : "") + std::to_string(c.outputs[m]);
  s += "},\n     \"";
  int width = 6;
  for (std::size_t n = 6; n < c.nodes.size(); ++n) {
    std::string gate = std::to_string(c.nodes[n].a) + OpChar(c.nodes[n].op) + std::to_string(c.nodes[n].b);
    if (width + gate.size() + 1 > 100) {
      s += "\"\n     \"";
      width = 6;
    }
    s += gate + (n + 1 < c.nodes.size() ? " " : "");
    width += static_cast<int>(gate.size()) + 1;
  }
  return s + "\"},";
}

// Box `box`'s circuit: its record, or else its choice built.
Circuit BoxCircuit(int box) {
  Circuit c;
  if (kRecorded[box].gates) {
    if (!Parse(kRecorded[box], c)) {
      std::fprintf(stderr, "sboxgen: the record of S%d is malformed\n", box + 1);
      std::exit(1);
    }
    // The gates are recorded in the order they are emitted.
    c.order.clear();
    for (int n = 6; n < static_cast<int>(c.nodes.size()); ++n) c.order.push_back(n);
    c.live = LiveValues(c, c.order);
    c.spills = SpillCost(c, c.order, 8);
    return c;
  }
  return Build(box, kBoxChoices[box]);
}

struct ResynthOptions {
  int min_size = 4;
  int max_size = 7;
  int extra = 2;
  int max_inputs = 10;
  int seconds = 20;      // per solver call
  int minutes = 10;      // in all
  int threads = 6;
  std::string solver = "cadical -q";
  bool downstream = true;
  bool symmetry = true;  // see Encoding
  int cone_percent = 0;          // of the windows grown as cones (see ChooseWindow)
  int fanout_free_percent = 0;   // of the windows grown as fanout-free cones
  int fanout_free_extra = 12;    // further nodes such a window may use
  int top_percent = 0;           // of the cones grown from two box outputs
};

// Resynthesises windows of `start` at random on several threads for the
// given time: each thread takes the best circuit so far, tries windows of
// min_size..max_size gates with r one less than the size (and, one time in
// four, r equal to it, which changes the circuit without shrinking it, to
// walk across equal sizes), keeps every replacement that meets the tables
// and is no larger, offers a smaller circuit at once, and after each 64
// windows takes the best back when its own is larger (and one time in four
// when it is as small).
Circuit Resynthesize(const Circuit& start, int box, std::uint64_t seed, const ResynthOptions& o) {
  std::mutex mutex;
  Circuit best = start;
  const auto stop = std::chrono::steady_clock::now() + std::chrono::minutes(o.minutes);
  std::vector<std::thread> workers;
  for (int t = 0; t < o.threads; ++t) {
    workers.emplace_back([&, t] {
      Random random = Seeded(seed * 64 + static_cast<std::uint64_t>(t));
      const std::string file =
          "/tmp/sboxgen-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
          std::to_string(t) + ".cnf";
      Circuit c;
      {
        std::lock_guard<std::mutex> lock(mutex);
        c = best;
      }
      while (std::chrono::steady_clock::now() < stop) {
        for (int round = 0; round < 64 && std::chrono::steady_clock::now() < stop; ++round) {
          const int size = o.min_size + static_cast<int>(random.Below(static_cast<unsigned>(o.max_size - o.min_size + 1)));
          Window w;
          const int kind = static_cast<int>(random.Below(100));
          const bool cone = kind < o.cone_percent + o.fanout_free_percent + o.top_percent;
          const bool fanout_free = kind < o.fanout_free_percent;
          const bool top = cone && kind >= o.cone_percent + o.fanout_free_percent;
          if (!ChooseWindow(c, random, size, fanout_free ? o.fanout_free_extra : o.extra, o.max_inputs, cone,
                            fanout_free, w, top)) {
            continue;
          }
          const int r = random.Below(4) == 0 ? size : size - 1;
          const Encoding e(c, w, r, o.downstream, o.symmetry);
          std::vector<bool> model;
          const auto began = std::chrono::steady_clock::now();
          const bool sat = Solve(e, o.solver, o.seconds, file, model);
          if (std::getenv("SBOXGEN_TRACE")) {
            std::fprintf(stderr, "%s size %d inputs %zu outputs %zu r %d: %s %.2fs\n", fanout_free ? "ffc" : top ? "top" : cone ? "cone" : "walk", size,
                         w.inputs.size(), w.outputs.size(), r, sat ? "sat" : "no",
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
          }
          if (!sat) continue;
          std::vector<Node> gates;
          std::vector<int> outputs;
          e.Decode(model, gates, outputs);
          Circuit next = PeepholeObservable(Peephole(Replace(c, w, gates, outputs)));
          if (next.Gates() <= c.Gates()) next = Resubstitute(next);
          if (!MeetsTables(next, box)) {
            std::fprintf(stderr, "sboxgen: a replacement does not meet the tables\n");
            std::exit(1);
          }
          if (next.Gates() > c.Gates()) continue;
          c = next;
          // A smaller circuit is offered at once (and reported, so that a
          // long run shows its progress).
          std::lock_guard<std::mutex> lock(mutex);
          if (c.Gates() < best.Gates()) {
            best = c;
            std::fprintf(stderr, "S%d: %d gates (thread %d)\n", box + 1, best.Gates(), t);
          }
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (c.Gates() < best.Gates()) {
          best = c;
          std::fprintf(stderr, "S%d: %d gates (thread %d)\n", box + 1, best.Gates(), t);
        } else if (c.Gates() > best.Gates() || random.Below(4) == 0) {
          c = best;
        }
      }
      std::remove(file.c_str());
    });
  }
  for (auto& worker : workers) worker.join();
  Random random = Seeded(seed);
  Schedule(best, random, 4096);
  Reorder(best, random, 200000);
  return InOrder(best);
}

// Builds each output of `start` again, one at a time, over the gates the
// other three need, by the decomposition with a random choice of its
// parameters, for the given time; keeps a result no larger (so that the
// walk crosses equal sizes), reports each smaller one, and returns the
// smallest in an order for eight registers.
Circuit RebuildOutputs(const Circuit& start, int box, std::uint64_t seed, int minutes) {
  Random random = Seeded(seed);
  Circuit c = start, best = start;
  const auto stop = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
  while (std::chrono::steady_clock::now() < stop) {
    const int m = static_cast<int>(random.Below(4));
    const int formulas[4] = {0, 3, 4, 5};
    const Choice choice{0, 1 + static_cast<int>(random.Below(3)), 2 + static_cast<int>(random.Below(2)), 0,
                        formulas[random.Below(4)]};
    const Circuit next = Resubstitute(PeepholeObservable(Rebuild(c, box, m, random, choice)));
    if (!MeetsTables(next, box)) {
      std::fprintf(stderr, "sboxgen: a rebuilt output does not meet the tables\n");
      std::exit(1);
    }
    if (next.Gates() <= c.Gates()) c = next;
    if (c.Gates() < best.Gates()) {
      best = c;
      std::fprintf(stderr, "S%d: %d gates\n", box + 1, best.Gates());
    }
  }
  Schedule(best, random, 4096);
  Reorder(best, random, 200000);
  return InOrder(best);
}

std::string Name(char prefix, int n) {
  char name[16];
  std::snprintf(name, sizeof name, "%c%d", prefix, n);
  return name;
}

// Writes box `box`'s circuit in its order c.order as DesSbox<box + 1><suffix>,
// with its live values and stack accesses on `registers` registers. Each
// input is made where it is first used, and made again before the steps
// where `allocation` (if any) makes it again.
void Emit(const Circuit& c, int box, const char* suffix, int registers,
          const Allocation* allocation = nullptr) {
  if (allocation) {
    std::printf(
        "// S%d: %d gates; at most %d values live, %d stack accesses on %d registers, %d inputs made again.\n",
        box + 1, c.Gates(), c.live, c.spills, registers, allocation->remade);
  } else {
    std::printf("// S%d: %d gates; at most %d values live, %d stack accesses on %d registers.\n",
                box + 1, c.Gates(), c.live, c.spills, registers);
  }
  std::printf("template <class Ops, class W, class In>\n");
  std::printf(
      "inline void DesSbox%d%s(const In& in, W& y1, W& y2, W& y3, W& y4) {\n",
      box + 1, suffix);
  std::vector<std::string> names(c.nodes.size());
  std::vector<int> makes(6, 0);
  auto make = [&](int p) {
    names[p] = Name('x', p + 1);
    if (makes[p] > 0) names[p] += static_cast<char>('a' + makes[p]);
    ++makes[p];
    std::printf("  const W %s = in(%d);\n", names[p].c_str(), p);
  };
  int next = 1;
  for (std::size_t step = 0; step < c.order.size(); ++step) {
    const int n = c.order[step];
    const Node& node = c.nodes[n];
    if (allocation) {
      for (int p : allocation->makes[step]) make(p);
    } else {
      for (int p : {node.a, node.b}) {
        if (p < 6 && makes[p] == 0) make(p);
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
        const Choice choice{seed, lookahead, new_gates, passes, formulas, std::getenv("SBOXGEN_OBSERVABLE") != nullptr};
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
  if ((argc >= 5 && argc <= 7) && std::string(argv[1]) == "--resynth") {
    const int box = std::atoi(argv[2]) - 1;
    const std::uint64_t seed = std::strtoull(argv[3], nullptr, 10);
    ResynthOptions o;
    o.minutes = std::atoi(argv[4]);
    if (argc >= 6) o.threads = std::atoi(argv[5]);
    if (argc >= 7) o.max_size = std::atoi(argv[6]);
    if (const char* v = std::getenv("SBOXGEN_MIN")) o.min_size = std::atoi(v);
    if (const char* v = std::getenv("SBOXGEN_EXTRA")) o.extra = std::atoi(v);
    if (const char* v = std::getenv("SBOXGEN_SECONDS")) o.seconds = std::atoi(v);
    if (const char* v = std::getenv("SBOXGEN_CONE")) o.cone_percent = std::atoi(v);
    if (const char* v = std::getenv("SBOXGEN_SYMMETRY")) o.symmetry = std::atoi(v) != 0;
    if (const char* v = std::getenv("SBOXGEN_FANOUT_FREE")) o.fanout_free_percent = std::atoi(v);
    if (const char* v = std::getenv("SBOXGEN_FANOUT_FREE_EXTRA")) o.fanout_free_extra = std::atoi(v);
    if (const char* v = std::getenv("SBOXGEN_INPUTS")) o.max_inputs = std::atoi(v);
    if (const char* v = std::getenv("SBOXGEN_TOP")) o.top_percent = std::atoi(v);
    if (const char* v = std::getenv("SBOXGEN_DOWNSTREAM")) o.downstream = std::atoi(v) != 0;
    if (const char* v = std::getenv("SBOXGEN_SOLVER")) o.solver = v;
    if (box < 0 || box > 7 || o.minutes < 0 || o.threads < 1 || o.threads > 64 || o.max_size < o.min_size ||
        o.max_size > 12) {
      return 2;
    }
    Circuit start = BoxCircuit(box);
    if (const char* v = std::getenv("SBOXGEN_START")) {
      Choice choice{};
      unsigned long long start_seed = 0;
      if (std::sscanf(v, "%llu %d %d %d %d", &start_seed, &choice.lookahead, &choice.new_gates, &choice.passes,
                      &choice.formulas) != 5) {
        return 2;
      }
      choice.seed = start_seed;
      start = Build(box, choice);
    }
    const Circuit c = Resynthesize(start, box, seed, o);
    if (!Verify(c, box)) {
      std::fprintf(stderr, "sboxgen: circuit for S%d does not match its table\n", box + 1);
      return 1;
    }
    std::printf("// S%d: %d gates (from %d), %d live, %d stack accesses on 8 registers\n%s\n", box + 1,
                c.Gates(), start.Gates(), c.live, c.spills, Record(c).c_str());
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "--rebuild") {
    const int box = std::atoi(argv[2]) - 1;
    const int minutes = std::atoi(argv[4]);
    if (box < 0 || box > 7 || minutes < 0) return 2;
    const Circuit start = BoxCircuit(box);
    const Circuit c = RebuildOutputs(start, box, std::strtoull(argv[3], nullptr, 10), minutes);
    if (!Verify(c, box)) {
      std::fprintf(stderr, "sboxgen: circuit for S%d does not match its table\n", box + 1);
      return 1;
    }
    std::printf("// S%d: %d gates (from %d), %d live, %d stack accesses on 8 registers\n%s\n", box + 1,
                c.Gates(), start.Gates(), c.live, c.spills, Record(c).c_str());
    return 0;
  }
  if ((argc == 3 && std::string(argv[1]) == "--resub") || (argc == 5 && std::string(argv[1]) == "--walk")) {
    const int box = std::atoi(argv[2]) - 1;
    if (box < 0 || box > 7) return 2;
    const Circuit start = BoxCircuit(box);
    const char* mode = std::getenv("SBOXGEN_RESUB");
    const int m = mode ? std::atoi(mode) : 0;
    Circuit c = Resubstitute(PeepholeObservable(start), m & 1, m & 2);
    if (argc == 5) c = Walk(c, box, std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]), m & 1, m & 2);
    if (!MeetsTables(c, box)) return 1;
    Random random = Seeded(kBoxChoices[box].seed);
    Schedule(c, random, 4096);
    Reorder(c, random, 200000);
    c = InOrder(c);
    if (!Verify(c, box)) return 1;
    std::printf("// S%d: %d gates (from %d), %d live, %d stack accesses on 8 registers\n%s\n", box + 1,
                c.Gates(), start.Gates(), c.live, c.spills, Record(c).c_str());
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--observable") {
    const int box = std::atoi(argv[2]) - 1;
    if (box < 0 || box > 7) return 2;
    const Circuit start = BoxCircuit(box);
    Circuit c = PeepholeObservable(start);
    if (!MeetsTables(c, box)) return 1;
    Random random = Seeded(kBoxChoices[box].seed);
    Schedule(c, random, 4096);
    Reorder(c, random, 200000);
    c = InOrder(c);
    if (!Verify(c, box)) return 1;
    std::printf("// S%d: %d gates (from %d), %d live, %d stack accesses on 8 registers\n%s\n", box + 1,
                c.Gates(), start.Gates(), c.live, c.spills, Record(c).c_str());
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "--reorder") {
    const int box = std::atoi(argv[2]) - 1;
    if (box < 0 || box > 7) return 2;
    Random random = Seeded(std::strtoull(argv[3], nullptr, 10));
    Circuit c = BoxCircuit(box);
    const int before = c.spills;
    Reorder(c, random, std::atoi(argv[4]));
    c = InOrder(c);
    if (!Verify(c, box)) return 1;
    std::printf("// S%d: %d gates, %d live, %d stack accesses on 8 registers (from %d)\n%s\n", box + 1,
                c.Gates(), c.live, c.spills, before, Record(c).c_str());
    return 0;
  }
  if (argc != 1) {
    std::fprintf(stderr,
                 "usage: sboxgen > des_sbox_circuits.h\n"
                 "       sboxgen --search BOX FIRST-SEED COUNT LOOKAHEAD NEW_GATES PASSES FORMULAS [THREADS]\n");
    return 2;
  }
  Circuit circuits[8], wide[8];
  Allocation narrow[8];
  int total = 0;
  for (int box = 0; box < 8; ++box) {
    circuits[box] = BoxCircuit(box);
    // The wide set: the same gates in an order for sixteen registers.
    wide[box] = circuits[box];
    Random random = Seeded(kBoxChoices[box].seed);
    Schedule(wide[box], random, 4096, 16);
    // The narrow set: an order and allocation for eight registers.
    narrow[box] = ScheduleNarrow(circuits[box], random, 256, 20000);
    if (!Verify(wide[box], box)) {
      std::fprintf(stderr, "sboxgen: circuit for S%d does not match its table\n", box + 1);
      return 1;
    }
    if (!Verify(circuits[box], box)) {
      std::fprintf(stderr, "sboxgen: circuit for S%d does not match its table\n", box + 1);
      return 1;
    }
    total += circuits[box].Gates();
    std::fprintf(stderr,
                 "S%d: %d gates; narrow: %d live, %d stack accesses on 8 registers, %d inputs made again; "
                 "wide: %d live, %d on 16\n",
                 box + 1, circuits[box].Gates(), circuits[box].live, circuits[box].spills, narrow[box].remade,
                 wide[box].live, wide[box].spills);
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
      "// where kDesSboxInputFlip[N - 1] has bit 5 - k set; it is called where the\n"
      "// circuit first needs the input and, in the narrow set, again where the\n"
      "// input is needed after a stretch without it, rather than keeping it on\n"
      "// the stack. Ops supplies the gates as static functions on W: And, Or,\n"
      "// Xor, AndNot(a, b) = a & ~b. There is no NOT: the engines fold the\n"
      "// complements into the round keys. The gates are in an order that keeps\n"
      "// few values live (the count is per box below).\n"
      "// Gates per box: ");
  for (int box = 0; box < 8; ++box) std::printf("%sS%d %d", box ? ", " : "", box + 1, circuits[box].Gates());
  std::printf("; %d in all.\n", total);
  std::printf("// How each was found (sboxgen's modes):\n");
  for (int box = 0; box < 8; ++box) std::printf("//   S%d: %s.\n", box + 1, kFound[box]);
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
  std::printf(
      "// Each box comes in two orders of the same gates: the wide set (DesSboxN) for\n"
      "// machines with sixteen vector registers or more, the narrow set\n"
      "// (DesSboxNNarrow) ordered to spill less on eight, as 32-bit x86 has. Builds\n"
      "// for 32-bit x86 use the narrow set; QUORVEL_DES_SBOX_NARROW=1 (or 0) makes\n"
      "// any build use it (or not), so that the tests can run it natively.\n"
      "#if defined(QUORVEL_DES_SBOX_NARROW)\n"
      "inline constexpr bool kDesSboxNarrow = QUORVEL_DES_SBOX_NARROW != 0;\n"
      "#elif defined(__i386__) || defined(_M_IX86)\n"
      "inline constexpr bool kDesSboxNarrow = true;\n"
      "#else\n"
      "inline constexpr bool kDesSboxNarrow = false;\n"
      "#endif\n\n");
  for (int box = 0; box < 8; ++box) Emit(wide[box], box, "", 16);
  for (int box = 0; box < 8; ++box) Emit(circuits[box], box, "Narrow", 8, &narrow[box]);
  std::printf(
      "// Box B (1..8) of the above, from the narrow set when Narrow.\n"
      "template <int B, class Ops, class W, bool Narrow = kDesSboxNarrow, class In>\n"
      "inline void DesSbox(const In& in, W& y1, W& y2, W& y3, W& y4) {\n");
  for (int box = 0; box < 8; ++box) {
    std::printf("  %sif constexpr (B == %d) {\n"
                "    if constexpr (Narrow) {\n"
                "      DesSbox%dNarrow<Ops>(in, y1, y2, y3, y4);\n"
                "    } else {\n"
                "      DesSbox%d<Ops>(in, y1, y2, y3, y4);\n"
                "    }\n"
                "  }",
                box ? " else " : "", box + 1, box + 1, box + 1);
  }
  std::printf("\n}\n\n}  // namespace quorvel::bitslice\n\n#endif  // QUORVEL_DES_DES_SBOX_CIRCUITS_H\n");
  return 0;
}
