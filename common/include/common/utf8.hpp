#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brelk {

// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::string_view s) noexcept;

// The byte offset of the first sequence that is not valid UTF-8 (by the same
// rules), or nothing when the whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) noexcept;

// The text with every maximal invalid subsequence replaced by one U+FFFD, for
// showing a path or name that need not be UTF-8.
std::string utf8_lossy(std::string_view s);

// Outside text quoted into a message of bounded size: the text whole when
// it holds at most `max_bytes` bytes; otherwise its longest prefix that
// ends before a sequence's first byte and leaves room for `mark`, then
// `mark` (" [truncated]", say), `max_bytes` bytes at most in all. When not
// even `mark` fits, the text is cut to `max_bytes` without it.
std::string utf8_cut_to_fit(std::string_view text, std::size_t max_bytes, std::string_view mark);

// Decodes the UTF-8 sequence that starts at s[i]: its code point and length
// in bytes, or nothing for a byte that does not start a valid sequence.
std::optional<std::pair<char32_t, std::size_t>> utf8_decode_at(std::string_view s, std::size_t i);

}  // namespace brelk
