// Captures what the process writes to file descriptor 2 while it lives.
#ifndef QUORVEL_TESTS_MODULE_STDERR_CAPTURE_H
#define QUORVEL_TESTS_MODULE_STDERR_CAPTURE_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace quorvel::test {

// Descriptor 2 belongs to the whole process, so output from other threads is captured too, and
// nested captures must end in reverse order.
class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/quorvel-stderr-XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) throw std::runtime_error("mkstemp failed");
    // The open descriptor keeps the nameless file alive until Finish closes it.
    unlink(name);
    // Text buffered earlier must reach the old target, not the capture.
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() { Finish(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores standard error and returns everything written meanwhile.
  std::string Finish() {
    // Once restored, saved_ is -1, so a second call just returns the stored text.
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
      std::string text;
      char buffer[4096];
      ssize_t got;
      // Descriptor 2 shared this offset, so writing left it at the end.
      lseek(file_, 0, SEEK_SET);
      while ((got = read(file_, buffer, sizeof buffer)) > 0) text.append(buffer, got);
      close(file_);
      text_ = text;
    }
    return text_;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

}  // namespace quorvel::test

#endif  // QUORVEL_TESTS_MODULE_STDERR_CAPTURE_H
