// Rewrites of a circuit that keep its box's tables: the peephole pass, which
// rewrites each gate as one gate over earlier nodes wherever that leaves
// another gate dead; the same with don't-cares (PeepholeObservable), where
// a gate need only agree with itself where some box output sees it; the
// resubstitution with them (RewriteGate), which builds a gate again from one
// to three new gates over any nodes of the circuit; and a walk of random
// rewrites.
#ifndef SBOXGEN_REWRITE_H
#define SBOXGEN_REWRITE_H

#include <cstdint>

#include "circuit.h"
#include "random.h"

namespace sboxgen {

// Peephole: each gate rewritten as one gate over other earlier nodes when
// that leaves some gate dead, until nothing changes.
Circuit Peephole(Circuit c);

// The points at which gate n of c is observable.
TruthTable Observable(const Circuit& c, int n);

// The peephole with don't-cares, until nothing changes.
Circuit PeepholeObservable(Circuit c);

// Gate n of c built again from new gates over nodes of c where it is
// observable (see the definition for `inside`, `chains`, `random` and
// `slack`); true when c was rewritten.
bool RewriteGate(Circuit& c, int n, bool inside, bool chains, Random* random, int slack = 0);

// RewriteGate on each gate from the last, until nothing changes.
Circuit Resubstitute(Circuit c, bool inside = false, bool chains = false);

// A walk of random rewrites for `minutes`; the smallest circuit seen.
Circuit Walk(const Circuit& start, int box, std::uint64_t seed, int minutes, bool inside,
             bool chains);

}  // namespace sboxgen

#endif  // SBOXGEN_REWRITE_H
