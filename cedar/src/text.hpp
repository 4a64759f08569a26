// Small text helpers shared inside the engine.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_cedar::text {

inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Words that cannot stand as an identifier: not as a name in an entity type,
// an attribute written bare, or a record key written bare.
inline bool is_reserved_word(std::string_view w) {
  static constexpr std::string_view words[] = {"true", "false", "if",  "then", "else",
                                               "in",   "is",    "like", "has", "__cedar"};
  return std::find(std::begin(words), std::end(words), w) != std::end(words);
}

// Action entities have the type `Action` or `Some::Namespace::Action`.
inline bool is_action_type(std::string_view type) { return type == "Action" || type.ends_with("::Action"); }

inline std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace vesk_cedar::text
