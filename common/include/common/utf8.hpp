#pragma once

#include <string_view>

namespace brelk {

// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::string_view s) noexcept;

}  // namespace brelk
