// A pseudo-terminal for the tests of what goes to a terminal (POSIX).
#ifndef QUORVEL_TESTS_SUPPORT_TERMINAL_H
#define QUORVEL_TESTS_SUPPORT_TERMINAL_H

#include <string>

namespace quorvel::test {

// A pseudo-terminal pair, open while the object lives: `slave` is the
// terminal a program writes to, `master` what the test reads it from. Both
// are -1 when the system gives no pseudo-terminal (a test checks `slave`).
struct Terminal {
  int master = -1;
  int slave = -1;

  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Gives the terminal `columns` columns (and 24 rows); false on failure.
  bool SetColumns(unsigned short columns);
  // Whatever the terminal has shown since the last call (waits up to `ms`
  // for more).
  std::string Drain(int ms = 200);
};

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_SUPPORT_TERMINAL_H
