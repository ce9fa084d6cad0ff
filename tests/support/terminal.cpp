/*
 * Opens a pseudo-terminal pair and lets a test set its width and read back from the master side
 * what was written to the slave side.
 */
#include "support/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace quorvel::test {

Terminal::Terminal() {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return;
  if (grantpt(master) != 0 || unlockpt(master) != 0) return;
  const char* name = ptsname(master);
  if (name != nullptr) slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

Terminal::~Terminal() {
  if (slave >= 0) close(slave);
  if (master >= 0) close(master);
}

bool Terminal::SetColumns(unsigned short columns) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  return ioctl(master, TIOCSWINSZ, &size) == 0;
}

std::string Terminal::Drain(int ms) {
  std::string shown;
  pollfd fd{master, POLLIN, 0};
  // The wait starts afresh after each read, so Drain returns once `ms` milliseconds pass with
  // nothing new, or when the read fails or ends.
  while (poll(&fd, 1, ms) > 0) {
    char buffer[4096];
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(got));
  }
  return shown;
}

}  // namespace quorvel::test
