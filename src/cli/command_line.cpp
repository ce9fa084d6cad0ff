#include "command_line.h"

#include <string>
#include <string_view>
#include <vector>

#ifndef QUORVEL_VERSION
#error "QUORVEL_VERSION must be defined by the build"
#endif

namespace quorvel::tool {
namespace {

ParseResult Fail(std::string error) {
  ParseResult result;
  result.error = std::move(error);
  return result;
}

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }
bool IsVersion(std::string_view arg) { return arg == "--version" || arg == "-V"; }

// What the words ask besides the work: --help (-h) and --version (-V)
// answer wherever they stand among the options, before or after the command
// word and the operands; not as the file of -k or --key-file, nor after
// "--". Sets the flags for those found.
void FindHelpAndVersion(int argc, const char* const* argv, bool* help, bool* version) {
  for (int index = 1; index < argc; ++index) {
    const std::string_view arg = argv[index];
    if (arg == "--") return;
    if (arg == "-" || !arg.starts_with("-")) continue;
    if (IsHelp(arg)) {
      *help = true;
    } else if (IsVersion(arg)) {
      *version = true;
    } else if (arg == "--key-file" || arg == "--threads" || arg == "--suffix") {
      ++index;  // its value, whatever it is
    } else if (!arg.starts_with("--")) {
      // A bundle of short options; -k, -T and -S take the rest, or the
      // next word.
      for (std::size_t i = 1; i < arg.size(); ++i) {
        if (arg[i] == 'h') *help = true;
        if (arg[i] == 'V') *version = true;
        if (arg[i] == 'k' || arg[i] == 'T' || arg[i] == 'S') {
          if (i + 1 == arg.size()) ++index;
          break;
        }
      }
    }
  }
}

// Options of encrypt and decrypt, applied to `command`. `index` points at
// the option; on return it points at its last argument word. An empty
// string means success.
std::string TakeOption(int argc, const char* const* argv, int& index, CommandLine& command) {
  const std::string_view arg = argv[index];
  auto set_key_file = [&](std::string_view file) -> std::string {
    if (command.key_file_given) return "the key file is given twice";
    if (file.empty()) return "the key file name is empty";
    command.key_file_given = true;
    command.key_file = std::string(file);
    return {};
  };
  auto next_word = [&](std::string_view option, std::string_view* word) -> std::string {
    if (index + 1 >= argc) {
      return std::string(option) + (option == "-k" || option == "--key-file"
                                        ? " needs a file name"
                                        : option == "-T" || option == "--threads"
                                              ? " needs a number"
                                              : " needs a suffix");
    }
    *word = argv[++index];
    return {};
  };
  auto set_threads = [&](std::string_view value) -> std::string {
    unsigned number = 0;
    bool digits = !value.empty() && value.size() <= 5;
    for (char c : value) {
      if (c < '0' || c > '9') digits = false;
    }
    if (digits) {
      for (char c : value) number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits || number > kMaxThreads) {
      return "the number of threads must be 0 to " + std::to_string(kMaxThreads) + " ('" +
             std::string(value) + "' given)";
    }
    command.threads = number;
    return {};
  };
  auto set_suffix = [&](std::string_view value) -> std::string {
    if (command.suffix_given) return "the suffix is given twice";
    if (value.empty()) return "the suffix is empty";
    if (value.find('/') != std::string_view::npos) return "the suffix may not contain '/'";
    command.suffix_given = true;
    command.suffix = std::string(value);
    return {};
  };
  // An option that takes a value: attached after '=' or the next word.
  auto long_value = [&](std::string_view name, std::size_t equals,
                        std::string_view* value) -> std::string {
    if (equals != std::string_view::npos) {
      *value = arg.substr(equals + 1);
      return {};
    }
    return next_word(name, value);
  };

  if (arg.starts_with("--")) {
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    if (name == "--key-file") {
      std::string_view file;
      if (equals != std::string_view::npos) {
        file = arg.substr(equals + 1);
      } else if (std::string error = next_word(name, &file); !error.empty()) {
        return error;
      }
      return set_key_file(file);
    }
    if (name == "--threads" || name == "--suffix") {
      std::string_view value;
      if (std::string error = long_value(name, equals, &value); !error.empty()) return error;
      return name == "--threads" ? set_threads(value) : set_suffix(value);
    }
    if (equals != std::string_view::npos && (name == "--force" || name == "--quiet" || name == "--lenient")) {
      return "option '" + std::string(name) + "' takes no value";
    }
    if (name == "--force") {
      command.force = true;
      return {};
    }
    if (name == "--quiet") {
      command.quiet = true;
      return {};
    }
    if (name == "--lenient") {
      command.lenient = true;
      return {};
    }
    return "unknown option '" + std::string(arg) + "'";
  }

  // A bundle of short options: -f, -q, and -k with its file last.
  for (std::size_t i = 1; i < arg.size(); ++i) {
    switch (arg[i]) {
      case 'f':
        command.force = true;
        break;
      case 'q':
        command.quiet = true;
        break;
      case 'k': {
        std::string_view file = arg.substr(i + 1);
        if (file.empty()) {
          if (std::string error = next_word("-k", &file); !error.empty()) return error;
        }
        return set_key_file(file);
      }
      case 'T':
      case 'S': {
        const std::string option = std::string("-") + arg[i];
        std::string_view value = arg.substr(i + 1);
        if (value.empty()) {
          if (std::string error = next_word(option, &value); !error.empty()) return error;
        }
        return arg[i] == 'T' ? set_threads(value) : set_suffix(value);
      }
      default:
        return "unknown option '-" + std::string(1, arg[i]) + "'";
    }
  }
  return {};
}

}  // namespace

ParseResult ParseCommandLine(int argc, const char* const* argv) {
  if (argc < 2) return Fail("no command given");
  const std::string_view first = argv[1];

  bool help = false;
  bool version = false;
  FindHelpAndVersion(argc, argv, &help, &version);
  if (help && version) return Fail("give --help or --version, not both");
  if (help || version) {
    ParseResult result;
    result.ok = true;
    result.command.mode = help ? Mode::Help : Mode::Version;
    return result;
  }

  CommandLine command;
  if (first == "encrypt") {
    command.mode = Mode::Encrypt;
  } else if (first == "decrypt") {
    command.mode = Mode::Decrypt;
  } else if (first == "keygen") {
    command.mode = Mode::Keygen;
  } else if (first.starts_with("-") && first != "-") {
    return Fail("option '" + std::string(first) +
                "' before the command word (options follow encrypt or decrypt)");
  } else {
    return Fail("unknown command '" + std::string(first) + "'");
  }

  std::vector<std::string> operands;
  bool options_ended = false;
  for (int index = 2; index < argc; ++index) {
    const std::string_view arg = argv[index];
    if (options_ended || arg == "-" || !arg.starts_with("-")) {
      operands.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (command.mode == Mode::Keygen) {
      return Fail("keygen takes no options ('" + std::string(arg) + "')");
    }
    if (std::string error = TakeOption(argc, argv, index, command); !error.empty()) {
      return Fail(std::move(error));
    }
  }

  if (command.lenient && command.mode != Mode::Decrypt) {
    return Fail("option '--lenient' is for decrypt only");
  }
  if (command.mode == Mode::Keygen) {
    if (operands.size() != 1) return Fail("keygen takes one FILE");
    if (operands[0] == "-") return Fail("keygen writes a file, not standard output");
    if (operands[0].empty()) return Fail("the FILE name is empty");
    command.destination = operands[0];
  } else if (command.suffix_given) {
    if (operands.empty()) return Fail(std::string(first) + " -S takes one FILE or more");
    for (const std::string& file : operands) {
      if (file == "-") return Fail("with -S every FILE is a file ('-' is not)");
      if (file.empty()) return Fail("a FILE name is empty");
    }
    command.files = std::move(operands);
  } else {
    if (operands.size() != 2) {
      return Fail(std::string(first) + " takes SOURCE and DESTINATION (" +
                  std::to_string(operands.size()) + " given)");
    }
    if (operands[1].empty()) return Fail("the DESTINATION name is empty");
    command.source = operands[0];
    command.destination = operands[1];
  }

  ParseResult result;
  result.ok = true;
  result.command = std::move(command);
  return result;
}

const char* UsageText() {
  return "Usage: quorvel encrypt [OPTIONS] SOURCE DESTINATION\n"
         "       quorvel decrypt [OPTIONS] [--lenient] SOURCE DESTINATION\n"
         "       quorvel encrypt|decrypt [OPTIONS] -S SUFFIX FILE...\n"
         "       quorvel keygen FILE\n"
         "       quorvel -h | --help | -V | --version\n";
}

const char* HelpText() {
  static const std::string text = std::string(UsageText()) +
         "\n"
         "Encrypts or decrypts a whole file with two-key triple DES in the Quorvel\n"
         "format (8-byte blocks and one trailer digit), byte for byte as libquorvel.\n"
         "SOURCE '-' reads standard input; DESTINATION '-' writes standard output\n"
         "(cipher text is never written to a terminal).\n"
         "\n"
         "Options:\n"
         "  -k, --key-file FILE  the key file (default: $QUORVEL_KEY_FILE)\n"
         "  -f, --force          replace an existing DESTINATION\n"
         "  -q, --quiet          show no progress\n"
         "      --lenient        decrypt a SOURCE of any length, as the library does\n"
         "                       (without it, decrypt refuses a SOURCE whose length\n"
         "                       is not 8k + 1 bytes, as every encrypted file's is)\n"
         "  -T, --threads N      cipher threads (default and 0: the CPUs this process\n"
         "                       may run on); reading and writing overlap the cipher\n"
         "                       in threads of their own, even with -T 1\n"
         "  -S, --suffix SUFFIX  many FILEs: encrypt writes FILE + SUFFIX for each,\n"
         "                       decrypt takes FILEs ending in SUFFIX and writes the\n"
         "                       name without it; FILEs run side by side, a failed\n"
         "                       one is named and the others go on; the originals\n"
         "                       stay\n"
         "  -h, --help           show this text\n"
         "  -V, --version        show the version\n"
         "\n"
         "keygen writes a fresh random key to FILE (a new file, owner-only).\n"
         "A key file holds 32 hexadecimal digits: K1 then K2. A key file that\n"
         "others may read or write is used, with a warning.\n"
         "\n"
         "A wrong key cannot be detected: decrypt then writes garbage and succeeds.\n"
         "Weak by design: ECB mode, no integrity check, deprecated 2-key triple DES;\n"
         "see quorvel(1), SECURITY.\n"
         "\n"
         "Memory: 5 buffers of max(1 MiB, T x 256 KiB) for each file in work with\n"
         "T threads: about 19 MiB for one file with -T 15; with -S at most about\n"
         "5 MiB x N for N threads in all; and about 5 MiB more.\n"
         "The bytes written are the same for every -T.\n"
         "\n"
         "Exit status: 0 success, 1 failure (of any FILE), 2 usage error.\n";
  return text.c_str();
}

std::string UsageErrorText(const std::string& error) {
  return "quorvel: " + error + "\n" + UsageText() + "Try 'quorvel --help' for more.\n";
}

const char* VersionText() { return "quorvel " QUORVEL_VERSION "\n"; }

}  // namespace quorvel::tool
