// The quoted form of a text in refusal and diagnostic messages: operator
// input shown this way cannot break a message across lines or hide a
// character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brelk {

// The text in double quotes, a backslash before every double quote and
// backslash, "\n", "\r", "\t", "\0", and every other non-printable
// character (controls, format and bidirectional characters, separators and
// spaces other than U+0020, private use, noncharacters) as "\u{hex}".
// Printable characters, non-ASCII letters included, stay as they are.
std::string quoted(std::string_view s);

// How much of a value from outside a message quotes by default.
inline constexpr std::size_t kQuotedHeadBytes = 1024;

// Outside text of any length in a message: the quoted form of its head of
// at most `max_bytes` (cut on a character boundary), followed by
// brelk::kCutMark (" [truncated]") when that is not the whole text. A
// message quoting megabytes helps no one and may not fit where it must go.
std::string quoted_head(std::string_view s, std::size_t max_bytes = kQuotedHeadBytes);

// The same rule where a message shows the head its own way (a fixed text's
// delimiters, say): `show` of the head of at most `max_bytes`, cut on a
// character boundary, then brelk::kCutMark when that is not the whole text.
std::string quoted_head(std::string_view s, std::size_t max_bytes, std::string (*show)(std::string_view));

// One character (the UTF-8 sequence of a single code point) quoted the same
// way in single quotes: a single quote and a backslash get a backslash, a
// double quote does not.
std::string quoted_char(std::string_view ch);

}  // namespace brelk
