/*
 * Turns the bytes of a mint policy into the settings the JITs work by. The internal helpers take
 * an already parsed document and fall back to a default for whatever they cannot use; the public
 * readers parse the bytes and call one helper each. policy_update instead parses once, refuses an
 * unreadable document, and hands the same document to all the helpers, so its fields come from one
 * reading.
 */
#include "tqs_precompute_bin/policy_readers.hpp"

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vesk_tqs_precompute_bin::runtime {

namespace {

using Doc = std::optional<vesk_json::Value>;

// Keeps the reader's error, which policy_update reports; read() below drops it for the lenient
// readers.
std::expected<vesk_json::Value, vesk_json::ReadError> parse(PolicyBytes bytes) {
  return vesk_json::parse_generic(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The document, or nothing when the strict reader refuses it.
Doc read(PolicyBytes bytes) {
  auto v = parse(bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The pointer refers into doc and is valid only while doc lives unchanged. A member that is
// present but JSON null gives a non-null pointer, so callers still have to check the type.
const vesk_json::Value* member(const Doc& doc, const char* name) {
  if (!doc || !doc->is_object()) return nullptr;
  auto it = doc->find(name);
  return it == doc->end() ? nullptr : &*it;
}

// Skips elements of other types without failing: ["read", 7, "write"] gives "read" and "write".
std::vector<std::string> strings_of(const vesk_json::Value* array) {
  std::vector<std::string> out;
  if (array == nullptr || !array->is_array()) return out;
  for (const auto& e : *array)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

CibaPolicy ciba_of(const Doc& doc) {
  CibaPolicy out;
  if (const auto* r = member(doc, "require_ciba"); r && r->is_boolean()) out.require_ciba = r->get<bool>();
  out.ciba_actions = strings_of(member(doc, "ciba_actions"));
  return out;
}

bool intent_capture_of(const Doc& doc) {
  const auto* r = member(doc, "require_intent_capture");
  // Capture stays required unless the policy holds a real boolean false: the string "false", the
  // number 0 and null all leave it on.
  if (r == nullptr || !r->is_boolean() || r->get<bool>()) return true;
  brelk::log::warn(brelk::log::kAuditTarget,
                   "MintPolicy EXPLICITLY sets require_intent_capture=false — JITs will mint EXPLICITLY-UNBOUND "
                   "tokens when no intent is claimed; flights on those tokens run with NO intent check (F-2 audited "
                   "opt-out).",
                   {brelk::log::field("event", "tqs.policy.intent_binding_opt_out")});
  return false;
}

std::optional<std::vector<std::uint8_t>> binding_of(const Doc& doc) {
  const auto* b = member(doc, "idp_binding");
  if (b == nullptr || b->is_null()) return std::nullopt;
  auto text = vesk_json::write_value(*b);
  if (!text) return std::nullopt;
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

// The ceiling is passed on whatever its JSON type; from_scope_ceiling decides what it means.
vesk_core::idp_binding::IdpBindingRequirement requirement_of(const Doc& doc) {
  const auto* ceiling = member(doc, "scope_ceiling");
  if (ceiling == nullptr) return vesk_core::idp_binding::IdpBindingRequirement::None;
  return vesk_core::idp_binding::from_scope_ceiling(*ceiling);
}

// An empty result does not tell a missing ceiling from one that lists no actions.
std::vector<std::string> actions_of(const Doc& doc) {
  const auto* ceiling = member(doc, "scope_ceiling");
  if (ceiling == nullptr || !ceiling->is_object()) return {};
  auto it = ceiling->find("actions");
  return it == ceiling->end() ? std::vector<std::string>{} : strings_of(&*it);
}

}  // namespace

CibaPolicy parse_ciba_policy(PolicyBytes policy_json) { return ciba_of(read(policy_json)); }

bool parse_require_intent_capture(PolicyBytes policy_json) { return intent_capture_of(read(policy_json)); }

std::optional<std::vector<std::uint8_t>> extract_idp_binding_bytes(PolicyBytes policy_json) {
  return binding_of(read(policy_json));
}

vesk_core::idp_binding::IdpBindingRequirement extract_idp_binding_requirement(PolicyBytes policy_json) {
  return requirement_of(read(policy_json));
}

std::vector<std::string> allowed_actions(PolicyBytes policy_json) { return actions_of(read(policy_json)); }

std::expected<vesk_ipc::messages::precompute_jit::PolicyUpdateMessage, brelk::Error> policy_update(
    std::uint64_t session_id, const vesk_ipc::messages::auth_tqs::SetMintPolicy& policy) {
  // The readers' defaults are what the policy says about a member it leaves
  // out, not what an unreadable policy means: taken for a whole document
  // they would lift the action ceiling, the approval gate and the identity
  // binding at once.
  auto parsed = parse(policy.policy_json);
  if (!parsed) return std::unexpected(brelk::Error("the mint policy cannot be read: " + parsed.error().message()));
  // Text such as [] or 5 is valid JSON, but member() would find nothing in it and every helper
  // would return its default.
  if (!parsed->is_object()) return std::unexpected(brelk::Error("the mint policy is not a JSON object"));
  const Doc doc = std::move(*parsed);
  vesk_ipc::messages::precompute_jit::PolicyUpdateMessage m;
  m.session_id = session_id;
  // Also writes the audit warning when the policy opts out, so call it once per policy.
  m.require_intent_capture = intent_capture_of(doc);
  // The sequence number comes from the message around the policy, not from its JSON.
  m.policy_seq = policy.policy_seq;
  m.allowed_actions = actions_of(doc);
  auto ciba = ciba_of(doc);
  m.require_ciba = ciba.require_ciba;
  m.ciba_actions = std::move(ciba.ciba_actions);
  m.idp_binding = binding_of(doc);
  m.idp_binding_requirement = requirement_of(doc);
  return m;
}

}  // namespace vesk_tqs_precompute_bin::runtime
