// How the command shows a name (a path, a suffix) in its messages and in
// the parser's complaints: quoted for a shell, one line of printable text.
#ifndef QUORVEL_CLI_QUOTING_H
#define QUORVEL_CLI_QUOTING_H

#include <string>
#include <string_view>

namespace quorvel::cli {

// `name` (a path, a suffix) as messages show it, quoted the way
// `ls --quoting-style=shell-escape-always` does, so that a shell reads it
// back as the same bytes and no byte of it can steer the terminal: 'x',
// 'a b', "it's", 'no'$'\n''such', 'bad'$'\377'. Control bytes (C0, DEL,
// the C1 controls), the line and paragraph separators U+2028 and U+2029
// and bytes that are not valid UTF-8 go in $'...' as \a \b \t \n \v \f
// \r or three octal digits; a single quote becomes '\'' (or, when nothing
// else needs more, the name goes in double quotes). The result is one line
// of printable text.
//
// A name longer than kLongestShownName bytes (no path the kernel takes
// whole is) is shown shortened: its first and last kShownNameEnd bytes or
// so, cut between characters, with an ellipsis (U+2026) between them
// inside the quotes, so that a message about it stays readable and keeps
// its reason.
inline constexpr std::size_t kLongestShownName = 4096;
inline constexpr std::size_t kShownNameEnd = 1024;
std::string QuotedName(std::string_view name);

}  // namespace quorvel::cli

#endif  // QUORVEL_CLI_QUOTING_H
