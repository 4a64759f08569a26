// What the precompute reads of the mint policy it passes on to its JITs. The
// readers are lenient: a document that does not parse, a missing member or a
// member of another type gives the default, never a refusal; the
// PolicyUpdate built from them is not (see policy_update).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "core/idp_binding.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "ipc/messages/precompute_jit.hpp"

namespace vesk_tqs_precompute_bin::runtime {

using PolicyBytes = std::span<const std::uint8_t>;

struct CibaPolicy {
  bool require_ciba = false;
  std::vector<std::string> ciba_actions;  // the string elements, in order
};

// "require_ciba" when a boolean (else false), and the string elements of
// "ciba_actions" when an array (else none).
CibaPolicy parse_ciba_policy(PolicyBytes policy_json);

// False only for the boolean false, which is logged as an audited opt-out;
// true for everything else.
bool parse_require_intent_capture(PolicyBytes policy_json);

// "idp_binding" written out again as compact JSON, members in the policy's
// order; absent when missing or null. Not validated here: the JITs check it.
std::optional<std::vector<std::uint8_t>> extract_idp_binding_bytes(PolicyBytes policy_json);

// The requirement "scope_ceiling" names; None without one.
vesk_core::idp_binding::IdpBindingRequirement extract_idp_binding_requirement(PolicyBytes policy_json);

// The string elements of "scope_ceiling"."actions", in order; none when any
// of it is missing or of another type.
std::vector<std::string> allowed_actions(PolicyBytes policy_json);

// The PolicyUpdate the JITs get for a mint policy of the given session, by
// the readers above. A document the strict reader refuses, or one that is not
// a JSON object, is refused whole (the error says why): the readers'
// defaults would otherwise turn an unreadable policy into one without a
// ceiling, an approval gate or a binding.
std::expected<vesk_ipc::messages::precompute_jit::PolicyUpdateMessage, brelk::Error> policy_update(
    std::uint64_t session_id, const vesk_ipc::messages::auth_tqs::SetMintPolicy& policy);

}  // namespace vesk_tqs_precompute_bin::runtime
