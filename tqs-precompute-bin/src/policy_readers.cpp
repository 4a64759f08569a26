#include "tqs_precompute_bin/policy_readers.hpp"

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vesk_tqs_precompute_bin::runtime {

namespace {

// The document, or nothing when the strict reader refuses it.
std::optional<vesk_json::Value> read(PolicyBytes bytes) {
  auto v = vesk_json::parse_generic(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!v) return std::nullopt;
  return std::move(*v);
}

const vesk_json::Value* member(const std::optional<vesk_json::Value>& doc, const char* name) {
  if (!doc || !doc->is_object()) return nullptr;
  auto it = doc->find(name);
  return it == doc->end() ? nullptr : &*it;
}

std::vector<std::string> strings_of(const vesk_json::Value* array) {
  std::vector<std::string> out;
  if (array == nullptr || !array->is_array()) return out;
  for (const auto& e : *array)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

CibaPolicy parse_ciba_policy(PolicyBytes policy_json) {
  const auto doc = read(policy_json);
  CibaPolicy out;
  if (const auto* r = member(doc, "require_ciba"); r && r->is_boolean()) out.require_ciba = r->get<bool>();
  out.ciba_actions = strings_of(member(doc, "ciba_actions"));
  return out;
}

bool parse_require_intent_capture(PolicyBytes policy_json) {
  const auto doc = read(policy_json);
  const auto* r = member(doc, "require_intent_capture");
  if (r == nullptr || !r->is_boolean() || r->get<bool>()) return true;
  brelk::log::warn(brelk::log::kAuditTarget,
                   "MintPolicy EXPLICITLY sets require_intent_capture=false — JITs will mint EXPLICITLY-UNBOUND "
                   "tokens when no intent is claimed; flights on those tokens run with NO intent check (F-2 audited "
                   "opt-out).",
                   {brelk::log::field("event", "tqs.policy.intent_binding_opt_out")});
  return false;
}

std::optional<std::vector<std::uint8_t>> extract_idp_binding_bytes(PolicyBytes policy_json) {
  const auto doc = read(policy_json);
  const auto* b = member(doc, "idp_binding");
  if (b == nullptr || b->is_null()) return std::nullopt;
  auto text = vesk_json::write_value(*b);
  if (!text) return std::nullopt;
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

vesk_core::idp_binding::IdpBindingRequirement extract_idp_binding_requirement(PolicyBytes policy_json) {
  const auto doc = read(policy_json);
  const auto* ceiling = member(doc, "scope_ceiling");
  if (ceiling == nullptr) return vesk_core::idp_binding::IdpBindingRequirement::None;
  return vesk_core::idp_binding::from_scope_ceiling(*ceiling);
}

std::vector<std::string> allowed_actions(PolicyBytes policy_json) {
  const auto doc = read(policy_json);
  const auto* ceiling = member(doc, "scope_ceiling");
  if (ceiling == nullptr || !ceiling->is_object()) return {};
  auto it = ceiling->find("actions");
  return it == ceiling->end() ? std::vector<std::string>{} : strings_of(&*it);
}

vesk_ipc::messages::precompute_jit::PolicyUpdateMessage policy_update(
    std::uint64_t session_id, const vesk_ipc::messages::auth_tqs::SetMintPolicy& policy) {
  vesk_ipc::messages::precompute_jit::PolicyUpdateMessage m;
  m.session_id = session_id;
  m.require_intent_capture = parse_require_intent_capture(policy.policy_json);
  m.policy_seq = policy.policy_seq;
  m.allowed_actions = allowed_actions(policy.policy_json);
  auto ciba = parse_ciba_policy(policy.policy_json);
  m.require_ciba = ciba.require_ciba;
  m.ciba_actions = std::move(ciba.ciba_actions);
  m.idp_binding = extract_idp_binding_bytes(policy.policy_json);
  m.idp_binding_requirement = extract_idp_binding_requirement(policy.policy_json);
  return m;
}

}  // namespace vesk_tqs_precompute_bin::runtime
