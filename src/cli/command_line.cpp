#include "command_line.h"

#include <algorithm>
#include <getopt.h>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output_file.h"
#include "report.h"
#include "resources.h"
#include "progress.h"

#ifndef QUORVEL_VERSION
#error "QUORVEL_VERSION must be defined by the build"
#endif

namespace quorvel::cli {
namespace {

// The values getopt_long gives the options without a short name.
enum LongOnly : int {
  kLenient = 256,
  kRemove,
  kNewKey,
  kFilesFrom,
};

constexpr OptionInfo kOptions[] = {
    {'k', "key-file", "FILE", "the key file (default: $QUORVEL_KEY_FILE); rekey: the\nold key"},
    {0, "new-key", "FILE", "rekey: the key the FILEs are encrypted with again"},
    {'f', "force", nullptr, "replace an existing DESTINATION or output"},
    {'q', "quiet", nullptr, "show no progress and no summary"},
    {'v', "verbose", nullptr, "one line per file done: its name, output, size, time"},
    {0, "lenient", nullptr,
     "decrypt a SOURCE of any length, as the library does\n(without it, decrypt refuses a "
     "SOURCE whose length\nis not 8k + 1 bytes, as every encrypted file's is)"},
    {'T', "threads", "N",
     "cipher threads (default and 0: the CPUs this process\nmay run on); reading and writing "
     "overlap the cipher\nin threads of their own, even with -T 1"},
    {'S', "suffix", "SUFFIX",
     "many FILEs: encrypt writes FILE + SUFFIX for each\n(a FILE already ending in SUFFIX is "
     "skipped, with a\nwarning), decrypt takes FILEs ending in SUFFIX and\nwrites the name "
     "without it; FILEs run side by side,\na failed one is named and the others go on"},
    {'r', "recursive", nullptr,
     "with -S or rekey: a FILE that is a folder stands for\nevery regular file below it, in "
     "name order (links\nare not followed; decrypt takes those ending in\nSUFFIX)"},
    {'o', "output-dir", "DIR",
     "with -S: write FILE's output as DIR/FILE + SUFFIX,\nFILE's path as written (made as "
     "needed; no absolute\nFILE, no '..')"},
    {0, "rm", nullptr, "remove each original once its output is committed\nand flushed (never "
     "on a failure)"},
    {0, "files-from", "LIST",
     "with -S or rekey: more FILEs, one name a line in LIST\n('-': standard input), read as "
     "the work goes"},
    {'0', "null", nullptr, "the names in LIST end in NUL bytes, not line feeds"},
    {'h', "help", nullptr, "show this text (also 'quorvel help [COMMAND]')"},
    {'V', "version", nullptr, "show the version"},
    {0, nullptr, nullptr, nullptr},
};

// The getopt_long value of option `info`.
int OptionValue(const OptionInfo& info) {
  if (info.short_name != 0) return static_cast<unsigned char>(info.short_name);
  const std::string_view name = info.long_name;
  if (name == "lenient") return kLenient;
  if (name == "rm") return kRemove;
  if (name == "new-key") return kNewKey;
  return kFilesFrom;
}

constexpr const char* kCommandWords[] = {"encrypt", "decrypt", "rekey", "keygen", "help"};

ParseResult Fail(std::string error) {
  ParseResult result;
  result.error = std::move(error);
  return result;
}

// The edit distance of `a` and `b` (insertions, deletions, substitutions
// and swaps of neighbours each cost one).
std::size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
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
  if (word.size() > 64) return {};
  std::size_t best = 3;
  std::string found;
  for (const std::string& candidate : candidates) {
    const std::size_t distance = Distance(word, candidate);
    if (distance < best && distance * 3 <= std::max(candidate.size(), word.size())) {
      best = distance;
      found = candidate;
    }
  }
  return found.empty() ? std::string() : "; did you mean '" + found + "'?";
}

std::vector<std::string> CommandWords() { return {std::begin(kCommandWords), std::end(kCommandWords)}; }

std::vector<std::string> LongOptionWords() {
  std::vector<std::string> words;
  for (const OptionInfo* info = kOptions; info->long_name != nullptr; ++info) {
    words.push_back(std::string("--") + info->long_name);
  }
  return words;
}

// The long options whose names start with `prefix` (without "--").
std::vector<std::string> LongOptionsStartingWith(std::string_view prefix) {
  std::vector<std::string> names;
  for (const OptionInfo* info = kOptions; info->long_name != nullptr; ++info) {
    if (std::string_view(info->long_name).starts_with(prefix)) {
      names.push_back(std::string("--") + info->long_name);
    }
  }
  return names;
}

std::optional<Mode> CommandMode(std::string_view word) {
  if (word == "encrypt") return Mode::Encrypt;
  if (word == "decrypt") return Mode::Decrypt;
  if (word == "rekey") return Mode::Rekey;
  if (word == "keygen") return Mode::Keygen;
  if (word == "help") return Mode::Help;
  return std::nullopt;
}

std::string UnknownCommand(std::string_view word) {
  return "unknown command " + QuotedName(word) + Suggestion(word, CommandWords());
}

std::string SetThreads(std::string_view value, unsigned* threads) {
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
  *threads = number;
  return {};
}

// The option getopt_long value `value` stands for, or nullptr.
const OptionInfo* OptionOfValue(int value) {
  for (const OptionInfo* info = kOptions; info->long_name != nullptr; ++info) {
    if (OptionValue(*info) == value) return info;
  }
  return nullptr;
}

// What getopt_long refused, as one line: `word` is the argument it was
// reading, `option` its optopt.
std::string Refused(std::string_view word, int option, bool missing_value) {
  const OptionInfo* info = OptionOfValue(option);
  if (word.starts_with("--")) {
    const std::string_view name = word.substr(2, word.find('=') - 2);
    if (missing_value && info != nullptr) {
      return "option '--" + std::string(info->long_name) + "' needs " + info->value;
    }
    if (info != nullptr && word.find('=') != std::string_view::npos) {
      return "option '--" + std::string(info->long_name) + "' takes no value";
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
  const std::string letter(1, static_cast<char>(option));
  if (missing_value && info != nullptr) return "option '-" + letter + "' needs " + info->value;
  return "unknown option " + QuotedName("-" + letter);
}

// Applies option `value` (with its argument `argument`) to `command`. An
// empty string means success.
std::string Apply(int value, const char* argument, CommandLine& command, bool* help,
                  bool* version) {
  const std::string_view text = argument != nullptr ? argument : "";
  switch (value) {
    case 'h':
      *help = true;
      return {};
    case 'V':
      *version = true;
      return {};
    case 'k':
      if (command.key_file_given) return "the key file is given twice";
      if (text.empty()) return "the key file name is empty";
      command.key_file_given = true;
      command.key_file = std::string(text);
      return {};
    case kNewKey:
      if (command.new_key_given) return "the new key file is given twice";
      if (text.empty()) return "the new key file name is empty";
      command.new_key_given = true;
      command.new_key_file = std::string(text);
      return {};
    case 'f':
      command.force = true;
      return {};
    case 'q':
      command.quiet = true;
      return {};
    case 'v':
      command.verbose = true;
      return {};
    case 'r':
      command.recursive = true;
      return {};
    case '0':
      command.null_separated = true;
      return {};
    case kLenient:
      command.lenient = true;
      return {};
    case kRemove:
      command.remove_originals = true;
      return {};
    case 'T':
      return SetThreads(text, &command.threads);
    case 'S':
      if (command.suffix_given) return "the suffix is given twice";
      if (text.empty()) return "the suffix is empty";
      if (text.find('/') != std::string_view::npos) return "the suffix may not contain '/'";
      command.suffix_given = true;
      command.suffix = std::string(text);
      return {};
    case 'o':
      if (command.output_dir_given) return "the output folder is given twice";
      if (text.empty()) return "the output folder name is empty";
      command.output_dir_given = true;
      command.output_dir = std::string(text);
      return {};
    case kFilesFrom:
      if (command.files_from_given) return "--files-from is given twice";
      if (text.empty()) return "the --files-from name is empty";
      command.files_from_given = true;
      command.files_from = std::string(text);
      return {};
  }
  return "unknown option";
}

// The options' table as getopt_long takes it, and the short options'
// string: '-' first gives each operand in its place (value 1), so options
// after operands are read whatever POSIXLY_CORRECT says; ':' then tells a
// missing value apart.
struct GetoptTable {
  std::vector<option> longs;
  std::string shorts = "-:";
  GetoptTable() {
    for (const OptionInfo* info = kOptions; info->long_name != nullptr; ++info) {
      longs.push_back(option{info->long_name, info->value != nullptr ? required_argument : no_argument,
                             nullptr, OptionValue(*info)});
      if (info->short_name != 0) {
        shorts += info->short_name;
        if (info->value != nullptr) shorts += ':';
      }
    }
    longs.push_back(option{nullptr, 0, nullptr, 0});
  }
};

// Checks the options against the mode and puts the operands in place.
ParseResult Finish(CommandLine command, std::string_view word, std::vector<std::string> operands) {
  const bool encrypting_or_decrypting =
      command.mode == Mode::Encrypt || command.mode == Mode::Decrypt;
  if (command.lenient && command.mode != Mode::Decrypt) {
    return Fail("option '--lenient' is for decrypt only");
  }
  if (command.new_key_given && command.mode != Mode::Rekey) {
    return Fail("option '--new-key' is for rekey only");
  }
  if (command.null_separated && !command.files_from_given) {
    return Fail("option '-0' is for the names of --files-from");
  }
  if (command.mode == Mode::Rekey) {
    if (!command.new_key_given) return Fail("rekey needs --new-key FILE");
    if (command.suffix_given) return Fail("rekey replaces each FILE in place: it takes no -S");
    if (command.output_dir_given) return Fail("rekey replaces each FILE in place: it takes no -o");
    if (command.remove_originals) return Fail("rekey replaces each FILE in place: it takes no --rm");
  }
  if (encrypting_or_decrypting && !command.suffix_given) {
    if (command.recursive) return Fail("option '-r' needs -S SUFFIX");
    if (command.output_dir_given) return Fail("option '-o' needs -S SUFFIX");
    if (command.files_from_given) return Fail("option '--files-from' needs -S SUFFIX");
  }
  const bool many = command.mode == Mode::Rekey || (encrypting_or_decrypting && command.suffix_given);
  if (many) {
    if (operands.empty() && !command.files_from_given) {
      return Fail(std::string(word) + (command.mode == Mode::Rekey ? "" : " -S") +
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

}  // namespace

const OptionInfo* Options() { return kOptions; }

ParseResult ParseCommandLine(int argc, const char* const* argv) {
  if (argc < 2) return Fail("no command given");
  static const GetoptTable table;

  // getopt_long may reorder what it is given: it gets a copy.
  std::vector<std::string> words(argv, argv + argc);
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);

  CommandLine command;
  bool help = false;
  bool version = false;
  bool options_given = false;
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
      if (value == '?' || value == ':') {
        // The word being read: the last taken, or the one still in work
        // (a bundle of short options).
        const int word = optind > at ? optind - 1 : at;
        if (error.empty()) {
          error = Refused(word < argc ? pointers[word] : "", optopt, value == ':');
        }
        continue;
      }
      if (value != 'h' && value != 'V') options_given = true;
      if (std::string problem = Apply(value, optarg, command, &help, &version);
          !problem.empty() && error.empty()) {
        error = std::move(problem);
      }
    }
    for (int index = optind; index < argc; ++index) operands.emplace_back(pointers[index]);
  }

  if (help && version) return Fail("give --help or --version, not both");
  if (help || version) {
    ParseResult result;
    result.ok = true;
    result.command.mode = help ? Mode::Help : Mode::Version;
    return result;
  }
  if (operands.empty()) return Fail(error.empty() ? "no command given" : error);
  const std::string word = operands.front();
  operands.erase(operands.begin());
  const std::optional<Mode> mode = CommandMode(word);
  if (!mode) return Fail(UnknownCommand(word));
  if (!error.empty()) return Fail(std::move(error));
  command.mode = *mode;

  if (command.mode == Mode::Help) {
    if (options_given) return Fail("help takes no options");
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
    if (options_given) return Fail("keygen takes no options");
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
  return "Usage: quorvel encrypt [OPTIONS] SOURCE DESTINATION\n"
         "       quorvel decrypt [OPTIONS] [--lenient] SOURCE DESTINATION\n"
         "       quorvel encrypt|decrypt [OPTIONS] -S SUFFIX [-r] [-o DIR] FILE...\n"
         "       quorvel rekey [-k OLD] --new-key NEW [-r] [OPTIONS] FILE...\n"
         "       quorvel keygen FILE\n"
         "       quorvel help [COMMAND] | -h | --help | -V | --version\n";
}

std::string OptionsText() {
  std::string text = "Options:\n";
  for (const OptionInfo* info = kOptions; info->long_name != nullptr; ++info) {
    std::string head = "  ";
    head += info->short_name != 0 ? std::string("-") + info->short_name + ", " : "    ";
    head += std::string("--") + info->long_name;
    if (info->value != nullptr) head += std::string(" ") + info->value;
    std::string_view help = info->help;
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
         FormatBytes(many) + "\nof buffers in all, however many FILEs.\n";
}

std::string HelpText(unsigned cpus, Mode topic) {
  const std::string options = OptionsText();
  switch (topic) {
    case Mode::Encrypt:
    case Mode::Decrypt:
      return std::string(topic == Mode::Encrypt
                             ? "Usage: quorvel encrypt [OPTIONS] SOURCE DESTINATION\n"
                               "       quorvel encrypt [OPTIONS] -S SUFFIX [-r] [-o DIR] FILE...\n"
                             : "Usage: quorvel decrypt [OPTIONS] [--lenient] SOURCE DESTINATION\n"
                               "       quorvel decrypt [OPTIONS] -S SUFFIX [-r] [-o DIR] FILE...\n") +
             "\n" + options + "\n" + MemoryText(cpus);
    case Mode::Rekey:
      return "Usage: quorvel rekey [-k OLD] --new-key NEW [-r] [OPTIONS] FILE...\n"
             "\n"
             "Decrypts each FILE with the old key and encrypts it with the new one in one\n"
             "pass, replacing it in place; the plain text is never written to a file, and a\n"
             "FILE whose rekey fails stays as it was.\n\n" +
             options;
    case Mode::Keygen:
      return "Usage: quorvel keygen FILE\n"
             "\n"
             "Writes a fresh random key to FILE (a new file, owner-only).\n";
    case Mode::Help:
    case Mode::Version:
      break;
  }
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
         "A wrong key cannot be detected: decrypt then writes garbage and succeeds.\n"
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

const char* VersionText() { return "quorvel " QUORVEL_VERSION "\n"; }

}  // namespace quorvel::cli
