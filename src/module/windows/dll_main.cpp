// The entry of Quorvel.dll. The run-time library has initialised itself and
// run the static initialisers before the first call, and runs the static
// destructors after the last. Loading succeeds once the module has started
// (it cannot fail); unloading and threads that attach or detach cause
// nothing of the module's own.
#include <windows.h>

#include "module/windows/module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) quorvel::windows::StartModule();
  return TRUE;
}
