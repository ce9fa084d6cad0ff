// The quorvel command line: one parser for every mode, the one usage text
// (the start of --help and of every usage error) and the exit statuses.
//
//   quorvel encrypt|decrypt [-k|--key-file FILE] [-f|--force] [-q|--quiet]
//                           [-T|--threads N] SOURCE DESTINATION
//   quorvel encrypt|decrypt [OPTIONS] -S|--suffix SUFFIX FILE...
//   quorvel decrypt --lenient ...     (a SOURCE of any length)
//   quorvel keygen FILE
//   quorvel -h|--help, quorvel -V|--version
//
// -h/--help and -V/--version answer wherever they stand among the options
// ("quorvel encrypt -V", "quorvel decrypt a b --help"), except as the file
// of -k or after "--"; the rest of the line is then not looked at. Both
// together are a usage error.
//
// The mode word comes first; options follow it and may be mixed with the
// operands; "--" ends the options; "-" alone is an operand (standard input
// as SOURCE, standard output as DESTINATION). Short flags may be bundled
// ("-fq"), and -k takes its file either attached ("-kFILE") or as the next
// argument, as does --key-file ("--key-file=FILE" or "--key-file FILE");
// -T/--threads and -S/--suffix take their values the same ways.
#ifndef QUORVEL_CLI_COMMAND_LINE_H
#define QUORVEL_CLI_COMMAND_LINE_H

#include <string>
#include <vector>

namespace quorvel::tool {

enum class Mode { Help, Version, Encrypt, Decrypt, Keygen };

struct CommandLine {
  Mode mode = Mode::Help;
  bool key_file_given = false;
  std::string key_file;     // when key_file_given
  bool force = false;       // replace an existing destination
  bool quiet = false;       // no progress display
  bool lenient = false;     // decrypt: any source length, as the library reads it
  unsigned threads = 0;     // -T: cipher threads in all; 0 means the CPUs we may use
  bool suffix_given = false;
  std::string suffix;       // -S: many FILEs, each to FILE + suffix (or back)
  std::vector<std::string> files;  // the FILEs, with -S
  std::string source;       // encrypt, decrypt (without -S)
  std::string destination;  // encrypt, decrypt (without -S); the key file for keygen
};

// The most threads -T accepts.
inline constexpr unsigned kMaxThreads = 1024;

// The parse of argv[1 .. argc-1]. When ok is false, `error` is one line
// (without "quorvel: " and without a line feed) saying what is wrong.
struct ParseResult {
  bool ok = false;
  CommandLine command;
  std::string error;
};

// Parses the arguments after the program name. `argv` holds `argc` entries,
// argv[0] being the program name, which is not looked at.
ParseResult ParseCommandLine(int argc, const char* const* argv);

// Exit statuses.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The usage: one line for each form of the command line, each ending with a
// line feed. --help starts with it; a usage error shows it after the error.
const char* UsageText();

// The full --help text (UsageText, then the rest), ending with a line feed.
const char* HelpText();

// What a usage error shows on standard error: "quorvel: " and `error`, the
// usage and where to find more, each line ending with a line feed.
std::string UsageErrorText(const std::string& error);

// The version line printed by --version, ending with a line feed.
const char* VersionText();

}  // namespace quorvel::tool

#endif  // QUORVEL_CLI_COMMAND_LINE_H
