#include "module/windows/module.h"

namespace quorvel::windows {
namespace {

// The instance handle of the loaded module: the one piece of module state.
HINSTANCE module_instance = nullptr;

}  // namespace

void StartModule(HINSTANCE instance) {
  module_instance = instance;
  // SetErrorMode returns the mode it replaces: that is how the current mode
  // is read where GetErrorMode does not exist (Windows XP). The widened mode
  // keeps every flag the process had set.
  const UINT wanted = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;
  const UINT previous = SetErrorMode(wanted);
  SetErrorMode(previous | wanted);
}

void EndModule() { module_instance = nullptr; }

HINSTANCE ModuleInstance() { return module_instance; }

}  // namespace quorvel::windows
