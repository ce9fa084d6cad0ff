// The format of a record (recorded_circuits.h) and the circuit of each box.
#ifndef SBOXGEN_RECORD_H
#define SBOXGEN_RECORD_H

#include <string>

#include "circuit.h"
#include "recorded_circuits.h"

namespace sboxgen {

// The circuit of a record; false if it is malformed.
bool Parse(const Recorded& r, Circuit& c);

// The record of a circuit, as a line of kRecorded.
std::string Record(const Circuit& c);

// Box `box`'s circuit: its record (in its recorded order, a malformed record
// ending the program), or else its choice built.
Circuit BoxCircuit(int box);

}  // namespace sboxgen

#endif  // SBOXGEN_RECORD_H
