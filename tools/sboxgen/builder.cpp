#include "builder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "rewrite.h"
#include "schedule.h"

namespace sboxgen {
namespace {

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
          const int h = static_cast<int>(
              Apply(op, static_cast<TruthTable>(x), static_cast<TruthTable>(y)) & 0xFF);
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
          } gates[5] = {{Op::kAnd, x, y},
                        {Op::kOr, x, y},
                        {Op::kXor, x, y},
                        {Op::kAndNot, x, y},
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
      : random_(&random),
        lookahead_(lookahead),
        new_gates_(new_gates),
        formulas_(formulas),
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
          if (node >= 0 &&
              (formula_node < 0 || trial.circuit_.nodes.size() < formula.circuit_.nodes.size())) {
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
    fits.erase(std::remove_if(fits.begin(), fits.end(),
                              [&](std::uint16_t g) { return table.cost[g] > least + 1; }),
               fits.end());
    std::stable_sort(fits.begin(), fits.end(), [&](std::uint16_t x, std::uint16_t y) {
      return table.cost[x] < table.cost[y];
    });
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
    for (int i = count - 1; i > 0; --i)
      std::swap(forms[i], forms[random_->Below(static_cast<unsigned>(i + 1))]);
    for (int i = 0; i < count; ++i) {
      if (int u = Cheap(forms[i].u, forms[i].u_care); u >= 0) return Add(forms[i].op, g, u);
    }
    const Form& form = forms[0];
    const int h = Make(form.u, form.h_care, rest);
    const int u =
        on_one ? Add(Op::kAnd, h, static_cast<int>(s)) : Add(Op::kAndNot, h, static_cast<int>(s));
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
          if (Matches(x & y, f, care)) {
            a_out = a;
            b_out = b;
            op = Op::kAnd;
            return true;
          }
          if (Matches(x | y, f, care)) {
            a_out = a;
            b_out = b;
            op = Op::kOr;
            return true;
          }
          if (Matches(x ^ y, f, care)) {
            a_out = a;
            b_out = b;
            op = Op::kXor;
            return true;
          }
        }
        if (Matches(x & ~y, f, care)) {
          a_out = a;
          b_out = b;
          op = Op::kAndNot;
          return true;
        }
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

}  // namespace

Circuit Rebuild(const Circuit& c, int box, int m, Random& random, const Choice& choice) {
  Circuit others = c;
  others.outputs[m] = others.outputs[(m + 1) % 4];
  Builder builder(random, choice.lookahead, choice.new_gates, choice.formulas, DropDead(others));
  builder.circuit().outputs[m] = builder.Make(OutputTable(box, m, c.flip), kAll, 0x3F);
  return Peephole(DropDead(builder.circuit()));
}

Circuit Build(int box, const Choice& choice) {
  Random random = Seeded(choice.seed);
  const std::vector<int> zeros = ZeroInputs(box);
  Builder builder(random, choice.lookahead, choice.new_gates, choice.formulas);
  const int flip = zeros[random.Below(static_cast<unsigned>(zeros.size()))];
  int order[4] = {0, 1, 2, 3};
  for (int i = 3; i > 0; --i)
    std::swap(order[i], order[random.Below(static_cast<unsigned>(i + 1))]);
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
    const Choice choice{0, 1 + static_cast<int>(random.Below(3)),
                        2 + static_cast<int>(random.Below(2)), 0, formulas[random.Below(4)]};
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
  return OrderForEightRegisters(best, random);
}

}  // namespace sboxgen
