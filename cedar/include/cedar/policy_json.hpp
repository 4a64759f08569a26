// Conversion of parsed policies to Cedar's JSON policy format (members kept
// in the format's own order).
//
// The form nests once per operand of a run: `a && b && c` is
// {"&&": {"left": {"&&": {"left": a, "right": b}}, "right": c}}, so the
// form of a 100,000-operand run is 100,000 objects deep, far past any JSON
// parser's nesting limit. The JSON library's own dump(), copy and `==`
// recurse once per level and overflow a thread's stack on such a value.
// Only consumers that keep a stack of their own may touch a policy's form:
// write_json and json_equal below, policy_guard::collect_principal_attrs, and
// moves and destruction (which the library does without recursion).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "cedar/ast.hpp"

namespace vesk_cedar {

nlohmann::ordered_json policy_to_json(const Policy& policy);
nlohmann::ordered_json expr_to_json(const Expr& expr);
nlohmann::ordered_json value_to_json(const Value& value);

// The compact JSON text of a value (as dump() writes it, invalid UTF-8
// replaced), at any depth, without recursion.
std::string write_json(const nlohmann::ordered_json& value);
// JSON equality at any depth, without recursion: objects equal when they
// hold the same members (in any order) with equal values, arrays element by
// element, numbers by value.
bool json_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

}  // namespace vesk_cedar
