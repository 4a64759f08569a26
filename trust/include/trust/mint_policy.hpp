// The rules under which the TQS mints tokens for one registered agent, as the
// authenticator writes them into its set-mint-policy message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // records below hold values

#include "common/secret.hpp"
#include "json/value.hpp"
#include "trust/policy_decision.hpp"
#include "trust/trust_level.hpp"

namespace vesk_trust {

struct SessionBootstrap {
  brelk::Secret<32> tqs_secret;
  std::string audience;
  std::uint64_t session_created_at = 0;
  std::uint64_t session_expires_at = 0;

  friend bool operator==(const SessionBootstrap&, const SessionBootstrap&) = default;
};

struct MintPolicy {
  std::string agent_instance_id;
  std::uint64_t session_id = 0;  // always written as 0
  TrustLevel trust_level = TrustLevel::Enrolled;
  vesk_json::Value scope_ceiling = vesk_json::Value::object();
  bool require_ciba = false;
  std::vector<std::string> ciba_actions;
  std::optional<std::uint32_t> max_calls;
  bool ephemeral = false;
  bool purpose_required = false;
  bool require_intent_capture = true;
  std::optional<SessionBootstrap> session_bootstrap;  // never set by the authenticator
  std::optional<vesk_json::Value> idp_binding;

  friend bool operator==(const MintPolicy&, const MintPolicy&) = default;
};

// The mint policy the authenticator derives from a decision: session id 0,
// not ephemeral, intent capture from the ceiling's boolean
// "require_intent_capture" (true when it is missing or not a boolean), no
// session bootstrap, and the binding when one was produced (none at recovery
// and on retry).
MintPolicy mint_policy_from_decision(std::string agent_instance_id, const PolicyDecision& d,
                                     std::optional<vesk_json::Value> idp_binding);

// True when a scope ceiling can travel: the mint policy and the stored
// policy decision carry it as a member of their top object, and the TQS
// (like the authenticator's own recovery) reads them with the shared bounded
// reader. A ceiling that fails this would reach the TQS as a document it
// cannot read.
bool scope_ceiling_fits(const vesk_json::Value& scope_ceiling);

struct MintPolicyWriteError {
  std::string message;  // why a held JSON value could not be written
};

// Compact JSON in declaration order; "max_calls" null when absent,
// "session_bootstrap" and "idp_binding" left out when absent. Fails for a
// held JSON value that has no JSON text (never one that was read from JSON),
// and for a ceiling or binding nested so deep that the TQS could not read
// the document: that policy is refused here, before anything is sent.
std::expected<std::string, MintPolicyWriteError> write_mint_policy(const MintPolicy& p);

}  // namespace vesk_trust
