// The quoted form of a text in messages shown to people: double quotes, with
// the quotation mark and backslash escaped, tab, CR, LF and NUL as \t \r \n
// \0, and other control characters as \u{hex}. Used by the reader's refusals
// (string "…") and by commands that echo an argument back.
#pragma once

#include <string>
#include <string_view>

namespace vesk_json {

std::string debug_quote(std::string_view s);

}  // namespace vesk_json
