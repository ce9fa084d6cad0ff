#include "quoting.h"

#include <cstdint>
#include <string>

namespace quorvel::cli {
namespace {

// The length of the printable character at the start of `rest` (valid
// UTF-8, no control), or 0 when its first byte must be escaped.
std::size_t PrintableLength(std::string_view rest) {
  const auto byte = [&rest](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x20 || lead == 0x7f) return 0;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t code = 0;
  std::uint32_t smallest = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code = lead & 0x1f, smallest = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code = lead & 0x0f, smallest = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code = lead & 0x07, smallest = 0x10000;
  } else {
    return 0;  // a continuation byte, or a lead no character has
  }
  if (rest.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = code << 6 | (byte(i) & 0x3f);
  }
  if (code < smallest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  // The C1 controls, and the separators that end a line on some terminals.
  if (code <= 0x9f || code == 0x2028 || code == 0x2029) return 0;
  return length;
}

// A byte as an escape inside $'...'.
void AppendEscape(std::string& out, unsigned char byte) {
  static const char kNamed[] = "abtnvfr";  // 7 to 13
  out += '\\';
  if (byte >= 7 && byte <= 13) {
    out += kNamed[byte - 7];
    return;
  }
  out += static_cast<char>('0' + (byte >> 6));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

// Where to cut `name` near `at` so that no valid UTF-8 character is split:
// moved back over continuation bytes, at most three.
std::size_t CharacterBoundary(std::string_view name, std::size_t at) {
  for (int back = 0; back < 3 && at > 0 && at < name.size(); ++back) {
    if ((static_cast<unsigned char>(name[at]) & 0xc0) != 0x80) break;
    --at;
  }
  return at;
}

}  // namespace

std::string QuotedName(std::string_view name) {
  if (name.size() > kLongestShownName) {
    const std::size_t head = CharacterBoundary(name, kShownNameEnd);
    const std::size_t tail = CharacterBoundary(name, name.size() - kShownNameEnd);
    std::string shortened(name.substr(0, head));
    shortened += "\u2026";
    shortened.append(name.substr(tail));
    return QuotedName(shortened);
  }
  bool escapes = false;
  bool single_quote = false;
  bool double_quotable = true;  // nothing a shell expands inside "..."
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t length = PrintableLength(name.substr(i));
    if (length == 0) {
      escapes = true;
      ++i;
      continue;
    }
    if (name[i] == '\'') single_quote = true;
    if (std::string_view("\"$`\\!").find(name[i]) != std::string_view::npos) {
      double_quotable = false;
    }
    i += length;
  }
  if (single_quote && !escapes && double_quotable) {
    std::string out(1, '"');
    out.append(name);
    out += '"';
    return out;
  }
  // Plain text inside '...', escapes inside $'...', one after the other.
  std::string out = "'";
  bool escaping = false;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t length = PrintableLength(name.substr(i));
    if (length == 0) {
      if (!escaping) out += "'$'";
      escaping = true;
      AppendEscape(out, static_cast<unsigned char>(name[i]));
      ++i;
      continue;
    }
    if (name[i] == '\'') {
      out += "'\\''";  // ends either quoting, then opens plain text again
    } else {
      if (escaping) out += "''";
      out.append(name.substr(i, length));
    }
    escaping = false;
    i += length;
  }
  out += '\'';
  return out;
}

}  // namespace quorvel::cli
