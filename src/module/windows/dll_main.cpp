// The entry of Quorvel.dll. The run-time library has initialised itself and
// constructed the static objects (the application object among them) before
// the first call, and destroys them after the last.
#include <windows.h>

#include "module/windows/module.h"

namespace {

// The module's one application object.
quorvel::windows::Application application;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      quorvel::windows::StartModule(instance);
      return application.Start() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      application.Stop();
      quorvel::windows::EndModule();
      return TRUE;
    default:  // threads attaching and detaching cause nothing
      return TRUE;
  }
}
