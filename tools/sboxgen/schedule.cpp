#include "schedule.h"

#include <algorithm>
#include <vector>

namespace sboxgen {
namespace {

// The local search of the orders of c's gates, from `order`: a gate moved
// to another place between its operands and its first reader is kept when
// `cost` of the new order is no worse, and now and then when it is a little
// worse, so that the search leaves a local minimum. Returns the best order
// seen in `moves` moves.
template <class Cost>
std::vector<int> SearchOrders(const Circuit& c, std::vector<int> order, Random& random, int moves,
                              Cost cost) {
  const int steps = static_cast<int>(order.size());
  int current = cost(order), best = current;
  std::vector<int> best_order = order;
  std::vector<int> position(c.nodes.size(), -1);
  for (int move = 0; move < moves; ++move) {
    for (int s = 0; s < steps; ++s) position[static_cast<std::size_t>(order[s])] = s;
    const int from = static_cast<int>(random.Below(static_cast<unsigned>(steps)));
    const int n = order[from];
    int low = 0, high = steps - 1;
    for (int p : {c.nodes[n].a, c.nodes[n].b}) {
      if (p >= 6) low = std::max(low, position[p] + 1);
    }
    for (int s = from + 1; s < steps; ++s) {
      if (c.nodes[order[s]].a == n || c.nodes[order[s]].b == n) {
        high = s - 1;
        break;
      }
    }
    if (high <= low) continue;
    int to = low + static_cast<int>(random.Below(static_cast<unsigned>(high - low + 1)));
    if (to == from) continue;
    std::vector<int> trial = order;
    trial.erase(trial.begin() + from);
    trial.insert(trial.begin() + to, n);
    const int t = cost(trial);
    if (t <= current || random.Below(64) == 0) {
      order = trial;
      current = t;
      if (t < best) {
        best = t;
        best_order = order;
      }
    }
  }
  return best_order;
}

}  // namespace

// The stack traffic of a gate order on a machine with `registers` vector
// registers: each gate needs its result in a register and its operands in
// registers, except that one operand may be read from the stack in place.
// When no register is free, the value used furthest ahead goes to the stack
// (one store, the first time). An input is made where it is first used; an
// output is XORed into y at once. Returns stores plus stack reads.
int SpillCost(const Circuit& c, const std::vector<int>& order, int registers) {
  const int size = static_cast<int>(c.nodes.size());
  // The steps at which each value is used, in order.
  std::vector<std::vector<int>> use_steps(size);
  for (int step = 0; step < static_cast<int>(order.size()); ++step) {
    const Node& node = c.nodes[order[step]];
    use_steps[node.a].push_back(step);
    use_steps[node.b].push_back(step);
  }
  std::vector<std::size_t> next_use(size, 0);
  std::vector<bool> in_register(size, false), on_stack(size, false);
  std::vector<int> held;  // the values in registers
  int cost = 0;
  auto next = [&](int v) {
    return next_use[v] < use_steps[v].size() ? use_steps[v][next_use[v]] : 1 << 30;
  };
  auto drop_dead = [&] {
    held.erase(std::remove_if(held.begin(), held.end(),
                              [&](int v) {
                                if (next(v) != (1 << 30)) return false;
                                in_register[v] = false;
                                return true;
                              }),
               held.end());
  };
  auto make_room = [&](int keep_a, int keep_b) {
    if (static_cast<int>(held.size()) < registers) return;
    int victim = -1;
    for (int v : held) {
      if (v == keep_a || v == keep_b) continue;
      if (victim < 0 || next(v) > next(victim)) victim = v;
    }
    if (!on_stack[victim]) {
      ++cost;
      on_stack[victim] = true;
    }
    in_register[victim] = false;
    held.erase(std::find(held.begin(), held.end(), victim));
  };
  for (int step = 0; step < static_cast<int>(order.size()); ++step) {
    const int n = order[step];
    const Node& node = c.nodes[n];
    int ops[2] = {node.a, node.b};
    // Inputs not yet made are made into a register.
    for (int p : ops) {
      if (p < 6 && !in_register[p] && !on_stack[p]) {
        make_room(ops[0], ops[1]);
        in_register[p] = true;
        held.push_back(p);
      }
    }
    // At most one operand from the stack; the other is reloaded.
    if (!in_register[ops[0]] && !in_register[ops[1]]) {
      make_room(ops[0], ops[1]);
      in_register[ops[0]] = true;
      held.push_back(ops[0]);
      ++cost;
    }
    for (int p : ops) {
      if (!in_register[p]) ++cost;  // read in place
    }
    for (int p : ops) ++next_use[p];
    drop_dead();
    if (next(n) == (1 << 30)) continue;  // only an output: XORed away at once
    make_room(-1, -1);
    in_register[n] = true;
    held.push_back(n);
  }
  return cost;
}

// Orders the gates to keep few values live. An input is made where it is
// first used and held until its last use; an output is XORed into y as
// soon as it is made, so a value that is only an output is never held. Each
// step takes, among the gates whose operands are ready, one that brings in
// the fewest values net (new inputs and its result, less the operands it
// uses for the last time); ties go to the gate that uses the most recent
// value, then at random (and in `tries` - 1 of the orders, a random gate
// is taken now and then). The order with the least stack traffic on eight
// registers (then the fewest values live at once) is kept in c.order, its
// peak in c.live and its traffic in c.spills.
void Schedule(Circuit& c, Random& random, int tries, int registers) {
  const int size = static_cast<int>(c.nodes.size());
  std::vector<int> uses(size, 0);
  for (int n = 6; n < size; ++n) {
    ++uses[c.nodes[n].a];
    ++uses[c.nodes[n].b];
  }
  c.live = 1 << 30;
  c.spills = 1 << 30;
  for (int attempt = 0; attempt < tries; ++attempt) {
    std::vector<int> left = uses;
    std::vector<bool> done(size, false);
    std::vector<int> when(size, -1);  // step at which a value was made
    for (int k = 0; k < 6; ++k) done[k] = true;
    std::vector<int> order;
    int live = 0, most = 0;
    const unsigned wander = attempt == 0 ? 0 : random.Below(8);
    for (int step = 0; step < size - 6; ++step) {
      int best = -1, best_delta = 0, best_recent = 0;
      unsigned best_noise = 0;
      const bool any = wander > 0 && random.Below(32) < wander;
      for (int n = 6; n < size; ++n) {
        const Node& node = c.nodes[n];
        if (done[n] || !done[node.a] || !done[node.b]) continue;
        int delta = left[n] > 0 ? 1 : 0;
        for (int p : {node.a, node.b}) {
          if (p < 6 && when[p] < 0) ++delta;
        }
        if (left[node.a] == 1) --delta;
        if (left[node.b] == 1) --delta;
        if (any) delta = 0;
        const int recent = any ? 0 : std::max(when[node.a], when[node.b]);
        const unsigned noise = attempt == 0 ? 0 : random.Below(1u << 16);
        if (best < 0 || delta < best_delta || (delta == best_delta && recent > best_recent) ||
            (delta == best_delta && recent == best_recent && noise > best_noise)) {
          best = n;
          best_delta = delta;
          best_recent = recent;
          best_noise = noise;
        }
      }
      const Node& node = c.nodes[best];
      for (int p : {node.a, node.b}) {
        if (p < 6 && when[p] < 0) {
          when[p] = step;
          ++live;
        }
      }
      ++live;  // the new value, while its operands are still held
      most = std::max(most, live);
      if (--left[node.a] == 0) --live;
      if (--left[node.b] == 0) --live;
      if (left[best] == 0) --live;  // only an output: XORed away at once
      done[best] = true;
      when[best] = step;
      order.push_back(best);
    }
    const int spills = SpillCost(c, order, registers);
    if (spills < c.spills || (spills == c.spills && most < c.live)) {
      c.spills = spills;
      c.live = most;
      c.order = order;
    }
  }
}

// The most values live at once in a gate order (as Schedule counts them).
int LiveValues(const Circuit& c, const std::vector<int>& order) {
  const int size = static_cast<int>(c.nodes.size());
  std::vector<int> left(size, 0);
  for (int n : order) {
    ++left[c.nodes[n].a];
    ++left[c.nodes[n].b];
  }
  std::vector<bool> made(6, false);
  int live = 0, most = 0;
  for (int n : order) {
    const Node& node = c.nodes[n];
    for (int p : {node.a, node.b}) {
      if (p < 6 && !made[p]) {
        made[p] = true;
        ++live;
      }
    }
    ++live;
    most = std::max(most, live);
    if (--left[node.a] == 0) --live;
    if (--left[node.b] == 0) --live;
    if (left[n] == 0) --live;
  }
  return most;
}

// Improves c.order by the local search of SearchOrders on the stack
// traffic on eight registers, then the values live.
void Reorder(Circuit& c, Random& random, int moves) {
  auto cost = [&](const std::vector<int>& o) { return SpillCost(c, o, 8) * 64 + LiveValues(c, o); };
  c.order = SearchOrders(c, c.order, random, moves, cost);
  c.spills = SpillCost(c, c.order, 8);
  c.live = LiveValues(c, c.order);
}

Allocation Allocate(const Circuit& c, const std::vector<int>& order, int registers) {
  const int size = static_cast<int>(c.nodes.size());
  const int steps = static_cast<int>(order.size());
  constexpr int kNever = 1 << 30;
  std::vector<std::vector<int>> use_steps(size);
  for (int step = 0; step < steps; ++step) {
    const Node& node = c.nodes[order[step]];
    use_steps[node.a].push_back(step);
    if (node.b != node.a) use_steps[node.b].push_back(step);
  }
  std::vector<std::size_t> next_use(size, 0);
  std::vector<bool> in_register(size, false), on_stack(size, false), made(6, false);
  std::vector<int> held;
  Allocation out;
  out.makes.assign(static_cast<std::size_t>(steps), {});
  auto next = [&](int v) {
    return next_use[v] < use_steps[v].size() ? use_steps[v][next_use[v]] : kNever;
  };
  auto make_room = [&](int step, int keep_a, int keep_b) {
    if (static_cast<int>(held.size()) < registers) return;
    int victim = -1;
    long victim_distance = -1;
    for (int v : held) {
      if (v == keep_a || v == keep_b) continue;
      const long distance = static_cast<long>(next(v) - step) * (on_stack[v] ? 2 : 1);
      if (distance > victim_distance) {
        victim = v;
        victim_distance = distance;
      }
    }
    if (victim >= 6 && !on_stack[victim]) {
      ++out.stack;
      on_stack[victim] = true;
    }
    in_register[victim] = false;
    held.erase(std::find(held.begin(), held.end(), victim));
  };
  auto take = [&](int v) {
    in_register[v] = true;
    held.push_back(v);
  };
  for (int step = 0; step < steps; ++step) {
    const int n = order[step];
    const Node& node = c.nodes[n];
    const int a = node.a, b = node.b;
    for (int p : {a, b}) {
      if (p < 6 && !in_register[p]) {
        make_room(step, a, b);
        take(p);
        out.makes[static_cast<std::size_t>(step)].push_back(p);
        if (made[p]) ++out.remade;
        made[p] = true;
      }
    }
    // Of two operands on the stack one is reloaded: b of an ANDNOT, or a.
    const bool a_out = !in_register[a], b_out = !in_register[b];
    if (b_out && (a_out || node.op == Op::kAndNot)) {
      make_room(step, a, b);
      take(b);
      ++out.stack;
    }
    for (int p : {a, b}) {
      if (!in_register[p]) ++out.stack;  // read in place
    }
    ++next_use[a];
    if (b != a) ++next_use[b];
    held.erase(std::remove_if(held.begin(), held.end(),
                              [&](int v) {
                                if (next(v) != kNever) return false;
                                in_register[v] = false;
                                return true;
                              }),
               held.end());
    make_room(step, -1, -1);
    if (next(n) != kNever) take(n);  // else only an output: XORed away at once
  }
  return out;
}

// An order of c's gates for `registers` registers, in c.order, with its
// allocation (c.spills its stack accesses): the better of c's own order and
// the best of `tries` list orders (Schedule), then improved by `moves` moves
// of the local search of SearchOrders, on the cost of Allocate.
Allocation ScheduleNarrow(Circuit& c, Random& random, int tries, int moves, int registers) {
  std::vector<int> best_order = c.order;
  int best = Allocate(c, best_order, registers).Cost();
  Circuit listed = c;
  Schedule(listed, random, tries, registers);
  if (const int cost = Allocate(c, listed.order, registers).Cost(); cost < best) {
    best = cost;
    best_order = listed.order;
  }
  best_order = SearchOrders(c, best_order, random, moves, [&](const std::vector<int>& o) {
    return Allocate(c, o, registers).Cost();
  });
  c.order = best_order;
  c.live = LiveValues(c, c.order);
  const Allocation a = Allocate(c, c.order, registers);
  c.spills = a.stack;
  return a;
}

// c with its nodes renumbered in the order of c.order (so that the gates
// come in the order they are emitted).
Circuit InOrder(const Circuit& c) {
  std::vector<int> index(c.nodes.size(), -1);
  Circuit out;
  out.flip = c.flip;
  for (int k = 0; k < 6; ++k) {
    index[k] = k;
    out.nodes.push_back(c.nodes[k]);
  }
  for (int n : c.order) {
    Node node = c.nodes[n];
    node.a = index[node.a];
    node.b = index[node.b];
    index[n] = static_cast<int>(out.nodes.size());
    out.order.push_back(index[n]);
    out.nodes.push_back(node);
  }
  for (int m = 0; m < 4; ++m) out.outputs[m] = index[c.outputs[m]];
  out.live = c.live;
  out.spills = c.spills;
  return out;
}

Circuit OrderForEightRegisters(Circuit c, Random& random) {
  Schedule(c, random, 4096);
  Reorder(c, random, 200000);
  return InOrder(c);
}

}  // namespace sboxgen
