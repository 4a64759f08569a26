// The quoted form of a text in refusal and diagnostic messages: operator
// input shown this way cannot break a message across lines or hide a
// character.
#pragma once

#include <string>
#include <string_view>

namespace brelk {

// The text in double quotes, a backslash before every double quote and
// backslash, control characters (U+0000..U+001F, U+007F..U+009F) as
// escapes: "\n", "\r", "\t", "\0", the others as "\u{hex}". Every other
// character, non-ASCII included, stays as it is.
std::string quoted(std::string_view s);

// One character (the UTF-8 sequence of a single code point) quoted the same
// way in single quotes: a single quote and a backslash get a backslash, a
// double quote does not.
std::string quoted_char(std::string_view ch);

}  // namespace brelk
