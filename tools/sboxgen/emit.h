// The header the engines include (src/des/des_sbox_circuits.h): each box's
// circuit written as a function template in two orders of its gates (the
// wide and the narrow set, schedule.h), with the figures and the origin of
// each.
#ifndef SBOXGEN_EMIT_H
#define SBOXGEN_EMIT_H

#include "circuit.h"
#include "schedule.h"

namespace sboxgen {

// Writes box `box`'s circuit in its order c.order as DesSbox<box + 1><suffix>,
// with its live values and stack accesses on `registers` registers, to
// standard output.
void Emit(const Circuit& c, int box, const char* suffix, int registers,
          const Allocation* allocation = nullptr);

// Writes the whole header to standard output: `narrow_circuits` (the
// circuits in their recorded order, whose gate counts and input constants it
// states) with `narrow` their allocations on eight registers, and `wide`
// the same gates in an order for sixteen.
void EmitHeader(const Circuit (&narrow_circuits)[8], const Circuit (&wide)[8],
                const Allocation (&narrow)[8]);

}  // namespace sboxgen

#endif  // SBOXGEN_EMIT_H
