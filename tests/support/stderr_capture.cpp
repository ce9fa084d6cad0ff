/*
 * Points descriptor 2 at a temporary file and later reads that file back; saved_ doubles as the
 * mark that the capture is still running.
 */
#include "support/stderr_capture.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace quorvel::test {

StderrCapture::StderrCapture() {
  // Text buffered earlier must reach the real standard error, not the capture.
  std::fflush(stderr);
  char name[] = "/tmp/quorvel-stderr-XXXXXX";
  file_ = mkstemp(name);
  if (file_ < 0) throw std::system_error(errno, std::generic_category(), "mkstemp");
  // The file lives on without a name until its descriptors close.
  unlink(name);
  saved_ = dup(STDERR_FILENO);
  if (saved_ < 0 || dup2(file_, STDERR_FILENO) < 0) {
    throw std::system_error(errno, std::generic_category(), "dup2");
  }
}

StderrCapture::~StderrCapture() { Finish(); }

std::string StderrCapture::Finish() {
  if (saved_ < 0) return text_;
  std::fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  saved_ = -1;
  char chunk[4096];
  ssize_t got = 0;
  off_t at = 0;
  // Descriptor 2 shared this file's offset, now at the end, so pread names its own positions.
  while ((got = pread(file_, chunk, sizeof chunk, at)) > 0) {
    text_.append(chunk, static_cast<std::size_t>(got));
    at += got;
  }
  close(file_);
  file_ = -1;
  return text_;
}

}  // namespace quorvel::test
