/*
 * Builds errors as a message plus a list of causes, and prints them either as a block of lines for
 * display or joined by colons on one line.
 */
#include "common/error.hpp"

#include <fmt/format.h>

#include "brelk/version.hpp"
#include "common/not_implemented.hpp"

namespace brelk {

// Keeps causes_ ordered from newest to oldest: `a` given context `b`, then `c`, has message `c`
// and causes `b`, `a`. The config_refused_ flag is left as it was.
Error Error::context(std::string phrase) && {
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(phrase);
  return std::move(*this);
}

Error Error::context(std::string phrase) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(phrase));
}

std::string Error::render() const {
  std::string out = "Error: " + message_ + "\n";
  if (!causes_.empty()) {
    out += "\nCaused by:\n";
    for (const auto& c : causes_) out += "    " + c + "\n";
  }
  return out;
}

std::string Error::chain() const {
  std::string out = message_;
  for (const auto& c : causes_) out += ": " + c;
  return out;
}

Error ConfigRefused(std::string message) {
  Error e(std::move(message));
  e.config_refused_ = true;
  return e;
}

Error not_implemented(std::string_view what) {
  return Error(fmt::format("the {} is not implemented in brelk-manager {} yet", what, kVersion));
}

}  // namespace brelk
