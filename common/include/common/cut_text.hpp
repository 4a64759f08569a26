// Outside text quoted into an answer, a notice or a record is cut to fit
// what carries it, with a mark that says so, rather than making the whole
// message too large to send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brelk {

// What follows a text that was cut.
inline constexpr std::string_view kCutMark = " [truncated]";

// `text` itself when it holds at most `max_bytes` bytes; otherwise its
// longest prefix that, with kCutMark after it, holds at most `max_bytes`,
// cut before a UTF-8 sequence rather than inside one. Below the mark's own
// length the result is as much of the mark as fits.
std::string cut_to_fit(std::string_view text, std::size_t max_bytes);

}  // namespace brelk
