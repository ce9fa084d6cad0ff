// A DLL that imports a function Windows XP does not have (GetTickCount64,
// Vista and later): the import check must refuse it.
#include <windows.h>

extern "C" __declspec(dllexport) unsigned long long QuorvelProbeTicks() { return GetTickCount64(); }
