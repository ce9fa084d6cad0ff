// A circuit of one S-box: its gates over the six inputs, its four outputs and
// its input constant. The gates are AND, OR, XOR and ANDNOT(a, b) = a & ~b;
// there is no NOT. None of these gates can turn all-zero inputs into a one,
// so a circuit of them is zero at input 0. Each box is therefore built on
// its inputs XORed with a constant c at which all four outputs are zero
// (every row of a box has one such column): the circuit computes S(x ^ c),
// and the engines fold c into the round keys, which are XORed into the
// inputs anyway (kDesSboxInputFlip in the header).
#ifndef SBOXGEN_CIRCUIT_H
#define SBOXGEN_CIRCUIT_H

#include <vector>

#include "truth_tables.h"

namespace sboxgen {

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
  int flip = 0;            // the input constant c
  std::vector<int> order;  // the gate nodes in the order they are emitted
  int live = 0;            // most values live at once in that order
  int spills = 0;          // its stack traffic on eight registers
  int Gates() const { return static_cast<int>(nodes.size()) - 6; }
};

// The table of gate `op` over operands of tables a and b.
TruthTable Apply(Op op, TruthTable a, TruthTable b);

// Drops the nodes no output needs, keeping the order of the rest.
Circuit DropDead(const Circuit& c);

// The gates `c` has in topological order from a node list whose gates may
// come in any order (inputs 0..5 first), dropping those no output needs.
Circuit FromDag(const std::vector<Node>& nodes, const int (&outputs)[4], int flip);

// True when every output of c is its box output's table (in any order of
// evaluation: the nodes' tables are compared).
bool MeetsTables(const Circuit& c, int box);

// Evaluates the circuit from its inputs in c.order and compares every output
// with the table: false also when c.order is not an order of all its gates.
bool Verify(const Circuit& c, int box);

}  // namespace sboxgen

#endif  // SBOXGEN_CIRCUIT_H
