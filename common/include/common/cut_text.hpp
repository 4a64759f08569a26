// Outside text quoted where room is bounded (a frame, a kept record, an
// error text): cut to fit, with a mark that says so, never dropped whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brelk {

// What follows a text that was cut.
inline constexpr std::string_view kCutMark = " [truncated]";

// The length of the longest head of `text` of at most `limit` bytes that
// ends on a character boundary: never inside a UTF-8 sequence (a byte that
// is not UTF-8 counts as a character of its own).
std::size_t head_within(std::string_view text, std::size_t limit);

// `text` whole when it is at most `limit` bytes; otherwise the longest head
// that leaves room for kCutMark (ending on a character boundary), then the
// mark. Never longer than `limit`: below the mark's own length, as much of
// the mark as fits.
std::string cut_to_fit(std::string_view text, std::size_t limit);

// The same where each byte takes `written_size(byte)` bytes once written (an
// escaping writer's rule), the mark's bytes included, and `limit` counts
// written bytes.
std::string cut_to_fit(std::string_view text, std::size_t limit, std::size_t (*written_size)(unsigned char));

}  // namespace brelk
