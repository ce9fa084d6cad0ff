#include "module/windows/module.h"

#include "module/module_name.h"

namespace quorvel::windows {
namespace {

struct ModuleState {
  HINSTANCE instance = nullptr;
  std::string caption;
};

ModuleState& State() {
  static ModuleState state;
  return state;
}

}  // namespace

void StartModule(HINSTANCE instance) {
  ModuleState& state = State();
  state.instance = instance;
  char path[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameA(instance, path, sizeof path);
  state.caption = length > 0 && length < sizeof path
                      ? quorvel::ModuleCaption(std::string(path, length), platform::ModuleNaming::Windows)
                      : std::string();
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

void EndModule() { State().instance = nullptr; }

HINSTANCE ModuleInstance() { return State().instance; }

const std::string& Caption() { return State().caption; }

}  // namespace quorvel::windows
