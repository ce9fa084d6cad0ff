// The improvement of circuits by exact resynthesis: windows of a few gates
// are replaced by fewer gates that a SAT solver finds, the gates that depend
// on the window encoded too, so that the window's outputs may change
// wherever no box output sees it; the peephole with don't-cares and the
// resubstitution (rewrite.h) go with it.
//
// A window is a set of gates whose inputs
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
#ifndef SBOXGEN_RESYNTHESIS_H
#define SBOXGEN_RESYNTHESIS_H

#include <cstdint>
#include <string>

#include "circuit.h"

namespace sboxgen {

// The parameters of Resynthesize (sboxgen's usage says how each is set).
struct ResynthOptions {
  int min_size = 4;
  int max_size = 7;
  int extra = 2;
  int max_inputs = 10;
  int seconds = 20;  // per solver call
  int minutes = 10;  // in all
  int threads = 6;
  std::string solver = "cadical -q";
  bool downstream = true;
  bool symmetry = true;         // see Encoding
  int cone_percent = 0;         // of the windows grown as cones (see ChooseWindow)
  int fanout_free_percent = 0;  // of the windows grown as fanout-free cones
  int fanout_free_extra = 12;   // further nodes such a window may use
  int top_percent = 0;          // of the cones grown from two box outputs
};

// Windows of `start` resynthesised at random on o.threads threads for
// o.minutes minutes; the smallest circuit, in an order for eight registers.
Circuit Resynthesize(const Circuit& start, int box, std::uint64_t seed, const ResynthOptions& o);

}  // namespace sboxgen

#endif  // SBOXGEN_RESYNTHESIS_H
