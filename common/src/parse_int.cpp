/*
 * Parses decimal text into a fixed-width integer with no whitespace skipped, no prefix and no
 * trailing text allowed. Overflow is caught before each step, so the arithmetic never wraps.
 */
#include "common/parse_int.hpp"

#include <limits>
#include <type_traits>

namespace brelk {

std::string_view ParseIntError::message() const {
  switch (kind) {
    case Kind::Empty: return "cannot parse integer from empty string";
    case Kind::InvalidDigit: return "invalid digit found in string";
    case Kind::PosOverflow: return "number too large to fit in target type";
    case Kind::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

template <class T>
std::expected<T, ParseIntError> parse_int(std::string_view text) {
  using Kind = ParseIntError::Kind;
  if (text.empty()) return std::unexpected(ParseIntError{Kind::Empty});
  bool negative = false;
  // For unsigned types a minus is left in place and fails below as an invalid digit, so even "-0"
  // is refused.
  if (text.front() == '+' || (std::is_signed_v<T> && text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(ParseIntError{Kind::InvalidDigit});
  }
  // Negative values are accumulated downwards, so the type's minimum (one
  // further from zero than its maximum) is reachable.
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(ParseIntError{Kind::InvalidDigit});
    const T digit = static_cast<T>(c - '0');
    if (!negative) {
      // For uint32_t at 429496729, digit 5 gives the bound 429496729 and passes, reaching
      // 4294967295; digit 6 gives 429496728 and overflows.
      if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::unexpected(ParseIntError{Kind::PosOverflow});
      value = static_cast<T>(value * 10 + digit);
    } else {
      // Division truncates towards zero: for int32_t at -214748364, digit 8 passes and reaches
      // -2147483648, while 9 overflows.
      if (value < (std::numeric_limits<T>::min() + digit) / 10) return std::unexpected(ParseIntError{Kind::NegOverflow});
      value = static_cast<T>(value * 10 - digit);
    }
  }
  return value;
}

// The template is defined only here, so other sources can link to just these instantiations.
template std::expected<std::uint32_t, ParseIntError> parse_int<std::uint32_t>(std::string_view);
template std::expected<std::uint64_t, ParseIntError> parse_int<std::uint64_t>(std::string_view);
template std::expected<std::int32_t, ParseIntError> parse_int<std::int32_t>(std::string_view);
template std::expected<std::int64_t, ParseIntError> parse_int<std::int64_t>(std::string_view);

}  // namespace brelk
