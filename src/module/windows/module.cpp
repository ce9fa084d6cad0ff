#include "module/windows/module.h"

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

std::string CaptionFromModulePath(const std::string& path) {
  std::string name = path.substr(0, path.rfind('.'));
  const std::size_t separator = name.find_last_of("\\/:");
  if (separator != std::string::npos) name.erase(0, separator + 1);
  return name;
}

void StartModule(HINSTANCE instance) {
  ModuleState& state = State();
  state.instance = instance;
  char path[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameA(instance, path, sizeof path);
  state.caption = length > 0 && length < sizeof path
                      ? CaptionFromModulePath(std::string(path, length))
                      : std::string();
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

void EndModule() { State().instance = nullptr; }

HINSTANCE ModuleInstance() { return State().instance; }

const std::string& ModuleCaption() { return State().caption; }

}  // namespace quorvel::windows
