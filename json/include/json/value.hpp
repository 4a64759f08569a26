// The generic JSON value held where a record keeps JSON unread (a scope
// ceiling, an identity-provider binding): objects keep their members in the
// order they were read, and integers without fraction or exponent stay exact
// 64-bit values (signed or unsigned), also above 2^53.
//
// Only the name comes with this header: code that builds or reads a value
// includes <nlohmann/json.hpp> itself, so the many headers that merely pass
// values around do not put the whole library into every file.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vesk_json {

using Value = nlohmann::ordered_json;

}  // namespace vesk_json
