#include "rewrite.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "record.h"

namespace sboxgen {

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
          if (a < b && (x & y) == f)
            op = Op::kAnd;
          else if (a < b && (x | y) == f)
            op = Op::kOr;
          else if (a < b && (x ^ y) == f)
            op = Op::kXor;
          else if ((x & ~y) == f)
            op = Op::kAndNot;
          else
            continue;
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
      auto try_nodes = [&](std::vector<Node> nodes, int(&outs)[4]) {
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
bool RewriteGate(Circuit& c, int n, bool inside, bool chains, Random* random, int slack) {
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
  std::stable_sort(terms.begin(), terms.end(), [](const Term& l, const Term& r) {
    return l.tt != r.tt ? l.tt < r.tt : l.cost < r.cost;
  });
  terms.erase(std::unique(terms.begin(), terms.end(),
                          [](const Term& l, const Term& r) { return l.tt == r.tt; }),
              terms.end());
  if (random) {
    for (std::size_t i = terms.size(); i > 1; --i)
      std::swap(terms[i - 1], terms[random->Below(static_cast<unsigned>(i))]);
  }
  std::stable_sort(terms.begin(), terms.end(),
                   [](const Term& l, const Term& r) { return l.cost < r.cost; });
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
        if (t1.cost + t2.cost == 0 && nodes[n].op == before.op && nodes[n].a == before.a &&
            nodes[n].b == before.b) {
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
Circuit Resubstitute(Circuit c, bool inside, bool chains) {
  for (bool changed = true; changed;) {
    changed = false;
    for (int n = static_cast<int>(c.nodes.size()) - 1; n >= 6 && !changed; --n) {
      changed = RewriteGate(c, n, inside, chains, nullptr);
    }
  }
  return c;
}

// A walk of rewrites: a random gate is rewritten by RewriteGate in a random
// order taking no more gates (one time in 16, one more), then the circuit is
// resubstituted; the result is kept, and the walk goes back to the smallest
// circuit when it is two gates above it. Runs for `minutes`, reports each
// smaller circuit (with its record, to standard error), and returns the
// smallest.
Circuit Walk(const Circuit& start, int box, std::uint64_t seed, int minutes, bool inside,
             bool chains) {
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
      std::fprintf(stderr, "S%d: %d gates after %ld moves\n%s\n", box + 1, best.Gates(), moves,
                   Record(best).c_str());
    } else if (c.Gates() >= best.Gates() + 2) {
      c = best;
    }
  }
  std::fprintf(stderr, "S%d: %ld moves\n", box + 1, moves);
  return best;
}

}  // namespace sboxgen
