#include "auth/mandate.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/quote.hpp"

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

std::expected<void, brelk::Error> policy::check_scope_ceiling_form(const vesk_json::Value& scope_ceiling) {
  constexpr std::string_view kFix = " — correct the agent class's scope_ceiling";
  // Read downstream as no ceiling at all: no action list, no audience list,
  // no identity binding. The token request refuses it in these words.
  if (!scope_ceiling.is_null() && !scope_ceiling.is_object())
    return std::unexpected(brelk::Error(fmt::format("{}, not a JSON {}{}", kScopeCeilingShapeRefused,
                                                    scope_ceiling.type_name(), kFix)));
  // Read downstream as no requirement: a class meant to be bound to an
  // identity would register and mint with none.
  if (const auto* req = member(scope_ceiling, "idp_binding_requirement")) {
    if (!req->is_string())
      return std::unexpected(brelk::Error(
          fmt::format("scope_ceiling.idp_binding_requirement must be one of \"oidc\", \"spiffe\", \"both\", not a "
                      "JSON {}{}",
                      req->type_name(), kFix)));
    const auto& text = req->get_ref<const std::string&>();
    if (text != "oidc" && text != "spiffe" && text != "both")
      return std::unexpected(brelk::Error(fmt::format(
          "scope_ceiling.idp_binding_requirement {} is not one of \"oidc\", \"spiffe\", \"both\" (exact, lower "
          "case){}",
          brelk::quoted(text), kFix)));
  }
  // Read downstream as no ceiling at all on actions or audiences.
  for (const char* name : {"actions", "audiences"}) {
    const auto* list = member(scope_ceiling, name);
    if (list == nullptr) continue;
    const bool strings =
        list->is_array() && std::all_of(list->begin(), list->end(), [](const auto& e) { return e.is_string(); });
    if (!strings)
      return std::unexpected(brelk::Error(fmt::format("scope_ceiling.{} must be an array of strings{}", name, kFix)));
  }
  return {};
}

std::expected<void, brelk::Error> policy::check_scope_ceiling(const vesk_json::Value& scope_ceiling) {
  if (auto form = check_scope_ceiling_form(scope_ceiling); !form) return form;
  // The mint policy carries the action list to the JIT, which cannot tell an
  // empty list from none and would mint every action: a class meant to call
  // nothing would be let call anything.
  if (const auto* actions = member(scope_ceiling, "actions"); actions != nullptr && actions->empty())
    return std::unexpected(brelk::Error(
        "scope_ceiling.actions lists no action, which the JIT would read as no action ceiling — list the actions "
        "the class may call (to let it call nothing, leave the class out of agent_classes)"));
  return {};
}

idp_authn::MandateIdpPolicy idp_authn::mandate_idp_policy(const vesk_json::Value& scope_ceiling) {
  MandateIdpPolicy out;
  out.binding_requirement = vesk_core::idp_binding::from_scope_ceiling(scope_ceiling);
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
