// The quorvel command line (ParseCommandLine) on arbitrary arguments: the
// input is split at its NUL bytes into the arguments after the program name
// (an empty input is no argument at all). The parser never crashes or reads
// past an argument; it either succeeds or says why not, in one line; what it
// takes from the arguments (operands, key file, flags) is really in them, and
// the mode agrees with the command word.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "fuzz_support.h"

namespace {

using quorvel::cli::CommandLine;
using quorvel::cli::Mode;
using quorvel::cli::ParseResult;

bool Contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// True when `arg` names the long option `long_name` ("--key-file"), whole
// or by a prefix of it (getopt_long takes a unique one), a value attached
// after '=' or not.
bool LongOption(std::string_view arg, std::string_view long_name) {
  const std::string_view name = arg.substr(0, arg.find('='));
  return name.size() > 2 && name.starts_with("--") && long_name.starts_with(name);
}

// True when some argument after the command word is exactly `word`.
bool HasArgument(const std::vector<std::string_view>& args, std::string_view word) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == word) return true;
  }
  return false;
}

// True when the key file name could have come from an argument: the word
// after -k or --key-file, or attached to either.
bool KeyFileFromArguments(const std::vector<std::string_view>& args, std::string_view file) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (i > 0 && arg == file &&
        (LongOption(args[i - 1], "--key-file") || args[i - 1].ends_with("k"))) {
      return true;
    }
    if (LongOption(arg, "--key-file") && arg.size() > file.size() && arg.ends_with(file) &&
        arg[arg.size() - file.size() - 1] == '=') {
      return true;
    }
    if (arg.size() >= file.size() + 2 && arg[0] == '-' && arg[1] != '-' && arg.ends_with(file) &&
        arg[arg.size() - file.size() - 1] == 'k') {
      return true;
    }
  }
  return false;
}

// True when a short-option bundle or the long option (or a prefix of it)
// sets the flag, before the command word or after it.
bool FlagFromArguments(const std::vector<std::string_view>& args, char letter,
                       std::string_view long_name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (LongOption(arg, long_name)) return true;
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-' && Contains(arg, letter)) return true;
  }
  return false;
}

bool SameCommand(const CommandLine& a, const CommandLine& b) {
  return a.mode == b.mode && a.key_file == b.key_file && a.force == b.force && a.quiet == b.quiet &&
         a.lenient == b.lenient && a.source == b.source && a.destination == b.destination &&
         a.threads == b.threads && a.suffix == b.suffix && a.files == b.files &&
         a.verbose == b.verbose && a.recursive == b.recursive && a.output_dir == b.output_dir &&
         a.remove_originals == b.remove_originals && a.new_key_file == b.new_key_file &&
         a.files_from == b.files_from && a.null_separated == b.null_separated &&
         a.help_topic == b.help_topic;
}

void CheckParse(const ParseResult& result, const std::vector<std::string_view>& args) {
  // Either a command or a reason, never both, never neither.
  QUORVEL_FUZZ_CHECK(result.ok == result.error.empty());
  if (!result.ok) {
    // One line of printable text: every argument it names is quoted, its
    // control bytes escaped, so none reaches the terminal as it is.
    for (char c : result.error) {
      QUORVEL_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
    QUORVEL_FUZZ_CHECK(!result.error.starts_with("quorvel:"));
    return;
  }

  const CommandLine& command = result.command;
  QUORVEL_FUZZ_CHECK(!args.empty());
  const std::string_view word = args[0];
  switch (command.mode) {
    case Mode::Help:
    case Mode::Version: {
      // Nothing else is taken from the arguments (but the topic of "help
      // COMMAND").
      CommandLine bare;
      bare.mode = command.mode;
      bare.help_topic = command.help_topic;
      QUORVEL_FUZZ_CHECK(SameCommand(command, bare));
      if (command.mode == Mode::Help && (word == "help" || HasArgument(args, "help"))) {
        return;  // "quorvel help [COMMAND]", or --help
      }
      if (command.mode == Mode::Version) QUORVEL_FUZZ_CHECK(command.help_topic == Mode::Help);
      // "quorvel COMMAND --help": the help of a command word that is there.
      if (command.help_topic != Mode::Help) {
        QUORVEL_FUZZ_CHECK(command.help_topic != Mode::Version);
        const char* topic = command.help_topic == Mode::Encrypt   ? "encrypt"
                            : command.help_topic == Mode::Decrypt ? "decrypt"
                            : command.help_topic == Mode::Rekey   ? "rekey"
                            : command.help_topic == Mode::Check   ? "check"
                                                                  : "keygen";
        QUORVEL_FUZZ_CHECK(word == topic || HasArgument(args, topic));
      }
      // The answer was asked for: as the first word, or as an option
      // anywhere (alone or in a bundle of short options).
      if (command.mode == Mode::Version) {
        QUORVEL_FUZZ_CHECK(
            word == "--version" || word == "-V" ||
            (word.size() >= 2 && word[0] == '-' && word[1] != '-' && Contains(word, 'V')) ||
            FlagFromArguments(args, 'V', "--version"));
      } else {
        QUORVEL_FUZZ_CHECK(
            word == "--help" || word == "-h" ||
            (word.size() >= 2 && word[0] == '-' && word[1] != '-' && Contains(word, 'h')) ||
            FlagFromArguments(args, 'h', "--help"));
      }
      return;
    }
    case Mode::Keygen:
      QUORVEL_FUZZ_CHECK(word == "keygen" || HasArgument(args, "keygen"));
      QUORVEL_FUZZ_CHECK(command.source.empty() && !command.key_file && !command.force &&
                         !command.quiet);
      QUORVEL_FUZZ_CHECK(command.destination != "-" && !command.destination.empty());
      QUORVEL_FUZZ_CHECK(HasArgument(args, command.destination));
      return;
    case Mode::Check:
      // FILEs and the listing's options only: nothing is written.
      QUORVEL_FUZZ_CHECK(word == "check" || HasArgument(args, "check"));
      QUORVEL_FUZZ_CHECK(!command.new_key_file && !command.output_dir && !command.force &&
                         !command.remove_originals && command.source.empty() &&
                         command.destination.empty());
      QUORVEL_FUZZ_CHECK(!command.files.empty() || command.files_from);
      return;
    case Mode::Encrypt:
    case Mode::Decrypt:
    case Mode::Rekey: {
      const std::string_view expected = command.mode == Mode::Encrypt   ? "encrypt"
                                        : command.mode == Mode::Decrypt ? "decrypt"
                                                                        : "rekey";
      // The command word is the first operand: options may come before it.
      QUORVEL_FUZZ_CHECK(word == expected || HasArgument(args, expected));
      QUORVEL_FUZZ_CHECK(command.new_key_file.has_value() == (command.mode == Mode::Rekey));
      QUORVEL_FUZZ_CHECK(!command.null_separated || command.files_from);
      // A value given is never empty.
      for (const auto* value : {&command.new_key_file, &command.output_dir, &command.files_from}) {
        QUORVEL_FUZZ_CHECK(!*value || !(*value)->empty());
      }
      if (command.mode == Mode::Rekey) {
        // In place: no -o, --rm, nor -f (there is no output to replace);
        // -r only with -S, the names it takes below a folder.
        QUORVEL_FUZZ_CHECK(!command.output_dir && !command.remove_originals && !command.force);
        QUORVEL_FUZZ_CHECK(!command.recursive || command.suffix);
        QUORVEL_FUZZ_CHECK(FlagFromArguments(args, '\x01', "--new-key"));
      } else if (!command.suffix) {
        QUORVEL_FUZZ_CHECK(!command.recursive && !command.output_dir && !command.files_from);
      }
      if (command.recursive) QUORVEL_FUZZ_CHECK(FlagFromArguments(args, 'r', "--recursive"));
      if (command.verbose) QUORVEL_FUZZ_CHECK(FlagFromArguments(args, 'v', "--verbose"));
      if (command.suffix || command.mode == Mode::Rekey) {
        // Many FILEs: each one an argument, none "-" or empty; a suffix
        // that is not empty and names no folder.
        QUORVEL_FUZZ_CHECK(command.source.empty() && command.destination.empty());
        QUORVEL_FUZZ_CHECK(!command.files.empty() || command.files_from);
        for (const std::string& file : command.files) {
          QUORVEL_FUZZ_CHECK(!file.empty() && file != "-" && HasArgument(args, file));
        }
        if (command.suffix) {
          QUORVEL_FUZZ_CHECK(!command.suffix->empty() && !Contains(*command.suffix, '/'));
        }
      } else {
        QUORVEL_FUZZ_CHECK(command.files.empty() && !command.suffix);
        QUORVEL_FUZZ_CHECK(HasArgument(args, command.source));
        QUORVEL_FUZZ_CHECK(HasArgument(args, command.destination));
        QUORVEL_FUZZ_CHECK(!command.destination.empty());
      }
      QUORVEL_FUZZ_CHECK(command.threads <= quorvel::cli::kMaxThreads);
      QUORVEL_FUZZ_CHECK(!command.lenient || command.mode == Mode::Decrypt);
      if (command.key_file) {
        QUORVEL_FUZZ_CHECK(!command.key_file->empty());
        QUORVEL_FUZZ_CHECK(KeyFileFromArguments(args, *command.key_file));
      }
      if (command.force) QUORVEL_FUZZ_CHECK(FlagFromArguments(args, 'f', "--force"));
      if (command.quiet) QUORVEL_FUZZ_CHECK(FlagFromArguments(args, 'q', "--quiet"));
      return;
    }
  }
  QUORVEL_FUZZ_CHECK(!"a mode outside the enumeration");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each argument in an allocation of its own, exactly as long as it and
  // its NUL, so that AddressSanitizer sees a read past any of them.
  std::vector<std::unique_ptr<char[]>> storage;
  std::vector<std::string_view> args;
  if (size > 0) {
    const char* const text = reinterpret_cast<const char*>(data);
    std::size_t start = 0;
    for (std::size_t at = 0; at <= size; ++at) {
      if (at < size && text[at] != '\0') continue;
      const std::size_t length = at - start;
      storage.emplace_back(new char[length + 1]);
      if (length > 0) std::memcpy(storage.back().get(), text + start, length);
      storage.back()[length] = '\0';
      args.emplace_back(storage.back().get(), length);
      start = at + 1;
    }
  }
  std::vector<const char*> argv;
  argv.push_back("quorvel");
  for (const auto& arg : storage) argv.push_back(arg.get());
  argv.push_back(nullptr);  // as main() gets it, but not counted
  const int argc = static_cast<int>(argv.size() - 1);

  const ParseResult result = quorvel::cli::ParseCommandLine(argc, argv.data());
  CheckParse(result, args);

  // The parse is a function of the arguments alone.
  const ParseResult again = quorvel::cli::ParseCommandLine(argc, argv.data());
  QUORVEL_FUZZ_CHECK(again.ok == result.ok && again.error == result.error &&
                     SameCommand(again.command, result.command));
  return 0;
}
