#include "modes.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "builder.h"
#include "circuit.h"
#include "emit.h"
#include "random.h"
#include "record.h"
#include "recorded_circuits.h"
#include "resynthesis.h"
#include "rewrite.h"
#include "schedule.h"

namespace sboxgen {
namespace {

// The best of the builds of box `box` from seeds first .. first + count - 1
// with the given parameters, printed as "box seed lookahead new_gates passes
// formulas gates live" (SBOXGEN_OBSERVABLE: each build ends with the peephole
// with don't-cares).
int Search(int box, std::uint64_t first, std::uint64_t count, int lookahead, int new_gates,
           int passes, int formulas, int threads) {
  std::mutex mutex;
  Choice best{first, lookahead, new_gates, passes, formulas};
  int best_gates = 1 << 30, best_live = 1 << 30;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::uint64_t seed = first + static_cast<std::uint64_t>(t); seed < first + count;
           seed += static_cast<std::uint64_t>(threads)) {
        const Choice choice{seed,   lookahead, new_gates,
                            passes, formulas,  std::getenv("SBOXGEN_OBSERVABLE") != nullptr};
        const Circuit c = Build(box, choice);
        std::lock_guard<std::mutex> lock(mutex);
        if (c.Gates() < best_gates || (c.Gates() == best_gates && c.live < best_live) ||
            (c.Gates() == best_gates && c.live == best_live && seed < best.seed)) {
          best = choice;
          best_gates = c.Gates();
          best_live = c.live;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  std::printf("%d %llu %d %d %d %d %d %d\n", box + 1, static_cast<unsigned long long>(best.seed),
              best.lookahead, best.new_gates, best.passes, best.formulas, best_gates, best_live);
  return 0;
}

// A box of the command line (1..8) as an index, or -1 when out of range.
int BoxArgument(const char* text) {
  const int box = std::atoi(text) - 1;
  return box < 0 || box > 7 ? -1 : box;
}

int NotItsTable(int box) {
  std::fprintf(stderr, "sboxgen: circuit for S%d does not match its table\n", box + 1);
  return 1;
}

std::string Format(const char* format, ...) {
  char text[256];
  va_list values;
  va_start(values, format);
  std::vsnprintf(text, sizeof text, format, values);
  va_end(values);
  return text;
}

// The figures of a mode's result against the circuit it started from.
std::string Figures(const Circuit& c, int box, const Circuit& start) {
  return Format("// S%d: %d gates (from %d), %d live, %d stack accesses on 8 registers", box + 1,
                c.Gates(), start.Gates(), c.live, c.spills);
}

// Where every mode that finds a circuit ends: the circuit checked against
// its box's table in the order it is written in, then printed under
// `heading` as a line of kRecorded.
int VerifyThenPrint(const Circuit& c, int box, const std::string& heading) {
  if (!Verify(c, box)) return NotItsTable(box);
  std::printf("%s\n%s\n", heading.c_str(), Record(c).c_str());
  return 0;
}

// The end of the modes that rewrite a box's circuit: the result put in an
// order for eight registers (from the seed of the box's choice), verified
// and printed.
int PrintRewritten(Circuit c, int box, const Circuit& start) {
  if (!MeetsTables(c, box)) return NotItsTable(box);
  Random random = Seeded(kBoxChoices[box].seed);
  c = OrderForEightRegisters(c, random);
  return VerifyThenPrint(c, box, Figures(c, box, start));
}

// The resubstitution of --resub and --walk: SBOXGEN_RESUB 1 lets the new
// gates read the cone they replace, 2 adds chains of three gates, 3 both.
int ResubKnob() {
  const char* mode = std::getenv("SBOXGEN_RESUB");
  return mode ? std::atoi(mode) : 0;
}

// The environment's settings of a resynthesis (main.cpp's usage names them).
void ReadResynthKnobs(ResynthOptions& o) {
  const struct {
    const char* name;
    int ResynthOptions::*field;
  } numbers[] = {
      {"SBOXGEN_MIN", &ResynthOptions::min_size},
      {"SBOXGEN_EXTRA", &ResynthOptions::extra},
      {"SBOXGEN_SECONDS", &ResynthOptions::seconds},
      {"SBOXGEN_CONE", &ResynthOptions::cone_percent},
      {"SBOXGEN_FANOUT_FREE", &ResynthOptions::fanout_free_percent},
      {"SBOXGEN_FANOUT_FREE_EXTRA", &ResynthOptions::fanout_free_extra},
      {"SBOXGEN_INPUTS", &ResynthOptions::max_inputs},
      {"SBOXGEN_TOP", &ResynthOptions::top_percent},
  };
  for (const auto& knob : numbers) {
    if (const char* v = std::getenv(knob.name)) o.*knob.field = std::atoi(v);
  }
  if (const char* v = std::getenv("SBOXGEN_SYMMETRY")) o.symmetry = std::atoi(v) != 0;
  if (const char* v = std::getenv("SBOXGEN_DOWNSTREAM")) o.downstream = std::atoi(v) != 0;
  if (const char* v = std::getenv("SBOXGEN_SOLVER")) o.solver = v;
}

}  // namespace

int WriteHeaderMode() {
  Circuit circuits[8], wide[8];
  Allocation narrow[8];
  int total = 0;
  for (int box = 0; box < 8; ++box) {
    circuits[box] = BoxCircuit(box);
    // The wide set: the same gates in an order for sixteen registers.
    wide[box] = circuits[box];
    Random random = Seeded(kBoxChoices[box].seed);
    Schedule(wide[box], random, 4096, 16);
    // The narrow set: an order and allocation for eight registers.
    narrow[box] = ScheduleNarrow(circuits[box], random, 256, 20000);
    if (!Verify(wide[box], box) || !Verify(circuits[box], box)) return NotItsTable(box);
    total += circuits[box].Gates();
    std::fprintf(
        stderr,
        "S%d: %d gates; narrow: %d live, %d stack accesses on 8 registers, %d inputs made again; "
        "wide: %d live, %d on 16\n",
        box + 1, circuits[box].Gates(), circuits[box].live, circuits[box].spills,
        narrow[box].remade, wide[box].live, wide[box].spills);
  }
  std::fprintf(stderr, "total: %d gates, %.3f per box\n", total, total / 8.0);
  EmitHeader(circuits, wide, narrow);
  return 0;
}

int SearchMode(char** args, int count) {
  const int box = std::atoi(args[0]) - 1;
  const std::uint64_t first = std::strtoull(args[1], nullptr, 10);
  const std::uint64_t seeds = std::strtoull(args[2], nullptr, 10);
  const int lookahead = std::atoi(args[3]);
  const int new_gates = std::atoi(args[4]);
  const int passes = std::atoi(args[5]);
  const int formulas = std::atoi(args[6]);
  const int threads = count == 8 ? std::atoi(args[7]) : 8;
  if (box < 0 || box > 7 || lookahead < 0 || lookahead > 6 || new_gates < 1 || new_gates > 3 ||
      passes < 0 || (formulas != 0 && (formulas < 3 || formulas > 5)) || threads < 1 ||
      threads > 64) {
    return 2;
  }
  return Search(box, first, seeds, lookahead, new_gates, passes, formulas, threads);
}

int ResynthMode(char** args, int count) {
  const int box = std::atoi(args[0]) - 1;
  const std::uint64_t seed = std::strtoull(args[1], nullptr, 10);
  ResynthOptions o;
  o.minutes = std::atoi(args[2]);
  if (count >= 4) o.threads = std::atoi(args[3]);
  if (count >= 5) o.max_size = std::atoi(args[4]);
  ReadResynthKnobs(o);
  if (box < 0 || box > 7 || o.minutes < 0 || o.threads < 1 || o.threads > 64 ||
      o.max_size < o.min_size || o.max_size > 12) {
    return 2;
  }
  Circuit start = BoxCircuit(box);
  if (const char* v = std::getenv("SBOXGEN_START")) {
    Choice choice{};
    unsigned long long start_seed = 0;
    if (std::sscanf(v, "%llu %d %d %d %d", &start_seed, &choice.lookahead, &choice.new_gates,
                    &choice.passes, &choice.formulas) != 5) {
      return 2;
    }
    choice.seed = start_seed;
    start = Build(box, choice);
  }
  const Circuit c = Resynthesize(start, box, seed, o);
  return VerifyThenPrint(c, box, Figures(c, box, start));
}

int RebuildMode(char** args, int) {
  const int box = std::atoi(args[0]) - 1;
  const int minutes = std::atoi(args[2]);
  if (box < 0 || box > 7 || minutes < 0) return 2;
  const Circuit start = BoxCircuit(box);
  const Circuit c = RebuildOutputs(start, box, std::strtoull(args[1], nullptr, 10), minutes);
  return VerifyThenPrint(c, box, Figures(c, box, start));
}

int ResubMode(char** args, int) {
  const int box = BoxArgument(args[0]);
  if (box < 0) return 2;
  const Circuit start = BoxCircuit(box);
  const int knob = ResubKnob();
  return PrintRewritten(Resubstitute(PeepholeObservable(start), knob & 1, knob & 2), box, start);
}

int WalkMode(char** args, int) {
  const int box = BoxArgument(args[0]);
  if (box < 0) return 2;
  const Circuit start = BoxCircuit(box);
  const int knob = ResubKnob();
  const Circuit c = Resubstitute(PeepholeObservable(start), knob & 1, knob & 2);
  return PrintRewritten(
      Walk(c, box, std::strtoull(args[1], nullptr, 10), std::atoi(args[2]), knob & 1, knob & 2),
      box, start);
}

int ObservableMode(char** args, int) {
  const int box = BoxArgument(args[0]);
  if (box < 0) return 2;
  const Circuit start = BoxCircuit(box);
  return PrintRewritten(PeepholeObservable(start), box, start);
}

int ReorderMode(char** args, int) {
  const int box = BoxArgument(args[0]);
  if (box < 0) return 2;
  Random random = Seeded(std::strtoull(args[1], nullptr, 10));
  Circuit c = BoxCircuit(box);
  const int before = c.spills;
  Reorder(c, random, std::atoi(args[2]));
  c = InOrder(c);
  return VerifyThenPrint(
      c, box,
      Format("// S%d: %d gates, %d live, %d stack accesses on 8 registers (from %d)", box + 1,
             c.Gates(), c.live, c.spills, before));
}

}  // namespace sboxgen
