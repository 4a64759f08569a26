/*
 * Derives an agent's mint policy from a policy decision and writes it as compact JSON for the TQS.
 * Depth is checked before writing begins, since a document that nests too deep could be written
 * here and still be unreadable at the other end. Optional members differ in how they show absence:
 * max_calls becomes null, while the session bootstrap and the binding lose their key.
 */
#include "trust/mint_policy.hpp"

#include <utility>
#include <nlohmann/json.hpp>

#include "json/depth.hpp"
#include "json/writer.hpp"

namespace vesk_trust {

MintPolicy mint_policy_from_decision(std::string agent_instance_id, const PolicyDecision& d,
                                     std::optional<vesk_json::Value> idp_binding) {
  MintPolicy p;
  p.agent_instance_id = std::move(agent_instance_id);
  p.session_id = 0;
  p.trust_level = d.trust_level;
  // The ceiling is taken over unvalidated, even when it is not an object; only the capture lookup
  // below depends on its shape.
  p.scope_ceiling = d.scope_ceiling;
  p.require_ciba = d.require_ciba;
  p.ciba_actions = d.ciba_actions;
  p.max_calls = d.max_calls;
  p.ephemeral = false;
  p.purpose_required = d.purpose_required;
  // Intent capture is on unless the ceiling explicitly turns it off with a
  // JSON boolean; a string "false" or a malformed ceiling keeps it on.
  p.require_intent_capture = true;
  if (d.scope_ceiling.is_object()) {
    const auto it = d.scope_ceiling.find("require_intent_capture");
    // With {"require_intent_capture":false} capture goes off; with "false" or null as the value
    // the default set above stands.
    if (it != d.scope_ceiling.end() && it->is_boolean()) p.require_intent_capture = it->get<bool>();
  }
  p.idp_binding = std::move(idp_binding);
  return p;
}

// The 1 stands for the policy object around the ceiling. With a reader that takes 127 levels, a
// ceiling of 126 fits and one of 127 does not.
bool scope_ceiling_fits(const vesk_json::Value& scope_ceiling) {
  return vesk_json::readable_when_nested(scope_ceiling, 1);
}

std::expected<std::string, MintPolicyWriteError> write_mint_policy(const MintPolicy& p) {
  if (!scope_ceiling_fits(p.scope_ceiling))
    return std::unexpected(MintPolicyWriteError{"scope_ceiling nests too deep for the TQS to read the mint policy"});
  if (p.idp_binding && !vesk_json::readable_when_nested(*p.idp_binding, 1))
    return std::unexpected(MintPolicyWriteError{"idp_binding nests too deep for the TQS to read the mint policy"});
  vesk_json::Writer w;
  // Writes a held value and turns the writer's error into this function's own type. A failure
  // leaves through the caller's return, so the half-written text is dropped with the writer.
  auto held = [&w](const vesk_json::Value& v) -> std::expected<void, MintPolicyWriteError> {
    if (auto r = w.value(v); !r) return std::unexpected(MintPolicyWriteError{r.error().message});
    return {};
  };
  w.begin_object();
  w.key("agent_instance_id");
  w.string(p.agent_instance_id);
  w.key("session_id");
  w.unsigned_int(p.session_id);
  w.key("trust_level");
  w.string(trust_level_name(p.trust_level));
  w.key("scope_ceiling");
  if (auto r = held(p.scope_ceiling); !r) return std::unexpected(r.error());
  w.key("require_ciba");
  w.boolean(p.require_ciba);
  w.key("ciba_actions");
  w.begin_array();
  for (const auto& a : p.ciba_actions) w.string(a);
  w.end_array();
  w.key("max_calls");
  p.max_calls ? w.unsigned_int(*p.max_calls) : w.null();
  w.key("ephemeral");
  w.boolean(p.ephemeral);
  w.key("purpose_required");
  w.boolean(p.purpose_required);
  w.key("require_intent_capture");
  w.boolean(p.require_intent_capture);
  if (p.session_bootstrap) {
    const auto& b = *p.session_bootstrap;
    w.key("session_bootstrap");
    w.begin_object();
    w.key("tqs_secret");
    w.begin_array();
    // The secret travels as an array of decimal byte values, so a first byte of 255 gives
    // [255,0,...], not as hex or base64 text.
    for (std::size_t i = 0; i < b.tqs_secret.size(); ++i) w.unsigned_int(b.tqs_secret[i]);
    w.end_array();
    w.key("audience");
    w.string(b.audience);
    w.key("session_created_at");
    w.unsigned_int(b.session_created_at);
    w.key("session_expires_at");
    w.unsigned_int(b.session_expires_at);
    w.end_object();
  }
  if (p.idp_binding) {
    w.key("idp_binding");
    if (auto r = held(*p.idp_binding); !r) return std::unexpected(r.error());
  }
  w.end_object();
  return std::move(w).take();
}

}  // namespace vesk_trust
