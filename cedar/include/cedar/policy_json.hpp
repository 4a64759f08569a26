// Conversion of parsed policies to Cedar's JSON policy format (members kept
// in the format's own order).
#pragma once

#include <nlohmann/json.hpp>

#include "cedar/ast.hpp"

namespace vesk_cedar {

nlohmann::ordered_json policy_to_json(const Policy& policy);
nlohmann::ordered_json expr_to_json(const Expr& expr);
nlohmann::ordered_json value_to_json(const Value& value);

}  // namespace vesk_cedar
