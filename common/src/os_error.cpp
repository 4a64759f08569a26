/*
 * Renders error numbers and error codes as text, with the number appended for system errors.
 */
#include "common/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace brelk {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_error_text(const std::error_code& ec) {
  // Only these two categories hold errno values; another category's number would mean nothing to
  // strerror.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::generic_category() || ec.category() == boost::system::system_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace brelk
