// The orders in which a circuit's gates are written. Each box is written in
// two orders of the same gates: the wide set, by a list scheduler that keeps
// the number of live values small (Schedule), for engines with sixteen
// vector registers; and the narrow set for eight registers, as the 32-bit
// x86 engines have, by a local search (ScheduleNarrow) over the orders of
// the circuit's gates, from the recorded order and a list order, on a model
// of where each value lives (Allocate): there an input dropped from the
// registers is made again from the round's words where it is next needed
// instead of going to the stack. Both XOR each output into y as soon as it
// is final.
#ifndef SBOXGEN_SCHEDULE_H
#define SBOXGEN_SCHEDULE_H

#include <vector>

#include "circuit.h"
#include "random.h"

namespace sboxgen {

// The stack traffic of a gate order on `registers` registers (stores plus
// stack reads).
int SpillCost(const Circuit& c, const std::vector<int>& order, int registers);

// The best of `tries` list orders of c's gates into c.order, with c.live and
// c.spills (on eight registers) for it.
void Schedule(Circuit& c, Random& random, int tries, int registers = 8);

// The most values live at once in a gate order.
int LiveValues(const Circuit& c, const std::vector<int>& order);

// Improves c.order by `moves` moves of a local search, on the stack traffic
// on eight registers, then the values live.
void Reorder(Circuit& c, Random& random, int moves);

// The order the recorded circuits are kept in: Schedule, then Reorder, then
// the nodes renumbered in that order (InOrder).
Circuit OrderForEightRegisters(Circuit c, Random& random);

// Where each value of a gate order lives on a machine with `registers`
// vector registers, as the 32-bit x86 engines have, gate by gate. A gate
// needs its result in a register and its operands in registers, except
// that one operand may be read from the stack in place (for ANDNOT(a, b)
// only a, as the instruction has it). An input is made in a register where
// it is needed (a load and an XOR with the round key's broadcast); dropped,
// it is made again at its next use rather than kept on the stack. A gate's
// value dropped while it is still needed goes to the stack once (one store)
// and is read from there. An output is XORed into y as soon as it is made.
// When no register is free, the value to drop is the one whose next use is
// furthest ahead, a value already on the stack counting as twice as far (it
// costs no store).
struct Allocation {
  int stack = 0;   // stores and stack reads
  int remade = 0;  // inputs made again
  // Per step, the inputs made just before its gate.
  std::vector<std::vector<int>> makes;
  // An input made again costs two instructions (a broadcast and an XOR
  // with the word in memory), a stack access a store or a read.
  int Cost() const { return 4 * stack + 5 * remade; }
};

// Where each value of `order` lives on `registers` registers.
Allocation Allocate(const Circuit& c, const std::vector<int>& order, int registers);

// An order of c's gates for `registers` registers, in c.order, with its
// allocation (c.spills its stack accesses).
Allocation ScheduleNarrow(Circuit& c, Random& random, int tries, int moves, int registers = 8);

// c with its nodes renumbered in the order of c.order.
Circuit InOrder(const Circuit& c);

}  // namespace sboxgen

#endif  // SBOXGEN_SCHEDULE_H
