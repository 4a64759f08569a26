// Decimal integers as operators write them in settings and on command lines,
// with the refusal texts they see: an optional "+" (and "-" for signed
// types), then digits only. Nothing is trimmed; callers trim where their
// format allows blanks.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace brelk {

struct ParseIntError {
  enum class Kind { Empty, InvalidDigit, PosOverflow, NegOverflow };
  Kind kind;

  // "cannot parse integer from empty string", "invalid digit found in
  // string", "number too large to fit in target type", "number too small to
  // fit in target type".
  std::string_view message() const;
};

// For std::uint32_t, std::uint64_t, std::int32_t and std::int64_t. The text
// is read left to right and the first fault found is reported: a sign with
// no digits, or any character other than a digit, is an invalid digit; a
// value past the type's range is too large (or too small, below it).
template <class T>
std::expected<T, ParseIntError> parse_int(std::string_view text);

extern template std::expected<std::uint32_t, ParseIntError> parse_int<std::uint32_t>(std::string_view);
extern template std::expected<std::uint64_t, ParseIntError> parse_int<std::uint64_t>(std::string_view);
extern template std::expected<std::int32_t, ParseIntError> parse_int<std::int32_t>(std::string_view);
extern template std::expected<std::int64_t, ParseIntError> parse_int<std::int64_t>(std::string_view);

}  // namespace brelk
