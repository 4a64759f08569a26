#include "common/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace brelk {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace brelk
