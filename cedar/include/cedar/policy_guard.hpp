// Checks run when the engine is built: a bracket-depth scan of the raw text
// before parsing, and a scan of the parsed set for rules that read principal
// attributes (which decides how an unknown principal is treated).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "policy_api/policy.hpp"
#include "cedar/ast.hpp"

namespace vesk_cedar {

namespace policy_guard {

inline constexpr std::size_t kMaxNestingDepth = 32;

struct UnresolvableAttrRead {
  std::string policy_id;
  std::vector<std::string> attrs;  // in the order met, consecutive repeats removed
  Effect effect = Effect::Permit;
};

// The greatest depth of (, [ and { outside string literals, one pass, no
// recursion. Comments are not recognised.
std::size_t max_nesting_depth(std::string_view text);

// Every rule whose conditions read an attribute taken directly from
// `principal`, in policy-set order.
std::vector<UnresolvableAttrRead> find_unresolvable_principal_attr_reads(const PolicySet& set);

// Appends the principal attribute names read ("." or "has" on {"Var":
// "principal"}) anywhere inside a JSON policy expression.
void collect_principal_attrs(const nlohmann::ordered_json& value, std::vector<std::string>& out);

}  // namespace policy_guard

// Refuses text nested deeper than 32 with PolicySourceTooComplex (and an
// ERROR audit event).
std::expected<void, vesk_auth::policy::PolicyError> guard_policy_source(std::string_view text);

// Logs each rule that reads principal attributes (forbids first, WARN; then
// permits, INFO); true when there is at least one.
bool guard_policy_set(const PolicySet& set);

}  // namespace vesk_cedar
