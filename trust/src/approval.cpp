/*
 * Turns an approval request into a digest that names exactly what was asked, and hashes the key
 * under which a granted approval is looked up. Both digest functions refuse constraints that are
 * not a JSON object, then leave key order and spacing to the canonical writer, so that equal
 * content gives equal digests. The cache key carries the constraints as their raw hash, while its
 * other members are hashed as they stand.
 */
#include "trust/approval.hpp"

#include <functional>
#include <nlohmann/json.hpp>

#include "json/canonical.hpp"

namespace vesk_trust {

namespace {

constexpr std::string_view kNotObject = "constraints must be object";

ApprovalDigestError not_object() {
  return ApprovalDigestError{ApprovalDigestError::Kind::InvalidInput, std::string(kNotObject)};
}

// The text stays empty because message() has a fixed sentence for this kind.
ApprovalDigestError serialization_failed() {
  return ApprovalDigestError{ApprovalDigestError::Kind::SerializationFailed, {}};
}

// Each step depends on the seed so far, so the order of the calls counts: swapping the values of
// tool and action gives a different chain.
void mix(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

void mix_optional(std::size_t& seed, const std::optional<std::string>& s) {
  // Absent and present-but-empty must differ.
  mix(seed, s.has_value() ? 1 : 0);
  // An absent value mixes in 0 alone; an empty string mixes in 1 and then the hash of the empty
  // string.
  if (s) mix(seed, std::hash<std::string>{}(*s));
}

}  // namespace

std::string ApprovalDigestError::message() const {
  if (kind == Kind::SerializationFailed) return "approval digest serialization failed";
  return text;
}

std::expected<std::string, ApprovalDigestError> compute_approval_context_digest(
    std::string_view agent_instance_id, std::string_view tool, std::string_view action,
    std::string_view resource, const std::optional<vesk_json::Value>& constraints,
    const std::optional<std::string>& purpose, const std::optional<std::string>& org_id,
    const std::optional<std::string>& txn_id, const std::optional<std::string>& intent_hash) {
  vesk_json::Value ctx = vesk_json::Value::object();
  ctx["agent_instance_id"] = std::string(agent_instance_id);
  ctx["tool"] = std::string(tool);
  ctx["action"] = std::string(action);
  ctx["resource"] = std::string(resource);
  if (constraints) {
    // A JSON null that was given is refused here too; only an absent optional leaves the member
    // out.
    if (!constraints->is_object()) return std::unexpected(not_object());
    ctx["constraints"] = *constraints;
  }
  if (purpose) ctx["purpose"] = *purpose;
  if (org_id) ctx["org_id"] = *org_id;
  if (txn_id) ctx["txn_id"] = *txn_id;
  if (intent_hash) ctx["intent_hash"] = *intent_hash;
  // Members were inserted in argument order, but the canonical form sorts them, so the order above
  // does not affect the digest.
  auto hex = vesk_json::canonical::canonical_sha256_hex(ctx);
  if (!hex) return std::unexpected(serialization_failed());
  return std::move(*hex);
}

std::expected<std::array<std::uint8_t, 32>, ApprovalDigestError> compute_constraints_hash(
    const vesk_json::Value& constraints) {
  if (!constraints.is_object()) return std::unexpected(not_object());
  auto digest = vesk_json::canonical::canonical_sha256(constraints);
  if (!digest) return std::unexpected(serialization_failed());
  return *digest;
}

std::size_t CibaApprovalKeyHash::operator()(const CibaApprovalKey& k) const noexcept {
  std::size_t seed = 0;
  const std::hash<std::string> hs;
  mix(seed, std::hash<std::uint64_t>{}(k.session_id));
  mix(seed, hs(k.agent_instance_id));
  mix(seed, hs(k.tool));
  mix(seed, hs(k.action));
  mix(seed, hs(k.resource));
  // The 32 bytes go in one at a time, so a change in the last one still reaches the seed.
  for (const auto b : k.constraints_hash) mix(seed, b);
  mix_optional(seed, k.purpose);
  mix_optional(seed, k.org_id);
  mix_optional(seed, k.txn_id);
  mix_optional(seed, k.intent_hash);
  return seed;
}

}  // namespace vesk_trust
