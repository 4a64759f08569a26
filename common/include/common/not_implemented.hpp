// The error of a role, command or step that this build does not have yet.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace brelk {

// "the <what> is not implemented in brelk-manager <version> yet".
Error not_implemented(std::string_view what);

}  // namespace brelk
