#include "auth/mandate.hpp"
#include <nlohmann/json.hpp>

namespace vesk_auth {
namespace {

const vesk_json::Value* member(const vesk_json::Value& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

bool string_is(const vesk_json::Value* v, const char* text) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

}  // namespace

bool policy::mandate_require_intent_capture(const vesk_json::Value& scope_ceiling) {
  const auto* m = member(scope_ceiling, "require_intent_capture");
  return m != nullptr && m->is_boolean() ? m->get<bool>() : true;
}

idp_authn::MandateIdpPolicy idp_authn::mandate_idp_policy(const vesk_json::Value& scope_ceiling) {
  using vesk_core::idp_binding::IdpBindingRequirement;
  MandateIdpPolicy out;
  const auto* req = member(scope_ceiling, "idp_binding_requirement");
  if (string_is(req, "oidc")) out.binding_requirement = IdpBindingRequirement::Oidc;
  else if (string_is(req, "spiffe")) out.binding_requirement = IdpBindingRequirement::Spiffe;
  else if (string_is(req, "both")) out.binding_requirement = IdpBindingRequirement::Both;
  const auto* mode = member(scope_ceiling, "idp_entra_mode");
  if (string_is(mode, "app")) out.entra_mode = vesk_idp_authn::EntraMode::App;
  else if (string_is(mode, "user")) out.entra_mode = vesk_idp_authn::EntraMode::User;
  const auto* sel = member(scope_ceiling, "idp_spiffe_selectors");
  if (sel != nullptr && sel->is_array()) {
    for (const auto& e : *sel)
      if (e.is_string()) out.spiffe_selectors.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace vesk_auth
