// What the searches found, as data: the default run parses, checks and writes
// it, so that it needs no solver and stays fast. A new record is a line that
// a search mode prints, pasted in place of the box's line.
#ifndef SBOXGEN_RECORDED_CIRCUITS_H
#define SBOXGEN_RECORDED_CIRCUITS_H

#include "builder.h"

namespace sboxgen {

// The build of each box (sboxgen --search), for a box without a record.
extern const Choice kBoxChoices[8];

// The circuits the exact resynthesis found (sboxgen --resynth), each as its
// input constant, its four output nodes and its gates in order: "aOb" is a
// gate over nodes a and b (0..5 the inputs, 6 on the gates in this order),
// O one of & | ^ and - (a & ~b). A box without one is built from its choice.
struct Recorded {
  int flip;
  int outputs[4];
  const char* gates;
};

extern const Recorded kRecorded[8];

// How each record was found, as the header states it.
extern const char* const kFound[8];

}  // namespace sboxgen

#endif  // SBOXGEN_RECORDED_CIRCUITS_H
