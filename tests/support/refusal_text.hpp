// A reader refusal without its " at line L column C" suffix, so tests compare
// the text alone while still checking that a position was given.
#pragma once

#include <expected>
#include <string>

#include "common/error.hpp"

namespace test_support {

// The text before " at line L column C"; "<no position> " + the message when
// no position follows it.
inline std::string without_position(const std::string& message) {
  const auto at = message.rfind(" at line ");
  if (at == std::string::npos || message.find(" column ", at) == std::string::npos) return "<no position> " + message;
  return message.substr(0, at);
}

// "<read>" when `r` holds a value, else its refusal without the position.
template <class T>
std::string refusal(const std::expected<T, std::string>& r) {
  return r ? std::string("<read>") : without_position(r.error());
}
template <class T>
std::string refusal(const std::expected<T, brelk::Error>& r) {
  return r ? std::string("<read>") : without_position(r.error().message());
}

}  // namespace test_support
