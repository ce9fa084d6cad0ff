/*
 * Switches QUORVEL_KEY_FILE for a test and puts it back, and builds the exact texts that tests
 * compare with the library's reports.
 */
#include "module/library_test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace quorvel::test {

KeyFileSetting::KeyFileSetting(const std::string& path) {
  // The flag tells an empty previous value from none, and the copy outlives the setenv below,
  // which may invalidate getenv's pointer.
  if (const char* value = std::getenv("QUORVEL_KEY_FILE"); value != nullptr) {
    had_previous_ = true;
    previous_ = value;
  }
  setenv("QUORVEL_KEY_FILE", path.c_str(), 1);
}

KeyFileSetting::~KeyFileSetting() {
  if (had_previous_) {
    setenv("QUORVEL_KEY_FILE", previous_.c_str(), 1);
  } else {
    unsetenv("QUORVEL_KEY_FILE");
  }
}

std::string Reported(const std::string& text) { return std::string(kLibraryCaption) + ": " + text; }

std::string SourceOpenFailedText() {
  // "open the source file failed!" in UTF-8.
  return "\xE6\x89\x93\xE5\xBC\x80\xE6\xBA\x90\xE6\x96\x87\xE4\xBB\xB6\xE5\xA4\xB1\xE8\xB4\xA5!\n";
}

bool RunningAsRoot() { return geteuid() == 0; }

}  // namespace quorvel::test
