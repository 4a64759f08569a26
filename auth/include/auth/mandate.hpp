// Readers of the mandate settings in a policy decision's scope ceiling. They
// never fail: a malformed member falls back to the default, which for a
// member that states a limit is no limit; check_scope_ceiling refuses those
// first.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "core/idp_binding.hpp"
#include "idp_authn/config.hpp"
#include "json/value.hpp"

namespace vesk_auth::policy {

// The ceiling's "require_intent_capture" when it is a JSON boolean, else
// true: only an explicit false opts out.
bool mandate_require_intent_capture(const vesk_json::Value& scope_ceiling);

// The refusal of a ceiling that is neither an object nor null, as the token
// request words it.
inline constexpr std::string_view kScopeCeilingShapeRefused =
    "scope_ceiling has unexpected shape (expected null or object)";

// Refuses a ceiling that states a limit in a form its readers take for no
// limit: one that is neither an object nor null (an array, a string, a
// number, a boolean: read as no ceiling at all), and in an object
// "idp_binding_requirement" other than exactly "oidc", "spiffe" or "both"
// (read as no binding), and "actions" or "audiences" that is not an array
// of strings (read as no ceiling on actions or audiences). The error names
// what was refused and says how to fix it; the shape's starts with
// kScopeCeilingShapeRefused. Null and any other object pass.
std::expected<void, brelk::Error> check_scope_ceiling_form(const vesk_json::Value& scope_ceiling);

// check_scope_ceiling_form, and an empty "actions" list refused as well: the
// mint policy carries the list to the JIT, which cannot tell an empty list
// from none. For a registration and what it stored; an audience token is
// checked against an empty list entry by entry instead.
std::expected<void, brelk::Error> check_scope_ceiling(const vesk_json::Value& scope_ceiling);

}  // namespace vesk_auth::policy

namespace vesk_auth::idp_authn {

// The identity-provider binding a decision mandates for the session.
struct MandateIdpPolicy {
  vesk_core::idp_binding::IdpBindingRequirement binding_requirement =
      vesk_core::idp_binding::IdpBindingRequirement::None;
  std::optional<vesk_idp_authn::EntraMode> entra_mode;
  std::vector<std::string> spiffe_selectors;

  friend bool operator==(const MandateIdpPolicy&, const MandateIdpPolicy&) = default;
};

// "idp_binding_requirement" ("oidc", "spiffe", "both", else none),
// "idp_entra_mode" ("app", "user", else unset), "idp_spiffe_selectors" (the
// string elements of an array, in order). Exact, case-sensitive matches.
MandateIdpPolicy mandate_idp_policy(const vesk_json::Value& scope_ceiling);

}  // namespace vesk_auth::idp_authn
