#include "module/windows/module.h"

#include <windows.h>

namespace quorvel::windows {

void StartModule() {
  // SetErrorMode returns the mode it replaces: that is how the current mode
  // is read where GetErrorMode does not exist (Windows XP). The widened mode
  // keeps every flag the process had set.
  const UINT wanted = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;
  const UINT previous = SetErrorMode(wanted);
  SetErrorMode(previous | wanted);
}

}  // namespace quorvel::windows
