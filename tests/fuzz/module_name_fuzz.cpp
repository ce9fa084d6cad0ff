// The names derived from the library's path (ModuleCaption and
// ModuleKeyFilePath) on arbitrary paths, under both naming rules: the
// caption is a piece of the path without any separator of the rule; the key
// file lies in the module's own directory, is named from the module's file
// name and ends with ".key"; both are functions of the path alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "module/module_name.h"

namespace {

using quorvel::platform::ModuleNaming;

std::string_view Separators(ModuleNaming naming) {
  return naming == ModuleNaming::Windows ? std::string_view("\\/:", 3) : std::string_view("/");
}

// Where the file name starts: after the rule's last separator.
std::size_t FileNameStart(std::string_view path, ModuleNaming naming) {
  const std::size_t last = path.find_last_of(Separators(naming));
  return last == std::string_view::npos ? 0 : last + 1;
}

void Check(const std::string& path, ModuleNaming naming) {
  const std::string caption = quorvel::ModuleCaption(path, naming);
  const std::string key_path = quorvel::ModuleKeyFilePath(path, naming);

  // The caption: no separator of the rule, and a piece of the path.
  QUORVEL_FUZZ_CHECK(caption.find_first_of(Separators(naming)) == std::string::npos);
  QUORVEL_FUZZ_CHECK(path.find(caption) != std::string::npos);

  if (path.empty()) {
    QUORVEL_FUZZ_CHECK(key_path.empty());
    QUORVEL_FUZZ_CHECK(caption.empty());
  } else {
    // The same directory, as written; then a stem taken from the start of
    // the module's file name; then ".key".
    QUORVEL_FUZZ_CHECK(key_path.ends_with(".key"));
    const std::size_t start = FileNameStart(path, naming);
    QUORVEL_FUZZ_CHECK(FileNameStart(key_path, naming) == start);
    QUORVEL_FUZZ_CHECK(key_path.compare(0, start, path, 0, start) == 0);
    const std::string_view stem =
        std::string_view(key_path).substr(start, key_path.size() - start - 4);
    QUORVEL_FUZZ_CHECK(std::string_view(path).substr(start).starts_with(stem));

    // Where the extension is found in the file name, the caption is the
    // name without it, as the key file's stem is. (The Windows rule cuts
    // the whole path at its last '.', which may lie in a directory name.)
    const std::size_t dot = path.find_last_of('.');
    if (naming == ModuleNaming::SharedObject || dot == std::string::npos || dot >= start) {
      QUORVEL_FUZZ_CHECK(caption == stem);
    }
  }

  // Functions of the path alone.
  QUORVEL_FUZZ_CHECK(quorvel::ModuleCaption(path, naming) == caption);
  QUORVEL_FUZZ_CHECK(quorvel::ModuleKeyFilePath(path, naming) == key_path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  Check(path, ModuleNaming::Windows);
  Check(path, ModuleNaming::SharedObject);
  return 0;
}
