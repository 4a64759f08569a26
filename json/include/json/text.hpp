// Small renderings of values in refusal and diagnostic texts.
#pragma once

#include <string>
#include <string_view>

namespace vesk_json {

// The shared quoted form of brelk::quoted (common/quote.hpp), under the name
// the JSON readers' callers know.
std::string debug_quote(std::string_view s);

// The shortest text that reads back as d, always with a decimal point or an
// exponent ("28800.0", "1.5", "1e300", "1.5e-7").
std::string shortest_double(double d);

}  // namespace vesk_json
