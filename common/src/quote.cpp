#include "common/quote.hpp"

#include <fmt/format.h>

namespace brelk {
namespace {

// Appends s with the escapes of the quoted form; `quote` is the delimiter
// that gets a backslash.
void escape_into(std::string& out, std::string_view s, char quote) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) < 0xA0) {
          // C1 control characters U+0080..U+009F.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out = "\"";
  escape_into(out, s, '"');
  out.push_back('"');
  return out;
}

std::string quoted_char(std::string_view ch) {
  std::string out = "'";
  escape_into(out, ch, '\'');
  out.push_back('\'');
  return out;
}

}  // namespace brelk
