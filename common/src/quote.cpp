#include "common/quote.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "common/cut_text.hpp"

namespace brelk {
namespace {

// Characters that print nothing visible or that reorder or split a line:
// controls, format characters (zero-width, bidirectional overrides), line and
// paragraph separators, spaces other than U+0020, private use and
// noncharacters. Shown as escapes so two quoted values that differ never look
// the same.
bool non_printable(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return true;
  if (cp == 0x061C || cp == 0x1680 || cp == 0x180E || cp == 0x3000 || cp == 0xFEFF) return true;
  if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F))
    return true;
  if ((cp >= 0xFFF9 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return true;
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;                              // private use
  if (cp >= 0xF0000) return true;                                             // private use planes
  if ((cp >= 0x1D173 && cp <= 0x1D17A) || (cp >= 0xE0000 && cp <= 0xE0FFF)) return true;  // format, tags
  return false;
}

// Decodes one UTF-8 sequence at s[i]; 0 when it is not a valid one.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Appends s with the escapes of the quoted form; `quote` is the delimiter
// that gets a backslash. Bytes that are not UTF-8 are copied as they are.
void escape_into(std::string& out, std::string_view s, char quote) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = decode(s, i, cp);
    if (n == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    if (cp == static_cast<unsigned char>(quote) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == 0) {
      out += "\\0";
    } else if (non_printable(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out = "\"";
  escape_into(out, s, '"');
  out.push_back('"');
  return out;
}

std::string quoted_head(std::string_view s, std::size_t max_bytes) { return quoted_head(s, max_bytes, quoted); }

std::string quoted_head(std::string_view s, std::size_t max_bytes, std::string (*show)(std::string_view)) {
  if (s.size() <= max_bytes) return show(s);
  std::string out = show(s.substr(0, head_within(s, max_bytes)));
  out += kCutMark;
  return out;
}

std::string quoted_char(std::string_view ch) {
  std::string out = "'";
  escape_into(out, ch, '\'');
  out.push_back('\'');
  return out;
}

}  // namespace brelk
