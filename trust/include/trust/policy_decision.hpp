// The policy engine's verdict on a registration request, as the authenticator
// keeps, persists and acts on it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // records below hold values

#include "json/error.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "trust/trust_level.hpp"

namespace vesk_trust {

struct PolicyDecision {
  PolicyResult result = PolicyResult::Permit;
  TrustLevel trust_level = TrustLevel::Enrolled;
  // The widest scope this agent's tokens may carry, unvalidated here; object
  // members keep the order they were read in.
  vesk_json::Value scope_ceiling = vesk_json::Value::object();
  bool require_ciba = false;
  std::vector<std::string> ciba_actions;
  std::optional<std::uint32_t> max_calls;
  bool purpose_required = false;

  friend bool operator==(const PolicyDecision&, const PolicyDecision&) = default;
};

// The decision used when no policy engine is configured: Permit, Enrolled,
// an empty object as ceiling, no approval, no call limit, no purpose.
PolicyDecision default_policy_decision();

// The authenticator's refusal of a permitted decision at the one trust level
// not supported yet.
inline constexpr std::string_view kHumanConfirmedUnsupported =
    "T3 trust level not supported at launch — see deferred-features tracker";

// Compact JSON, all seven members in declaration order, "max_calls" null when
// absent. Fails only for a ceiling built in memory that has no JSON text
// (NaN, invalid UTF-8); a ceiling that was read from JSON always writes.
std::expected<std::string, vesk_json::WriteError> write_policy_decision(const PolicyDecision& d);

// Reads a decision from JSON text: an object (six required members,
// "max_calls" optional) or a positional array of exactly seven values.
std::expected<PolicyDecision, vesk_json::ReadError> read_policy_decision(std::string_view json);

}  // namespace vesk_trust
