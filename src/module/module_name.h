// The names derived from the library's own path: the caption of its error
// texts and its default key file. Pure functions of the path, so both
// platforms' rules can be checked anywhere.
#ifndef QUORVEL_MODULE_MODULE_NAME_H
#define QUORVEL_MODULE_MODULE_NAME_H

#include <string>

#include "platform/platform.h"

namespace quorvel {

// The caption: the module's file name without directory and extension.
//   Windows: the path cut at its last '.', then what follows the last '\',
//     '/' or ':' ("C:\dir\Quorvel.dll" -> "Quorvel").
//   SharedObject: the file name after the last '/', cut where ".so" starts
//     when it ends the name or is followed by '.' ("/lib/libquorvel.so.1" ->
//     "libquorvel"); a name without such ".so" is cut at its last '.', and a
//     name without '.' is kept whole.
std::string ModuleCaption(const std::string& module_path, platform::ModuleNaming naming);

// The default key file: the module's directory (as written in the path) and
// its file name with the extension replaced by ".key"
// ("C:\dir\Quorvel.dll" -> "C:\dir\Quorvel.key", "/lib/libquorvel.so.1" ->
// "/lib/libquorvel.key"). Empty when `module_path` is empty.
std::string ModuleKeyFilePath(const std::string& module_path, platform::ModuleNaming naming);

// The default key file in the key folder `folder`: the caption with ".key"
// ("/usr/lib/libquorvel.so.1" in "/etc/quorvel" -> "/etc/quorvel/libquorvel.key";
// a copy "libother.so" -> "/etc/quorvel/libother.key"). Empty when the
// caption is empty.
std::string FolderKeyFilePath(const std::string& module_path, platform::ModuleNaming naming,
                              const std::string& folder);

}  // namespace quorvel

#endif  // QUORVEL_MODULE_MODULE_NAME_H
