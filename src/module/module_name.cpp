#include "module/module_name.h"

#include <cstddef>

namespace quorvel {
namespace {

using platform::ModuleNaming;

// Where the file name starts: after the last separator of the platform.
std::size_t NameStart(const std::string& path, ModuleNaming naming) {
  const char* separators = naming == ModuleNaming::Windows ? "\\/:" : "/";
  const std::size_t last = path.find_last_of(separators);
  return last == std::string::npos ? 0 : last + 1;
}

// Where the extension of the file name starting at `start` begins
// (path.size() when it has none).
std::size_t ExtensionStart(const std::string& path, std::size_t start, ModuleNaming naming) {
  if (naming == ModuleNaming::SharedObject) {
    for (std::size_t at = path.find(".so", start); at != std::string::npos;
         at = path.find(".so", at + 1)) {
      const std::size_t after = at + 3;
      if (after == path.size() || path[after] == '.') return at;
    }
  }
  const std::size_t dot = path.find_last_of('.');
  return dot == std::string::npos || dot < start ? path.size() : dot;
}

}  // namespace

std::string ModuleCaption(const std::string& module_path, ModuleNaming naming) {
  if (naming == ModuleNaming::Windows) {
    // The path is cut at its last full stop first, wherever it stands, and
    // only then at its last separator.
    const std::size_t dot = module_path.find_last_of('.');
    const std::string cut = dot == std::string::npos ? module_path : module_path.substr(0, dot);
    return cut.substr(NameStart(cut, naming));
  }
  const std::size_t start = NameStart(module_path, naming);
  const std::size_t end = ExtensionStart(module_path, start, naming);
  return module_path.substr(start, end - start);
}

std::string ModuleKeyFilePath(const std::string& module_path, ModuleNaming naming) {
  if (module_path.empty()) return {};
  const std::size_t start = NameStart(module_path, naming);
  const std::size_t end = ExtensionStart(module_path, start, naming);
  return module_path.substr(0, end) + ".key";
}

std::string FolderKeyFilePath(const std::string& module_path, ModuleNaming naming,
                              const std::string& folder) {
  const std::string caption = ModuleCaption(module_path, naming);
  if (caption.empty()) return {};
  const bool separated = !folder.empty() && folder.back() == '/';
  return folder + (separated ? "" : "/") + caption + ".key";
}

}  // namespace quorvel
