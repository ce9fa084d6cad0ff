#include "record.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "schedule.h"

namespace sboxgen {
namespace {

char OpChar(Op op) {
  switch (op) {
    case Op::kAnd:
      return '&';
    case Op::kOr:
      return '|';
    case Op::kXor:
      return '^';
    case Op::kAndNot:
      return '-';
    case Op::kInput:
      break;
  }
  return '?';
}

}  // namespace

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
      case '&':
        op = Op::kAnd;
        break;
      case '|':
        op = Op::kOr;
        break;
      case '^':
        op = Op::kXor;
        break;
      case '-':
        op = Op::kAndNot;
        break;
      default:
        return false;
    }
    s = end + 1;
    const long b = std::strtol(s, &end, 10);
    if (end == s) return false;
    s = end;
    const long size = static_cast<long>(nodes.size());
    if (a < 0 || b < 0 || a >= size || b >= size) return false;
    nodes.push_back(
        {Apply(op, nodes[static_cast<std::size_t>(a)].tt, nodes[static_cast<std::size_t>(b)].tt),
         op, static_cast<int>(a), static_cast<int>(b)});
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

std::string Record(const Circuit& c) {
  std::string s = "    {" + std::to_string(c.flip) + ", {";
  for (int m = 0; m < 4; ++m) s += (m ? ", " : "") + std::to_string(c.outputs[m]);
  s += "},\n     \"";
  int width = 6;
  for (std::size_t n = 6; n < c.nodes.size(); ++n) {
    std::string gate =
        std::to_string(c.nodes[n].a) + OpChar(c.nodes[n].op) + std::to_string(c.nodes[n].b);
    if (width + gate.size() + 1 > 100) {
      s += "\"\n     \"";
      width = 6;
    }
    s += gate + (n + 1 < c.nodes.size() ? " " : "");
    width += static_cast<int>(gate.size()) + 1;
  }
  return s + "\"},";
}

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

}  // namespace sboxgen
