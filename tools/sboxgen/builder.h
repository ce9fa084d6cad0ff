// The first circuits: each output is built by a multiplexer decomposition
// with don't-cares.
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
#ifndef SBOXGEN_BUILDER_H
#define SBOXGEN_BUILDER_H

#include <cstdint>

#include "circuit.h"
#include "random.h"

namespace sboxgen {

// How one build goes: its seed and parameters (sboxgen --search).
struct Choice {
  std::uint64_t seed;
  int lookahead;
  int new_gates;  // how many new gates a target may be met with (1..3) before it is decomposed
  int passes;
  int formulas;  // 3 or 4: the smallest formulas for sub-targets of up to so many inputs; 5: see
                 // --search; 0: none
  bool observable = false;  // the peephole with don't-cares last
};

// Output m of c built again over the gates the other three need; the result
// may be larger than c.
Circuit Rebuild(const Circuit& c, int box, int m, Random& random, const Choice& choice);

// One build of box `box` from a choice: everything random comes from its seed.
Circuit Build(int box, const Choice& choice);

// Each output of `start` built again in turn for `minutes`, keeping results
// no larger; the smallest circuit, in an order for eight registers.
Circuit RebuildOutputs(const Circuit& start, int box, std::uint64_t seed, int minutes);

}  // namespace sboxgen

#endif  // SBOXGEN_BUILDER_H
