// Captures what the process writes to file descriptor 2 (POSIX).
#ifndef QUORVEL_TESTS_SUPPORT_STDERR_CAPTURE_H
#define QUORVEL_TESTS_SUPPORT_STDERR_CAPTURE_H

#include <string>

namespace quorvel::test {

// Sends this process's standard error to a file until Finish(), which
// restores it and returns everything that was written meanwhile (and the
// same text again when called again). Throws std::system_error when standard
// error cannot be redirected.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Finish();

 private:
  int saved_ = -1;
  int file_ = -1;
  std::string text_;
};

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_SUPPORT_STDERR_CAPTURE_H
