#include "command_line.h"

#include <algorithm>
#include <getopt.h>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "progress.h"
#include "quoting.h"
#include "resources.h"
#include "run_files.h"

#ifndef QUORVEL_VERSION
#error "QUORVEL_VERSION must be defined by the build"
#endif

namespace quorvel::cli {
namespace {

// What the parse has read so far: the command line, and whether --help or
// --version was asked for (they answer before anything else is checked).
struct Parsing {
  CommandLine command;
  bool help = false;
  bool version = false;
};

struct Option;

// Applies an option, with its value (empty for an option that takes none),
// to the parse: an empty string on success, else what is wrong.
using Apply = std::string (*)(Parsing&, const Option&, std::string_view value);

// A set of commands, one bit for each Mode.
using Commands = unsigned;
constexpr Commands Bit(Mode mode) { return 1u << static_cast<unsigned>(mode); }
constexpr Commands kEncrypt = Bit(Mode::Encrypt);
constexpr Commands kDecrypt = Bit(Mode::Decrypt);
constexpr Commands kRekey = Bit(Mode::Rekey);
constexpr Commands kKeygen = Bit(Mode::Keygen);
constexpr Commands kCheck = Bit(Mode::Check);
constexpr Commands kHelp = Bit(Mode::Help);
constexpr Commands kTransforms = kEncrypt | kDecrypt;
constexpr Commands kFileCommands = kEncrypt | kDecrypt | kRekey;
constexpr Commands kListCommands = kFileCommands | kCheck;  // the ones that take FILEs

// One option: how --help shows it, the commands that take it, how it is
// applied, and (for a value given once) what a second one or an empty one
// draws.
struct Option {
  char short_name;        // 0 when it has none
  const char* long_name;  // without "--"
  const char* value;      // the value's name, nullptr when it takes none
  const char* help;       // what it does (lines joined with '\n')
  Commands commands;      // the commands that take it
  Apply apply;
  const char* twice = nullptr;  // for a value taken once: given twice
  const char* empty = nullptr;  // for a value taken once: given empty
};

// A flag of the command line, set.
template <bool CommandLine::*flag>
std::string Set(Parsing& parsing, const Option&, std::string_view) {
  parsing.command.*flag = true;
  return {};
}

// A name given once, not empty.
template <std::optional<std::string> CommandLine::*field>
std::string Once(Parsing& parsing, const Option& option, std::string_view value) {
  if (parsing.command.*field) return option.twice;
  if (value.empty()) return option.empty;
  parsing.command.*field = std::string(value);
  return {};
}

std::string SetSuffix(Parsing& parsing, const Option& option, std::string_view value) {
  if (!parsing.command.suffix && value.find('/') != std::string_view::npos) {
    return "the suffix may not contain '/'";
  }
  return Once<&CommandLine::suffix>(parsing, option, value);
}

std::string SetThreads(Parsing& parsing, const Option&, std::string_view value) {
  unsigned number = 0;
  bool digits = !value.empty() && value.size() <= 5;
  for (char c : value) {
    if (c < '0' || c > '9') digits = false;
  }
  if (digits) {
    for (char c : value) number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digits || number > kMaxThreads) {
    return "the number of threads must be 0 to " + std::to_string(kMaxThreads) + " (" +
           QuotedName(value) + " given)";
  }
  parsing.command.threads = number;
  return {};
}

std::string SetStrip(Parsing& parsing, const Option&, std::string_view value) {
  unsigned number = 0;
  bool digits = !value.empty() && value.size() <= 4;
  for (char c : value) {
    if (c < '0' || c > '9') digits = false;
  }
  if (digits) {
    for (char c : value) number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digits) {
    return "--strip-components takes a number of folders, 0 to 9999 (" + QuotedName(value) +
           " given)";
  }
  parsing.command.strip_components = number;
  return {};
}

std::string SetHelp(Parsing& parsing, const Option&, std::string_view) {
  parsing.help = true;
  return {};
}

std::string SetVersion(Parsing& parsing, const Option&, std::string_view) {
  parsing.version = true;
  return {};
}

// Every option, in the order --help shows them.
const Option kOptions[] = {
    {'k', "key-file", "FILE", "the key file (default: $QUORVEL_KEY_FILE); rekey: the\nold key",
     kListCommands, &Once<&CommandLine::key_file>, "the key file is given twice",
     "the key file name is empty"},
    {0, "new-key", "FILE", "rekey: the key the FILEs are encrypted with again", kRekey,
     &Once<&CommandLine::new_key_file>, "the new key file is given twice",
     "the new key file name is empty"},
    {'f', "force", nullptr, "replace an existing DESTINATION or output", kTransforms,
     &Set<&CommandLine::force>},
    {'q', "quiet", nullptr,
     "show no warnings, progress or summary (errors stay;\ncheck: only the FILEs that are wrong)",
     kListCommands, &Set<&CommandLine::quiet>},
    {'v', "verbose", nullptr,
     "one line per file done: its name, output, size, time;\nwith -S the summary off a terminal "
     "too (check: the\nreason of a fit too)",
     kListCommands, &Set<&CommandLine::verbose>},
    {0, "lenient", nullptr,
     "decrypt a SOURCE of any length, as the library does\n(without it, decrypt refuses a "
     "SOURCE whose length\nis not 8k + 1 bytes, as every encrypted file's is)",
     kDecrypt, &Set<&CommandLine::lenient>},
    {0, "no-key-check", nullptr,
     "decrypt a FILE even when the key check says the key\ndoes not fit it (a file from a writer "
     "that fills its\nlast block otherwise)",
     kDecrypt, &Set<&CommandLine::no_key_check>},
    {'T', "threads", "N",
     "cipher threads (default and 0: the CPUs this process\nmay run on); reading and writing "
     "overlap the cipher\nin threads of their own, even with -T 1",
     kFileCommands, &SetThreads},
    {'S', "suffix", "SUFFIX",
     "many FILEs: encrypt writes FILE + SUFFIX for each\n(a FILE already ending in SUFFIX is "
     "skipped, with a\nwarning), decrypt takes FILEs ending in SUFFIX and\nwrites the name "
     "without it; FILEs run side by side,\na failed one is named and the others go on;\n"
     "rekey and check take the FILEs ending in SUFFIX",
     kTransforms | kRekey | kCheck, &SetSuffix, "the suffix is given twice", "the suffix is empty"},
    {'r', "recursive", nullptr,
     "with -S, rekey -S or check: a FILE that is a folder\nstands for every regular file below "
     "it, in name order\n(links are not followed; decrypt and rekey take those\nending in SUFFIX)",
     kListCommands, &Set<&CommandLine::recursive>},
    {'o', "output-dir", "DIR",
     "with -S: write FILE's output as DIR/FILE + SUFFIX,\nFILE's path as written (made as "
     "needed; an absolute\nFILE without its leading '/', no '..')",
     kTransforms, &Once<&CommandLine::output_dir>, "the output folder is given twice",
     "the output folder name is empty"},
    {0, "strip-components", "N",
     "with -o: take the first N folders off each FILE's\npath below DIR, as tar does (a "
     "FILE with fewer\nfails)",
     kTransforms, &SetStrip},
    {0, "skip-existing", nullptr,
     "with -S: skip a FILE whose output exists (outputs are\nonly renamed into place "
     "complete), to resume a run",
     kTransforms, &Set<&CommandLine::skip_existing>},
    {0, "rm", nullptr,
     "remove each original once its output is committed\nand flushed (never on a failure)",
     kTransforms, &Set<&CommandLine::remove_originals>},
    {0, "files-from", "LIST",
     "with -S, rekey or check: more FILEs, one name a line\nin LIST ('-': standard input), read as "
     "the work goes",
     kListCommands, &Once<&CommandLine::files_from>, "--files-from is given twice",
     "the --files-from name is empty"},
    {'0', "null", nullptr, "the names in LIST end in NUL bytes, not line feeds", kListCommands,
     &Set<&CommandLine::null_separated>},
    {'h', "help", nullptr, "show this text (also 'quorvel help [COMMAND]')", kListCommands,
     &SetHelp},
    {'V', "version", nullptr, "show the version", kListCommands, &SetVersion},
};

// The getopt_long value of the option: its letter, else one past the
// bytes.
int OptionValue(const Option& option) {
  if (option.short_name != 0) return static_cast<unsigned char>(option.short_name);
  return 256 + static_cast<int>(&option - kOptions);
}

// The option getopt_long value `value` stands for, or nullptr.
const Option* OptionOfValue(int value) {
  for (const Option& option : kOptions) {
    if (OptionValue(option) == value) return &option;
  }
  return nullptr;
}

// How messages name an option: its letter when it has one.
std::string OptionName(const Option& option) {
  return option.short_name != 0 ? std::string("-") + option.short_name
                                : std::string("--") + option.long_name;
}

// One command word: what `help COMMAND` says of it beside its usage and
// options, and what an option it does not take draws.
struct Command {
  const char* word;
  Mode mode;
  const char* about;    // after the usage, before the options; nullptr for none
  bool states_memory;   // help COMMAND ends with the memory a run takes
  const char* refusal;  // followed by the option's name (whole when it takes none)
};

const Command kCommands[] = {
    {"encrypt", Mode::Encrypt, nullptr, true, "encrypt takes no "},
    {"decrypt", Mode::Decrypt, nullptr, true, "decrypt takes no "},
    {"rekey", Mode::Rekey,
     "Decrypts each FILE with the old key and encrypts it with the new one in one\n"
     "pass, replacing it in place; the plain text is never written to a file, and a\n"
     "FILE whose rekey fails stays as it was.\n",
     false, "rekey replaces each FILE in place: it takes no "},
    {"check", Mode::Check,
     "Checks each FILE's structure and, from its last two blocks, whether the key\n"
     "fits it; reads the last 17 bytes of each, writes nothing. One line a FILE:\n"
     "key fits, cannot tell (and why), wrong key, not an encrypted file, truncated.\n"
     "Exit status 0 when no FILE is wrong (cannot tell is not wrong).\n",
     false, "check writes nothing: it takes no "},
    {"keygen", Mode::Keygen, "Writes a fresh random key to FILE (a new file, owner-only).\n", false,
     "keygen takes no options"},
    {"help", Mode::Help, nullptr, false, "help takes no options"},
};

// The forms of the command line, each for the commands it names.
const struct {
  Commands commands;
  const char* rest;  // after "quorvel COMMAND "
} kUsage[] = {
    {kEncrypt, "[OPTIONS] SOURCE DESTINATION"},
    {kDecrypt, "[OPTIONS] [--lenient] SOURCE DESTINATION"},
    {kTransforms, "[OPTIONS] -S SUFFIX [-r] [-o DIR] [--rm] FILE..."},
    {kRekey, "[-k OLD] --new-key NEW [-S SUFFIX [-r]] [OPTIONS] FILE..."},
    {kCheck, "[-k KEY] [-S SUFFIX] [-r] [OPTIONS] FILE..."},
    {kKeygen, "FILE"},
    {kHelp, "[COMMAND] | -h | --help | -V | --version"},
};

const Command* CommandOfMode(Mode mode) {
  for (const Command& command : kCommands) {
    if (command.mode == mode) return &command;
  }
  return nullptr;
}

// True when some option is taken by `mode`.
bool TakesOptions(Mode mode) {
  for (const Option& option : kOptions) {
    if (option.commands & Bit(mode)) return true;
  }
  return false;
}

// The one command that takes `option`, or nullptr when several do.
const Command* OnlyCommand(const Option& option) {
  const Command* only = nullptr;
  for (const Command& command : kCommands) {
    if ((option.commands & Bit(command.mode)) == 0) continue;
    if (only != nullptr) return nullptr;
    only = &command;
  }
  return only;
}

// Sets only the message; the paths that succeed set ok themselves.
ParseResult Fail(std::string error) {
  ParseResult result;
  result.error = std::move(error);
  return result;
}

// The edit distance of `a` and `b` (insertions, deletions, substitutions
// and swaps of neighbours each cost one).
std::size_t Distance(std::string_view a, std::string_view b) {
  // d[i][j] is the cost of turning the first i characters of a into the first j of b. The first
  // column and row are the cost of deleting or inserting everything, and each later cell needs
  // only cells already filled above and to the left.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three choices are to delete from a, to insert from b, or to go on diagonally, which is
      // free when the characters match.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swapped neighbours cost one step from two cells back on the diagonal. For "ecnrypt"
      // against "encrypt", cell (3,3) becomes d[1][1] + 1 = 1, where two substitutions would have
      // made it 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// "; did you mean 'X'?" for the candidate nearest to `word`, when one is
// near enough to be a slip of the fingers; else nothing.
std::string Suggestion(std::string_view word, const std::vector<std::string>& candidates) {
  // The table in Distance grows with the product of both lengths, so a very long word is not
  // compared at all.
  if (word.size() > 64) return {};
  // Together with the strict comparison below, 3 admits at most two edits, and among equally near
  // candidates the first one stays.
  std::size_t best = 3;
  std::string found;
  for (const std::string& candidate : candidates) {
    const std::size_t distance = Distance(word, candidate);
    // The edits may be at most a third of the longer word. "halp" for "help" passes (1 * 3 <= 4),
    // but two edits in a four-letter word do not (2 * 3 > 4).
    if (distance < best && distance * 3 <= std::max(candidate.size(), word.size())) {
      best = distance;
      found = candidate;
    }
  }
  return found.empty() ? std::string() : "; did you mean '" + found + "'?";
}

std::vector<std::string> CommandWords() {
  std::vector<std::string> words;
  for (const Command& command : kCommands) words.emplace_back(command.word);
  return words;
}

std::vector<std::string> LongOptionWords() {
  std::vector<std::string> words;
  for (const Option& option : kOptions) words.push_back(std::string("--") + option.long_name);
  return words;
}

// The long options whose names start with `prefix` (without "--").
std::vector<std::string> LongOptionsStartingWith(std::string_view prefix) {
  std::vector<std::string> names;
  for (const Option& option : kOptions) {
    if (std::string_view(option.long_name).starts_with(prefix)) {
      names.push_back(std::string("--") + option.long_name);
    }
  }
  return names;
}

std::optional<Mode> CommandMode(std::string_view word) {
  for (const Command& command : kCommands) {
    if (word == command.word) return command.mode;
  }
  return std::nullopt;
}

// An unknown command word: the nearest one when it looks like a slip,
// else every command word.
std::string UnknownCommand(std::string_view word) {
  std::string text = "unknown command " + QuotedName(word);
  if (std::string near = Suggestion(word, CommandWords()); !near.empty()) return text + near;
  text += " (";
  for (const Command& command : kCommands) {
    if (&command != kCommands) text += &command == std::end(kCommands) - 1 ? " or " : ", ";
    text += command.word;
  }
  return text + ")";
}

// What getopt_long refused, as one line: `word` is the argument it was
// reading, `value` its optopt.
std::string Refused(std::string_view word, int value, bool missing_value) {
  const Option* option = OptionOfValue(value);
  if (word.starts_with("--")) {
    const std::string_view name = word.substr(2, word.find('=') - 2);
    if (missing_value && option != nullptr) {
      return "option '--" + std::string(option->long_name) + "' needs " + option->value;
    }
    if (option != nullptr && word.find('=') != std::string_view::npos) {
      return "option '--" + std::string(option->long_name) + "' takes no value";
    }
    const std::vector<std::string> matches = LongOptionsStartingWith(name);
    if (matches.size() > 1) {
      std::string list;
      for (const std::string& match : matches) list += (list.empty() ? "" : ", ") + match;
      return "option '--" + std::string(name) + "' is ambiguous (" + list + ")";
    }
    return "unknown option " + QuotedName("--" + std::string(name)) +
           Suggestion("--" + std::string(name), LongOptionWords());
  }
  const std::string letter(1, static_cast<char>(value));
  if (missing_value && option != nullptr) return "option '-" + letter + "' needs " + option->value;
  return "unknown option " + QuotedName("-" + letter);
}

// The options' table as getopt_long takes it, and the short options'
// string: '-' first gives each operand in its place (value 1), so options
// after operands are read whatever POSIXLY_CORRECT says; ':' then tells a
// missing value apart.
struct GetoptTable {
  std::vector<option> longs;
  std::string shorts = "-:";
  GetoptTable() {
    for (const Option& entry : kOptions) {
      longs.push_back(option{entry.long_name,
                             entry.value != nullptr ? required_argument : no_argument, nullptr,
                             OptionValue(entry)});
      if (entry.short_name != 0) {
        shorts += entry.short_name;
        if (entry.value != nullptr) shorts += ':';
      }
    }
    longs.push_back(option{nullptr, 0, nullptr, 0});
  }
};

// The command "quorvel ... --help" asks about: the command word (after
// "help", when that is the word), else the whole command.
Mode HelpTopic(const std::vector<std::string>& operands) {
  const std::size_t at = !operands.empty() && operands[0] == "help" ? 1 : 0;
  if (at < operands.size()) {
    if (const std::optional<Mode> mode = CommandMode(operands[at])) return *mode;
  }
  return Mode::Help;
}

// What an option that `mode` does not take draws, for the first such
// option given (in the table's order); empty when there is none.
std::string NotTaken(Mode mode, const std::vector<bool>& given) {
  const Command& command = *CommandOfMode(mode);
  for (const Option& option : kOptions) {
    if (!given[static_cast<std::size_t>(&option - kOptions)] || (option.commands & Bit(mode))) {
      continue;
    }
    if (!TakesOptions(mode)) return command.refusal;
    if (const Command* only = OnlyCommand(option)) {
      return "option '" + OptionName(option) + "' is for " + only->word + " only";
    }
    return command.refusal + OptionName(option);
  }
  return {};
}

// Checks what the options ask of each other and puts the operands in
// place, for encrypt, decrypt and rekey.
ParseResult Finish(CommandLine command, std::string_view word, std::vector<std::string> operands) {
  const bool encrypting_or_decrypting =
      command.mode == Mode::Encrypt || command.mode == Mode::Decrypt;
  if (command.null_separated && !command.files_from) {
    return Fail("option '-0' is for the names of --files-from");
  }
  if (command.mode == Mode::Rekey && !command.new_key_file) {
    return Fail("rekey needs --new-key FILE");
  }
  if (command.mode == Mode::Rekey && command.recursive && !command.suffix) {
    return Fail(
        "rekey -r needs -S SUFFIX: it takes the files below a folder whose names end in it");
  }
  if (encrypting_or_decrypting && !command.suffix) {
    if (command.recursive) return Fail("option '-r' needs -S SUFFIX");
    if (command.output_dir) return Fail("option '-o' needs -S SUFFIX");
    if (command.files_from) return Fail("option '--files-from' needs -S SUFFIX");
    if (command.skip_existing) return Fail("option '--skip-existing' needs -S SUFFIX");
  }
  if (command.strip_components > 0 && !command.output_dir) {
    return Fail("option '--strip-components' needs -o DIR");
  }
  if (command.skip_existing && command.force) {
    return Fail("options '--skip-existing' and '-f' ask for opposite things");
  }
  const bool many = command.mode == Mode::Rekey || command.mode == Mode::Check ||
                    (encrypting_or_decrypting && command.suffix);
  if (many) {
    if (operands.empty() && !command.files_from) {
      return Fail(std::string(word) + (encrypting_or_decrypting ? " -S" : "") +
                  " takes one FILE or more");
    }
    for (const std::string& file : operands) {
      if (file == "-") return Fail("every FILE is a file ('-' is not)");
      if (file.empty()) return Fail("a FILE name is empty");
    }
    command.files = std::move(operands);
  } else {
    if (operands.size() != 2) {
      return Fail(std::string(word) + " takes SOURCE and DESTINATION (" +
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

std::mutex getopt_lock;  // getopt_long keeps its place in globals

// The usage lines of the commands in `commands`, the first starting with
// "Usage: ", each ending with a line feed.
std::string UsageOf(Commands commands) {
  std::string text;
  for (const auto& form : kUsage) {
    if ((form.commands & commands) == 0) continue;
    std::string words;
    for (const Command& command : kCommands) {
      if (form.commands & commands & Bit(command.mode)) {
        if (!words.empty()) words += '|';
        words += command.word;
      }
    }
    text += (text.empty() ? "Usage: " : "       ") + std::string("quorvel ") + words + " " +
            form.rest + "\n";
  }
  return text;
}

// "Options:" and each option one of `commands` takes, its help beside it.
std::string OptionsText(Commands commands) {
  std::string text = "Options:\n";
  for (const Option& option : kOptions) {
    if ((option.commands & commands) == 0) continue;
    std::string head = "  ";
    head += option.short_name != 0 ? std::string("-") + option.short_name + ", " : "    ";
    head += std::string("--") + option.long_name;
    if (option.value != nullptr) head += std::string(" ") + option.value;
    std::string_view help = option.help;
    bool first = true;
    while (!help.empty()) {
      const std::size_t end = help.find('\n');
      const std::string_view line = help.substr(0, end);
      std::string start = first ? head : std::string();
      if (start.size() >= 23) {
        text += start + "\n";
        start.clear();
      }
      start.resize(23, ' ');
      text += start + std::string(line) + "\n";
      first = false;
      help = end == std::string_view::npos ? std::string_view() : help.substr(end + 1);
    }
  }
  return text;
}

constexpr Commands kEveryCommand = ~Commands{0};

}  // namespace

ParseResult ParseCommandLine(int argc, const char* const* argv) {
  if (argc < 2) return Fail("no command given");
  static const GetoptTable table;

  // getopt_long may reorder what it is given: it gets a copy.
  std::vector<std::string> words(argv, argv + argc);
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);

  Parsing parsing;
  std::vector<bool> given(std::size(kOptions));  // by the options' places in the table
  std::string error;
  std::vector<std::string> operands;
  {
    std::lock_guard<std::mutex> lock(getopt_lock);
    optind = 0;  // a fresh start
    opterr = 0;
    for (;;) {
      const int at = optind == 0 ? 1 : optind;
      const int value =
          getopt_long(argc, pointers.data(), table.shorts.c_str(), table.longs.data(), nullptr);
      if (value == -1) break;
      if (value == 1) {
        operands.emplace_back(optarg);
        continue;
      }
      const Option* option = value == '?' || value == ':' ? nullptr : OptionOfValue(value);
      if (option == nullptr) {
        // The word being read: the last taken, or the one still in work
        // (a bundle of short options).
        const int word = optind > at ? optind - 1 : at;
        if (error.empty()) {
          error = Refused(word < argc ? pointers[word] : "", optopt, value == ':');
        }
        continue;
      }
      if (option->apply != &SetHelp && option->apply != &SetVersion) {
        given[static_cast<std::size_t>(option - kOptions)] = true;
      }
      if (std::string problem = option->apply(parsing, *option, optarg != nullptr ? optarg : "");
          !problem.empty() && error.empty()) {
        error = std::move(problem);
      }
    }
    for (int index = optind; index < argc; ++index) operands.emplace_back(pointers[index]);
  }

  if (parsing.help && parsing.version) return Fail("give --help or --version, not both");
  if (parsing.help || parsing.version) {
    ParseResult result;
    result.ok = true;
    result.command.mode = parsing.help ? Mode::Help : Mode::Version;
    if (parsing.help) result.command.help_topic = HelpTopic(operands);
    return result;
  }
  // A wrong option is named before the command word: "quorvel -d x.enc"
  // is about -d.
  if (!error.empty()) return Fail(std::move(error));
  if (operands.empty()) return Fail("no command given");
  const std::string word = operands.front();
  operands.erase(operands.begin());
  const std::optional<Mode> mode = CommandMode(word);
  if (!mode) return Fail(UnknownCommand(word));
  if (std::string refused = NotTaken(*mode, given); !refused.empty()) {
    return Fail(std::move(refused));
  }
  CommandLine& command = parsing.command;
  command.mode = *mode;

  if (command.mode == Mode::Help) {
    if (operands.size() > 1) return Fail("help takes one COMMAND at most");
    ParseResult result;
    result.ok = true;
    result.command.mode = Mode::Help;
    if (!operands.empty()) {
      const std::optional<Mode> topic = CommandMode(operands[0]);
      if (!topic) return Fail(UnknownCommand(operands[0]));
      result.command.help_topic = *topic;
    }
    return result;
  }
  if (command.mode == Mode::Keygen) {
    if (operands.size() != 1) return Fail("keygen takes one FILE");
    if (operands[0] == "-") return Fail("keygen writes a file, not standard output");
    if (operands[0].empty()) return Fail("the FILE name is empty");
    ParseResult result;
    result.ok = true;
    result.command.mode = Mode::Keygen;
    result.command.destination = operands[0];
    return result;
  }
  return Finish(std::move(command), word, std::move(operands));
}

const char* UsageText() {
  static const std::string text = UsageOf(kEveryCommand);
  return text.c_str();
}

std::string MemoryText(unsigned cpus) {
  cpus = std::clamp(cpus, 1u, kMaxThreads);
  const RunShare share = ShareThreads(cpus, false);
  const unsigned jobs = share.files;
  const std::size_t one = PipelineMemory(cpus);
  const std::size_t many = static_cast<std::size_t>(jobs) * PipelineMemory(share.threads);
  return "Memory, for the " + std::to_string(cpus) + (cpus == 1 ? " CPU" : " CPUs") +
         " this process may use: at most " + FormatBytes(OneFileMemory(cpus), Rounding::kUp) +
         " for one\nfile (-T " + std::to_string(cpus) + "): " + FormatBytes(one) +
         " of buffers, the rest the process's own heap and\nstacks. With -S or rekey, " +
         std::to_string(jobs) + (jobs == 1 ? " file" : " files") + " at a time, about " +
         FormatBytes(many) + "\nof buffers in all, however many FILEs (past 32768 FILEs, at most " +
         FormatBytes(2 * IdentityRecord::kFilterBytes) + "\nmore keeps them apart).\n";
}

std::string HelpText(unsigned cpus, Mode topic) {
  if (topic != Mode::Help && topic != Mode::Version) {
    const Command& command = *CommandOfMode(topic);
    std::string text = UsageOf(Bit(topic));
    if (command.about != nullptr) text.append("\n").append(command.about);
    if (TakesOptions(topic)) text.append("\n").append(OptionsText(Bit(topic)));
    if (command.states_memory) text.append("\n").append(MemoryText(cpus));
    return text;
  }
  const std::string options = OptionsText(kEveryCommand);
  return std::string(UsageText()) +
         "\n"
         "Encrypts or decrypts a whole file with two-key triple DES in the Quorvel\n"
         "format (8-byte blocks and one trailer digit), byte for byte as libquorvel.\n"
         "SOURCE '-' reads standard input; DESTINATION '-' writes standard output\n"
         "(cipher text is never written to a terminal). With -S, many FILEs run side\n"
         "by side; messages come in the order of the FILEs.\n"
         "\n" +
         options +
         "\n"
         "rekey decrypts each FILE with the old key (-k) and encrypts it with the new\n"
         "one (--new-key) in one pass, replacing it in place; the plain text is never\n"
         "written to a file, and a FILE whose rekey fails stays as it was.\n"
         "\n"
         "keygen writes a fresh random key to FILE (a new file, owner-only).\n"
         "A key file holds 32 hexadecimal digits: K1 then K2. A key file that\n"
         "others may read or write is used, with a warning.\n"
         "\n"
         "decrypt refuses a FILE the key does not fit, where the format can tell (a\n"
         "short last block); 'quorvel check' says it of each FILE without decrypting.\n"
         "Weak by design: ECB mode, no integrity check, deprecated 2-key triple DES;\n"
         "see quorvel(1), SECURITY.\n"
         "\n" +
         MemoryText(cpus) +
         "The bytes written are the same for every -T.\n"
         "\n"
         "Exit status: 0 success (skipped FILEs included), 1 failure (of any FILE),\n"
         "2 usage error.\n";
}

std::string UsageErrorText(const std::string& error) {
  return "quorvel: " + error + "\nTry 'quorvel --help' for more.\n";
}

// The pieces are joined as adjacent string literals, so the build has to define QUORVEL_VERSION
// with its quotes.
const char* VersionText() { return "quorvel " QUORVEL_VERSION "\n"; }

}  // namespace quorvel::cli
