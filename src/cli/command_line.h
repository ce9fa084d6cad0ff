// The quorvel command line: one parser for every mode and the texts that
// describe it, both made from two tables (in command_line.cpp): the
// options (each one's value, help line, the commands that take it and how
// it is applied) and the command words (each one's usage and help), and
// the exit statuses.
//
//   quorvel encrypt|decrypt [OPTIONS] SOURCE DESTINATION
//   quorvel encrypt|decrypt [OPTIONS] -S SUFFIX [-r] [-o DIR] [--rm] FILE...
//   quorvel rekey [-k OLD] --new-key NEW [-S SUFFIX [-r]] FILE...
//   quorvel check [-k KEY] [-S SUFFIX] [-r] FILE...
//   quorvel keygen FILE
//   quorvel help [COMMAND], quorvel -h|--help, quorvel -V|--version
//
// Options are read as getopt_long reads them: anywhere among the operands
// (before the command word too), bundled short options ("-fqv"), a value
// attached ("-kFILE", "--key-file=FILE") or as the next word, a long
// option by any unique prefix ("--fo"), and "--" ending the options; "-"
// alone is an operand. -h/--help and -V/--version answer wherever they
// stand among the options, except as an option's value or after "--"; the
// rest of the line is then not looked at. Both together are a usage error.
// A mistyped command word or long option draws "did you mean ...?" on the
// line of the complaint; a wrong option is named before an unknown command
// word, and an unknown command word with no near one draws the list of
// them. An option the command does not take is refused.
#ifndef QUORVEL_CLI_COMMAND_LINE_H
#define QUORVEL_CLI_COMMAND_LINE_H

#include <optional>
#include <string>
#include <vector>

namespace quorvel::cli {

enum class Mode { Help, Version, Encrypt, Decrypt, Rekey, Keygen, Check };

// What the command line asks for, each option's value in its own field: a
// value given once is a std::optional, empty when the option was not given.
struct CommandLine {
  Mode mode = Mode::Help;
  std::optional<std::string> key_file;  // -k (rekey: the old key)
  bool force = false;                   // -f: replace an existing destination
  bool quiet = false;                   // -q: no progress display
  bool lenient = false;       // --lenient (decrypt): any source length, as the library reads it
  bool no_key_check = false;  // --no-key-check (decrypt): decrypt a FILE the key does not fit
  unsigned threads = 0;       // -T: cipher threads in all; 0 means the CPUs we may use
  std::optional<std::string> suffix;  // -S: many FILEs, each to FILE + suffix (or back)
  bool verbose = false;               // -v: one line per file done
  bool recursive = false;             // -r: a FILE that is a folder stands for the files below it
  std::optional<std::string> output_dir;  // -o: outputs go to output_dir/FILE + suffix
  bool remove_originals = false;          // --rm: remove each FILE once its output is committed
  bool skip_existing = false;             // --skip-existing: a FILE whose output exists is skipped
  unsigned strip_components = 0;          // --strip-components: folders taken off paths under -o
  std::optional<std::string> new_key_file;  // --new-key (rekey): the key the FILEs get
  std::optional<std::string> files_from;    // --files-from: more FILEs listed there ("-": stdin)
  bool null_separated = false;              // -0: the list's names end in NUL, not line feed
  Mode help_topic = Mode::Help;             // "quorvel help COMMAND": that command
  std::vector<std::string> files;           // the FILEs, with -S and for rekey
  std::string source;                       // encrypt, decrypt (without -S)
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

// The --help text, ending with a line feed: `topic` Help for all of it
// (UsageText, then the rest), a command for that command's usage and the
// options it takes ("quorvel help COMMAND", "quorvel COMMAND --help").
// The memory it states is that of a run on `cpus` CPUs.
std::string HelpText(unsigned cpus, Mode topic = Mode::Help);

// What a usage error shows on standard error: "quorvel: " and `error`, the
// usage and where to find more, each line ending with a line feed.
std::string UsageErrorText(const std::string& error);

// The version line printed by --version, ending with a line feed.
const char* VersionText();

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_COMMAND_LINE_H
