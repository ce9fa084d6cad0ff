// The module layer of Quorvel.dll: the one application object and what
// loading and unloading the library does. It stands where an application
// framework's DLL support would: no windows, window classes, threads, timers
// or hooks of its own.
#ifndef QUORVEL_MODULE_WINDOWS_MODULE_H
#define QUORVEL_MODULE_WINDOWS_MODULE_H

#include <windows.h>

namespace quorvel::windows {

// The application object's class. It holds no data; its start-up and
// shut-down do nothing, and start-up always succeeds.
class Application {
 public:
  bool Start() { return true; }
  void Stop() {}
};

// Module start-up, on process attach, before the application's start-up:
// records `instance` as the module's instance, takes the caption from the
// loader's path of that instance (GetModuleFileNameA) by the Windows rule of
// module_name.h ("C:\\Hosts\\Quorvel.dll" gives "Quorvel"), and widens the
// process's error mode by SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX
// (never narrowed again). Cannot fail.
void StartModule(HINSTANCE instance);

// Module shut-down, on process detach, after the application's shut-down:
// forgets the instance. The error mode stays as it is.
void EndModule();

// The instance recorded by StartModule (nullptr before it or after
// EndModule).
HINSTANCE ModuleInstance();

}  // namespace quorvel::windows

#endif  // QUORVEL_MODULE_WINDOWS_MODULE_H
