#include "resynthesis.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "random.h"
#include "rewrite.h"
#include "schedule.h"

namespace sboxgen {
namespace {

struct Window {
  std::vector<int> gates;
  std::vector<int> inputs;  // the cut, then any further nodes offered as operands
  std::vector<int> outputs;
};

// Completes a window from its gates (in[n] set for each): false if some
// operand of the window depends on it (it is not convex) or its cut has more
// than `max_inputs` nodes. Up to `extra` further nodes that do not depend on
// it are offered as operands.
bool FinishWindow(const Circuit& c, const std::vector<std::vector<int>>& readers,
                  const std::vector<bool>& is_output, const std::vector<bool>& in,
                  std::vector<int> gates, Random& random, int extra, int max_inputs, Window& w) {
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
    if (!in[n] && !tainted[n] && std::find(cut.begin(), cut.end(), n) == cut.end())
      others.push_back(n);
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
          if (widened == least && std::find(next.begin(), next.end(), n) == next.end())
            next.push_back(n);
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
            if ((in[a] || in_cut[a]) && (in[b] || in_cut[b]))
              offer(r, cut_size - (in_cut[r] ? 1 : 0));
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
      if (!downstream && std::find(points_.begin(), points_.end(), point) != points_.end())
        continue;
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
          for (int t = 0; t < rows; ++t)
            Clause({-v, wants_[t][m] ? values_[i][t] : -values_[i][t]});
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
          for (std::size_t earlier = 0; earlier < k; ++earlier)
            Clause({-select_[i][k], -select_[i + 1][earlier]});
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
  void Decode(const std::vector<bool>& model, std::vector<Node>& gates,
              std::vector<int>& outputs) const {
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
        case 4:
          op = Op::kAnd;
          break;
        case 7:
          op = Op::kOr;
          break;
        case 3:
          op = Op::kXor;
          break;
        case 2:
          op = Op::kAndNot;
          break;  // a & ~b
        case 1:
          op = Op::kAndNot;
          std::swap(a, b);
          break;  // b & ~a
        default:
          break;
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
    for (std::size_t m = 0; m < w.outputs.size(); ++m)
      output_of[w.outputs[m]] = static_cast<int>(m);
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
      if (in[n] || (!in[c.nodes[n].a] && !in[c.nodes[n].b] && z[c.nodes[n].a].empty() &&
                    z[c.nodes[n].b].empty())) {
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
    if (node < n_)
      return points_[static_cast<std::size_t>(t)][static_cast<std::size_t>(node)] != (p != 0)
                 ? false
                 : true;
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
  const std::string command =
      "timeout " + std::to_string(seconds) + " " + solver + " " + file + " 2>/dev/null";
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
  auto global = [&](int local) {
    return local < n ? w.inputs[static_cast<std::size_t>(local)] : base + local - n;
  };
  for (const Node& g : gates) nodes.push_back({0, g.op, global(g.a), global(g.b)});
  std::vector<int> map(nodes.size());
  for (std::size_t k = 0; k < nodes.size(); ++k) map[k] = static_cast<int>(k);
  for (std::size_t m = 0; m < w.outputs.size(); ++m)
    map[static_cast<std::size_t>(w.outputs[m])] = global(outputs[m]);
  for (std::size_t k = 6; k < static_cast<std::size_t>(base); ++k) {
    nodes[k].a = map[static_cast<std::size_t>(nodes[k].a)];
    nodes[k].b = map[static_cast<std::size_t>(nodes[k].b)];
  }
  int outs[4];
  for (int m = 0; m < 4; ++m) outs[m] = map[static_cast<std::size_t>(c.outputs[m])];
  return FromDag(nodes, outs, c.flip);
}

}  // namespace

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
          "/tmp/sboxgen-" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
          std::to_string(t) + ".cnf";
      Circuit c;
      {
        std::lock_guard<std::mutex> lock(mutex);
        c = best;
      }
      while (std::chrono::steady_clock::now() < stop) {
        for (int round = 0; round < 64 && std::chrono::steady_clock::now() < stop; ++round) {
          const int size =
              o.min_size +
              static_cast<int>(random.Below(static_cast<unsigned>(o.max_size - o.min_size + 1)));
          Window w;
          const int kind = static_cast<int>(random.Below(100));
          const bool cone = kind < o.cone_percent + o.fanout_free_percent + o.top_percent;
          const bool fanout_free = kind < o.fanout_free_percent;
          const bool top = cone && kind >= o.cone_percent + o.fanout_free_percent;
          if (!ChooseWindow(c, random, size, fanout_free ? o.fanout_free_extra : o.extra,
                            o.max_inputs, cone, fanout_free, w, top)) {
            continue;
          }
          const int r = random.Below(4) == 0 ? size : size - 1;
          const Encoding e(c, w, r, o.downstream, o.symmetry);
          std::vector<bool> model;
          const auto began = std::chrono::steady_clock::now();
          const bool sat = Solve(e, o.solver, o.seconds, file, model);
          if (std::getenv("SBOXGEN_TRACE")) {
            std::fprintf(
                stderr, "%s size %d inputs %zu outputs %zu r %d: %s %.2fs\n",
                fanout_free ? "ffc"
                : top       ? "top"
                : cone      ? "cone"
                            : "walk",
                size, w.inputs.size(), w.outputs.size(), r, sat ? "sat" : "no",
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

}  // namespace sboxgen
