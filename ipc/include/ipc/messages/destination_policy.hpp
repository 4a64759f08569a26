// The destination policy (the resource servers an agent's tool calls may
// reach), carried as the same JSON body by SetDestinationPolicy (87,
// authenticator to precompute, never read) and DestinationPolicyForward (88,
// precompute to JIT and JIT to assembler).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/error.hpp"
#include "ipc/messages/auth_tqs.hpp"

namespace vesk_ipc::messages::assembler {

// One allowed resource server. No text is checked for form.
struct RsAllowlistEntry {
  std::string canonical_service_id;
  std::string aud_hash;
  std::optional<std::string> tls_trust_anchor;  // left out of the JSON when absent
  std::vector<std::string> endpoint_urls;

  friend bool operator==(const RsAllowlistEntry&, const RsAllowlistEntry&) = default;
};

// The authenticator's push (87). No operation reads this body as JSON.
struct SetDestinationPolicy {
  std::vector<RsAllowlistEntry> rs_allowlist;
  Encoded encode() const;
};

// The forwarded policy (88); the same body bytes as 87 for the same list.
struct DestinationPolicyForward {
  std::vector<RsAllowlistEntry> rs_allowlist;
  Encoded encode() const;
  // InvalidPayload "DestinationPolicyForward JSON: {reader's message}".
  static std::expected<DestinationPolicyForward, IpcError> decode(Bytes body);
};

}  // namespace vesk_ipc::messages::assembler
