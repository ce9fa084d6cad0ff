#include "module/windows/module.h"

namespace quorvel::windows {
namespace {

// The instance handle of the loaded module: the one piece of module state.
HINSTANCE module_instance = nullptr;

}  // namespace

void StartModule(HINSTANCE instance) {
  module_instance = instance;
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

void EndModule() { module_instance = nullptr; }

HINSTANCE ModuleInstance() { return module_instance; }

}  // namespace quorvel::windows
