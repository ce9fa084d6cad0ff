// What loading Quorvel.dll does to its host, beyond constructing the static
// objects (the caption of the error texts among them: exports.cpp takes it
// once, from the loader's path of the module, when the run-time library
// runs the static initialisers before the entry). The module stands where an
// application framework's DLL support would: no windows, window classes,
// threads, timers or hooks of its own, and nothing held from load to unload.
#ifndef QUORVEL_MODULE_WINDOWS_MODULE_H
#define QUORVEL_MODULE_WINDOWS_MODULE_H

namespace quorvel::windows {

// Module start-up, on process attach: widens the process's error mode by
// SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, keeping every flag the
// process had set. It is never narrowed again, not even on unload. Cannot
// fail.
void StartModule();

}  // namespace quorvel::windows

#endif  // QUORVEL_MODULE_WINDOWS_MODULE_H
