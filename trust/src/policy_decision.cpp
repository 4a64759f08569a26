/*
 * Writes and reads a policy decision through one field table, so that both directions agree on
 * names, order and which members may be missing. Reading starts from a default decision and hands
 * it out only if the whole text was accepted.
 */
#include "trust/policy_decision.hpp"

#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vesk_trust {

namespace {

using vesk_json::Field;
using vesk_json::Presence;

// The order here is both the order of the written members and the meaning of each position in the
// array form, so moving a row changes both formats. A missing max_calls is accepted and an absent
// one is written as null.
const Field kDecisionFields[] = {
    {"result", {}, Presence::Required, vesk_json::member<&PolicyDecision::result>},
    {"trust_level", {}, Presence::Required, vesk_json::member<&PolicyDecision::trust_level>},
    {"scope_ceiling", {}, Presence::Required, vesk_json::member<&PolicyDecision::scope_ceiling>},
    {"require_ciba", {}, Presence::Required, vesk_json::member<&PolicyDecision::require_ciba>},
    {"ciba_actions", {}, Presence::Required, vesk_json::member<&PolicyDecision::ciba_actions>},
    {"max_calls", {}, Presence::Optional, vesk_json::member<&PolicyDecision::max_calls>, vesk_json::Absent::Null},
    {"purpose_required", {}, Presence::Required, vesk_json::member<&PolicyDecision::purpose_required>},
};
// The name given here shows up in refusals, as in "expected struct PolicyDecision".
constexpr vesk_json::RecordSpec kDecision{"struct PolicyDecision", kDecisionFields};

}  // namespace

PolicyDecision default_policy_decision() { return PolicyDecision{}; }

std::expected<std::string, vesk_json::WriteError> write_policy_decision(const PolicyDecision& d) {
  vesk_json::Writer w;
  if (auto ok = vesk_json::write_record(w, d, kDecision); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(w).take();
}

std::expected<PolicyDecision, vesk_json::ReadError> read_policy_decision(std::string_view json) {
  PolicyDecision out;
  auto done = vesk_json::parse_text(
      json, [&out](vesk_json::Reader& r) { return vesk_json::read_record(r, out, kDecision); });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace vesk_trust
