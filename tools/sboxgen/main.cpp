// sboxgen: derives Boolean circuits for the eight DES S-boxes from their
// FIPS 46-3 tables and writes them as C++ (src/des/des_sbox_circuits.h) for
// the bitsliced engines.
//
// The work, one unit each: the S-box tables as truth tables
// (truth_tables.h) and the circuits over them (circuit.h); the first
// circuits, by a multiplexer decomposition (builder.h); their improvement by
// rewrites with don't-cares (rewrite.h) and by exact resynthesis with a SAT
// solver (resynthesis.h); the orders their gates are written in
// (schedule.h); the header written from them (emit.h). What the searches
// found is recorded gate by gate (recorded_circuits.h, in the format of
// record.h), and the default run only parses, checks and writes it, so that
// it needs no solver and stays fast. Every circuit is checked against its
// table before it is written. The modes are in modes.h.
//
// Usage:
//   sboxgen > src/des/des_sbox_circuits.h
//       writes the header from kRecorded (a box without a record is built
//       from its choice in kBoxChoices); gate counts and live values go to
//       standard error;
//   sboxgen --search BOX FIRST COUNT LOOKAHEAD NEW_GATES PASSES FORMULAS [THREADS]
//       (NEW_GATES 1..3: the most new gates a target is met with before it is
//       decomposed; FORMULAS 0, 3 or 4: no formulas, or those of up to three
//       or four inputs; 5: four inputs, and once three selectors or fewer
//       are left, also each gate of the circuit as the fourth)
//       builds box BOX (1..8) from seeds FIRST .. FIRST + COUNT - 1 with the
//       given parameters on THREADS threads (default 8) and prints the best
//       as "box seed lookahead new_gates passes formulas gates live": how kBoxChoices
//       was found (with SBOXGEN_OBSERVABLE set, each build ends with the
//       peephole with don't-cares);
//   sboxgen --resynth BOX SEED MINUTES [THREADS [MAX_WINDOW]]
//       resynthesises windows of the box's current circuit at random for
//       MINUTES on THREADS threads (default 6) with windows of 3 (or
//       SBOXGEN_MIN) to MAX_WINDOW (default 7) gates, calling the solver
//       `cadical` (Debian package cadical), and prints the best circuit as a
//       line of kRecorded, in an order for eight registers (SBOXGEN_EXTRA:
//       how many further nodes a window may use, default 2; SBOXGEN_SECONDS:
//       the limit of one solver call, default 20; SBOXGEN_TRACE: each call
//       to standard error; SBOXGEN_CONE and SBOXGEN_FANOUT_FREE: the
//       percentages of windows grown as cones and as fanout-free cones,
//       default 0 (the rest grow at random), see ChooseWindow; SBOXGEN_FANOUT_FREE_EXTRA: the
//       further nodes a fanout-free window may use, default 12;
//       SBOXGEN_INPUTS: the most inputs of a window's cut, default 10;
//       SBOXGEN_SYMMETRY=0: without the order of independent gates and the
//       exclusion of equal gates, see Encoding; SBOXGEN_TOP: the percentage
//       of windows grown as cones from two box outputs' gates, default 0;
//       SBOXGEN_DOWNSTREAM=0: the window's outputs keep their functions
//       exactly (the gates that depend on them are not encoded);
//       SBOXGEN_SOLVER: the solver's command, default "cadical -q";
//       SBOXGEN_START="SEED LOOKAHEAD NEW_GATES PASSES FORMULAS": start
//       from that build, as --search gives it, instead of the record);
//   sboxgen --rebuild BOX SEED MINUTES
//       builds each output of the box's current circuit again over the
//       others' gates (see RebuildOutputs) for MINUTES, and prints the
//       smallest circuit as a line of kRecorded;
//   sboxgen --resub BOX
//       the box's current circuit after the peephole with don't-cares and
//       the resubstitution (see RewriteGate; SBOXGEN_RESUB: 1 lets the new
//       gates read the cone they replace, 2 adds chains of three gates, 3
//       both), as a line of kRecorded;
//   sboxgen --walk BOX SEED MINUTES
//       the same, then a walk of random rewrites (see Walk) for MINUTES, the
//       smallest circuit as a line of kRecorded;
//   sboxgen --observable BOX
//       the box's current circuit after the peephole with don't-cares, as a
//       line of kRecorded;
//   sboxgen --reorder BOX SEED MOVES
//       the box's current circuit with its order improved by MOVES moves of
//       the local search for eight registers, as a line of kRecorded.
// The CMake target sboxgen-search (not built by default) runs --resynth and
// --walk on every box.
#include <cstdio>
#include <string>

#include "modes.h"

namespace {

// The modes that take arguments: the word that names each and how many
// words may follow it.
struct Mode {
  const char* name;
  int fewest;
  int most;
  int (*run)(char** args, int count);
};

constexpr Mode kModes[] = {
    {"--search", 7, 8, sboxgen::SearchMode},   {"--resynth", 3, 5, sboxgen::ResynthMode},
    {"--rebuild", 3, 3, sboxgen::RebuildMode}, {"--resub", 1, 1, sboxgen::ResubMode},
    {"--walk", 3, 3, sboxgen::WalkMode},       {"--observable", 1, 1, sboxgen::ObservableMode},
    {"--reorder", 3, 3, sboxgen::ReorderMode},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return sboxgen::WriteHeaderMode();
  const int count = argc - 2;
  for (const Mode& mode : kModes) {
    if (argv[1] == std::string(mode.name) && count >= mode.fewest && count <= mode.most) {
      return mode.run(argv + 2, count);
    }
  }
  std::fprintf(stderr,
               "usage: sboxgen > des_sbox_circuits.h\n"
               "       sboxgen --search BOX FIRST-SEED COUNT LOOKAHEAD NEW_GATES PASSES FORMULAS "
               "[THREADS]\n");
  return 2;
}
