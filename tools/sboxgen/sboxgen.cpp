// sboxgen: derives Boolean circuits for the eight DES S-boxes from their
// FIPS 46-3 tables and writes them as C++ (src/des/des_sbox_circuits.h) for
// the bitsliced engines.
//
// A function of the six S-box inputs is a 64-bit truth table: bit j is its
// value at input j, where input j has b1 as its most significant bit and b6
// as its least. Each output is built by a randomised multiplexer
// decomposition with don't-cares:
//
//   - a target (f, care) is met by any node of the circuit that agrees with f
//     wherever `care` is set; failing that, by one new gate over two existing
//     nodes (AND, OR, XOR, ANDNOT, or a NOT of one node);
//   - otherwise an input s is chosen as selector, one half of the inputs
//     (s = 0 or s = 1) is met first by g, and the other half is patched with
//     g ^ (h & s'), g | (h & s') or g & ~(h & s') (s' being s or ~s), whichever
//     leaves h the most freedom.
//
// The four outputs of a box share one node list, so later outputs reuse the
// sub-terms of earlier ones. Many runs with different selector choices and
// output orders are made from a fixed seed, and the smallest circuit wins; a
// final pass folds NOT gates into ANDNOT where it can. Every circuit is
// checked against its table before it is written.
//
// Usage: sboxgen [runs-per-box [lookahead-levels]]   (defaults 20 and 3: every
// selector choice is tried in full at the top three levels of each output,
// below them the choice is random. The committed header uses
// the default). Output goes to standard output; the gate counts to standard
// error.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using TruthTable = std::uint64_t;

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

enum class Op { kInput, kAnd, kOr, kXor, kAndNot, kNot };

struct Node {
  TruthTable tt;
  Op op;
  int a;
  int b;
};

struct Circuit {
  std::vector<Node> nodes;  // nodes 0..5 are the inputs b1..b6
  int outputs[4] = {0, 0, 0, 0};
  int Gates() const { return static_cast<int>(nodes.size()) - 6; }
};

TruthTable Apply(Op op, TruthTable a, TruthTable b) {
  switch (op) {
    case Op::kAnd: return a & b;
    case Op::kOr: return a | b;
    case Op::kXor: return a ^ b;
    case Op::kAndNot: return a & ~b;
    case Op::kNot: return ~a;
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

// Truth table of output bit m (0 is the most significant) of box `box`.
TruthTable OutputTable(int box, int m) {
  TruthTable t = 0;
  for (int j = 0; j < 64; ++j) {
    const int row = ((j >> 4) & 2) | (j & 1);
    const int column = (j >> 1) & 15;
    if ((kSboxes[box][16 * row + column] >> (3 - m)) & 1) t |= TruthTable{1} << j;
  }
  return t;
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

class Builder {
 public:
  Builder(Random& random, int lookahead) : random_(&random), lookahead_(lookahead) {
    for (int k = 0; k < 6; ++k) circuit_.nodes.push_back({InputTable(k), Op::kInput, -1, -1});
  }

  Circuit& circuit() { return circuit_; }

  // A node that agrees with f wherever `care` is set; `free` are the inputs
  // not yet used as a selector on this path.
  int Make(TruthTable f, TruthTable care, unsigned free) {
    if (int n = Find(f, care); n >= 0) return n;
    if (int n = OneGate(f, care); n >= 0) return n;
    unsigned candidates[6];
    unsigned count = 0;
    for (unsigned k = 0; k < 6; ++k) {
      if (free & (1u << k)) candidates[count++] = k;
    }
    if (count == 0) {
      // Every selector is used up: at most one input point remains cared
      // for, so some input or its complement meets it (found above).
      std::fprintf(stderr, "sboxgen: no node for a single point\n");
      std::exit(1);
    }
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

  // Meets (f, care) by choosing input s as the selector; `on_one` says which
  // half is met first (s = 0 when on_one) and which is patched.
  int Decompose(TruthTable f, TruthTable care, unsigned free, unsigned s, bool on_one) {
    const TruthTable select = on_one ? circuit_.nodes[s].tt : ~circuit_.nodes[s].tt;
    const unsigned rest = free & ~(1u << s);
    const int g = Make(f, care & ~select, rest);
    const TruthTable gt = circuit_.nodes[g].tt;
    const TruthTable patch = care & select;
    if (((gt ^ f) & patch) == 0) return g;
    // g | (h & s'): g may only be set where f is.
    if ((gt & ~f & patch) == 0) {
      const int h = Make(f, patch & ~gt, rest);
      return Add(Op::kOr, g, Select(h, static_cast<int>(s), on_one));
    }
    // g & ~(h & s'): g must be set wherever f is.
    if ((~gt & f & patch) == 0) {
      const int h = Make(~f, patch & gt, rest);
      return Add(Op::kAndNot, g, Select(h, static_cast<int>(s), on_one));
    }
    // g ^ (h & s').
    const int h = Make(f ^ gt, patch, rest);
    return Add(Op::kXor, g, Select(h, static_cast<int>(s), on_one));
  }

 private:
  int Select(int h, int s, bool on_one) {
    return on_one ? Add(Op::kAnd, h, s) : Add(Op::kAndNot, h, s);
  }

  int Add(Op op, int a, int b) {
    const TruthTable tt = Apply(op, circuit_.nodes[a].tt, op == Op::kNot ? 0 : circuit_.nodes[b].tt);
    for (std::size_t n = 0; n < circuit_.nodes.size(); ++n) {
      if (circuit_.nodes[n].tt == tt) return static_cast<int>(n);
    }
    circuit_.nodes.push_back({tt, op, a, b});
    return static_cast<int>(circuit_.nodes.size()) - 1;
  }

  int Find(TruthTable f, TruthTable care) const {
    for (std::size_t n = 0; n < circuit_.nodes.size(); ++n) {
      if (((circuit_.nodes[n].tt ^ f) & care) == 0) return static_cast<int>(n);
    }
    return -1;
  }

  int OneGate(TruthTable f, TruthTable care) {
    const auto& nodes = circuit_.nodes;
    const int size = static_cast<int>(nodes.size());
    for (int a = 0; a < size; ++a) {
      if (((~nodes[a].tt ^ f) & care) == 0) return Add(Op::kNot, a, -1);
    }
    // Start the pair scan at a random place so that runs differ.
    const int offset = static_cast<int>(random_->Below(static_cast<unsigned>(size)));
    for (int i = 0; i < size; ++i) {
      const int a = (i + offset) % size;
      const TruthTable x = nodes[a].tt;
      for (int b = 0; b < size; ++b) {
        if (b == a) continue;
        const TruthTable y = nodes[b].tt;
        if (b > a) {
          if ((((x & y) ^ f) & care) == 0) return Add(Op::kAnd, a, b);
          if ((((x | y) ^ f) & care) == 0) return Add(Op::kOr, a, b);
          if ((((x ^ y) ^ f) & care) == 0) return Add(Op::kXor, a, b);
        }
        if ((((x & ~y) ^ f) & care) == 0) return Add(Op::kAndNot, a, b);
      }
    }
    return -1;
  }

  Random* random_;
  int lookahead_;
  Circuit circuit_;
};

// Rewrites AND(a, NOT b) as ANDNOT(a, b) and XOR(NOT a, NOT b) as XOR(a, b),
// then drops nodes no output needs.
Circuit Simplify(const Circuit& in) {
  Circuit c = in;
  auto& nodes = c.nodes;
  for (auto& node : nodes) {
    if (node.op == Op::kAnd) {
      if (nodes[node.b].op == Op::kNot) {
        node = {node.tt, Op::kAndNot, node.a, nodes[node.b].a};
      } else if (nodes[node.a].op == Op::kNot) {
        node = {node.tt, Op::kAndNot, node.b, nodes[node.a].a};
      }
    } else if (node.op == Op::kAndNot && nodes[node.b].op == Op::kNot) {
      node = {node.tt, Op::kAnd, node.a, nodes[node.b].a};
    } else if (node.op == Op::kXor && nodes[node.a].op == Op::kNot &&
               nodes[node.b].op == Op::kNot) {
      node = {node.tt, Op::kXor, nodes[node.a].a, nodes[node.b].a};
    }
  }
  std::vector<bool> live(nodes.size(), false);
  for (int o : c.outputs) live[o] = true;
  for (int n = static_cast<int>(nodes.size()) - 1; n >= 6; --n) {
    if (!live[n]) continue;
    live[nodes[n].a] = true;
    if (nodes[n].op != Op::kNot) live[nodes[n].b] = true;
  }
  std::vector<int> index(nodes.size(), -1);
  Circuit out;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    if (n >= 6 && !live[n]) continue;
    Node node = nodes[n];
    if (n >= 6) {
      node.a = index[node.a];
      if (node.op != Op::kNot) node.b = index[node.b];
    }
    index[n] = static_cast<int>(out.nodes.size());
    out.nodes.push_back(node);
  }
  for (int m = 0; m < 4; ++m) out.outputs[m] = index[c.outputs[m]];
  return out;
}

// Evaluates the circuit from its inputs and compares every output with the
// table.
bool Verify(const Circuit& c, int box) {
  std::vector<TruthTable> value(c.nodes.size());
  for (std::size_t n = 0; n < c.nodes.size(); ++n) {
    const Node& node = c.nodes[n];
    value[n] = node.op == Op::kInput
                   ? InputTable(static_cast<int>(n))
                   : Apply(node.op, value[node.a], node.op == Op::kNot ? 0 : value[node.b]);
  }
  for (int m = 0; m < 4; ++m) {
    if (value[c.outputs[m]] != OutputTable(box, m)) return false;
  }
  return true;
}

Circuit BestCircuit(int box, int runs, int lookahead, Random& random) {
  Circuit best;
  bool have = false;
  for (int run = 0; run < runs; ++run) {
    Builder builder(random, lookahead);
    int order[4] = {0, 1, 2, 3};
    for (int i = 3; i > 0; --i) std::swap(order[i], order[random.Below(static_cast<unsigned>(i + 1))]);
    for (int m : order) {
      builder.circuit().outputs[m] = builder.Make(OutputTable(box, m), ~TruthTable{0}, 0x3F);
    }
    Circuit c = Simplify(builder.circuit());
    if (!have || c.Gates() < best.Gates()) {
      best = c;
      have = true;
    }
  }
  if (!Verify(best, box)) {
    std::fprintf(stderr, "sboxgen: circuit for S%d does not match its table\n", box + 1);
    std::exit(1);
  }
  return best;
}

std::string Name(int n) {
  std::string name(1, n < 6 ? 'x' : 't');
  name += std::to_string(n + 1);
  return name;
}

void Emit(const Circuit& c, int box) {
  std::printf("// S%d: %d gates.\n", box + 1, c.Gates());
  std::printf("template <class Ops, class W>\n");
  std::printf(
      "inline void DesSbox%d(W x1, W x2, W x3, W x4, W x5, W x6, W& y1, W& y2, W& y3, "
      "W& y4) {\n",
      box + 1);
  for (std::size_t n = 6; n < c.nodes.size(); ++n) {
    const Node& node = c.nodes[n];
    const char* op = "";
    switch (node.op) {
      case Op::kAnd: op = "And"; break;
      case Op::kOr: op = "Or"; break;
      case Op::kXor: op = "Xor"; break;
      case Op::kAndNot: op = "AndNot"; break;
      case Op::kNot: op = "Not"; break;
      case Op::kInput: break;
    }
    if (node.op == Op::kNot) {
      std::printf("  const W %s = Ops::Not(%s);\n", Name(static_cast<int>(n)).c_str(),
                  Name(node.a).c_str());
    } else {
      std::printf("  const W %s = Ops::%s(%s, %s);\n", Name(static_cast<int>(n)).c_str(), op,
                  Name(node.a).c_str(), Name(node.b).c_str());
    }
  }
  for (int m = 0; m < 4; ++m) {
    std::printf("  y%d = Ops::Xor(y%d, %s);\n", m + 1, m + 1, Name(c.outputs[m]).c_str());
  }
  std::printf("}\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  int lookahead = 3;
  if (argc > 1) runs = std::atoi(argv[1]);
  if (argc > 2) lookahead = std::atoi(argv[2]);
  if (runs < 1) {
    std::fprintf(stderr, "usage: sboxgen [runs-per-box]\n");
    return 2;
  }
  Random random{0x51D3C0DE2026ULL};
  Circuit circuits[8];
  int total = 0;
  for (int box = 0; box < 8; ++box) {
    circuits[box] = BestCircuit(box, runs, lookahead, random);
    total += circuits[box].Gates();
    std::fprintf(stderr, "S%d: %d gates\n", box + 1, circuits[box].Gates());
  }
  std::fprintf(stderr, "total: %d gates, %.1f per box\n", total, total / 8.0);

  std::printf(
      "// Boolean circuits of the DES S-boxes S1..S8, generated by tools/sboxgen from\n"
      "// the FIPS 46-3 tables. Do not edit: rebuild the sboxgen target and run\n"
      "//   sboxgen > src/des/des_sbox_circuits.h\n"
      "// (the test sbox_circuits_up_to_date checks that this file is its output).\n"
      "//\n"
      "// DesSboxN<Ops>(x1..x6, y1..y4) takes the box's six inputs b1..b6 and XORs its\n"
      "// four outputs, most significant first, into y1..y4. Ops supplies the gates\n"
      "// as static functions on W: And, Or, Xor, AndNot(a, b) = a & ~b, Not.\n"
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
  for (int box = 0; box < 8; ++box) Emit(circuits[box], box);
  std::printf(
      "// Box B (1..8) of the above.\n"
      "template <int B, class Ops, class W>\n"
      "inline void DesSbox(W x1, W x2, W x3, W x4, W x5, W x6, W& y1, W& y2, W& y3, W& y4) {\n");
  for (int box = 0; box < 8; ++box) {
    std::printf("  %sif constexpr (B == %d) {\n    DesSbox%d<Ops>(x1, x2, x3, x4, x5, x6, y1, y2, y3, y4);\n  }",
                box ? " else " : "", box + 1, box + 1);
  }
  std::printf("\n}\n\n}  // namespace quorvel::bitslice\n\n#endif  // QUORVEL_DES_DES_SBOX_CIRCUITS_H\n");
  return 0;
}
