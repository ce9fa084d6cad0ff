#include "circuit.h"

namespace sboxgen {

TruthTable Apply(Op op, TruthTable a, TruthTable b) {
  switch (op) {
    case Op::kAnd:
      return a & b;
    case Op::kOr:
      return a | b;
    case Op::kXor:
      return a ^ b;
    case Op::kAndNot:
      return a & ~b;
    case Op::kInput:
      break;
  }
  return 0;
}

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

}  // namespace sboxgen
