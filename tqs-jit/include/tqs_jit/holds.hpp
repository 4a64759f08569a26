// Requests held for a person's approval: the readers of a request's scope,
// the resolution of a relayed approval (checks, the resumption mint, the
// cached approval) or denial, and the sweep that expires unanswered holds.
// Nothing here writes to a socket: the outcome reaches the assembler through
// its polls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async_flag.hpp"
#include "common/error.hpp"
#include "ipc/messages/assembler.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "json/value.hpp"
#include "tqs_common/finalize.hpp"
#include "tqs_jit/shared_state.hpp"
#include "trust/approval.hpp"

namespace vesk_tqs_jit::holds {

namespace asio = boost::asio;

using Bytes = std::span<const std::uint8_t>;
using vesk_tqs_common::partial_token::ApprovalCacheEntry;
using vesk_tqs_common::partial_token::PendingEntries;
using vesk_tqs_common::partial_token::PendingEntry;
using vesk_tqs_jit::state::JitSharedState;

inline constexpr std::uint64_t kSweepIntervalSecs = 5;
inline constexpr std::uint64_t kResolvedKeepSecs = 240;

// The actions a scope document names: its "action" member, then its
// "actions" member; a string adds itself, an array its string elements in
// order; anything else adds nothing. Not JSON, or not an object: none.
std::vector<std::string> parse_requested_actions(Bytes scope);

// What a person approves of a single-action scope.
struct DigestInputs {
  std::string tool;
  std::string action;
  std::string resource;
  std::optional<vesk_json::Value> constraints;
};

// The approval inputs of an object with string "tool" and "resource" and an
// "action" that is a string or a one-string array. Absent otherwise, and
// absent unless the scope names exactly that one action in all (an extra
// "actions" member would otherwise be authorised without being shown).
std::optional<DigestInputs> extract_ciba_digest_inputs(Bytes scope);

// The cache key of an approval of this scope in this session, or nothing
// when the scope is outside the single-action model.
std::optional<vesk_trust::CibaApprovalKey> build_approval_key(std::uint64_t session_id,
                                                              std::string_view agent_instance_id, Bytes scope);

// Exactly 64 lower-case hex digits to 32 bytes; anything else nothing.
std::optional<std::array<std::uint8_t, 32>> decode_stored_digest(std::string_view text);

// The intent check of the unheld path, run again at resumption.
std::expected<void, brelk::Error> revalidate_intent(
    const std::optional<std::string>& claimed_intent_hash,
    const std::optional<vesk_tqs_common::session::CachedIntent>& cached, bool intent_optional);

// SHA-256 of the body, of the empty input when there is none.
std::array<std::uint8_t, 32> request_body_hash(const std::optional<std::vector<std::uint8_t>>& body);

// The method with a-z raised to A-Z; every other byte kept.
std::string method_upper(std::string_view method);

// The scope-ceiling snapshot: {"actions": [...]} in stored order; nothing for
// an empty list.
std::optional<vesk_json::Value> ceiling_snapshot(const std::vector<std::string>& allowed_actions);

// The request fields every mint takes from a request (unheld or held).
struct RequestFields {
  std::span<const std::uint8_t> requested_scope;
  std::string_view target_rs_url;
  std::string_view http_method;
  const std::optional<std::string>* claimed_intent_hash = nullptr;
  const std::optional<std::vector<std::uint8_t>>* tool_arguments = nullptr;
  const std::optional<std::string>* content_type = nullptr;
  std::array<std::uint8_t, 32> aud_hash{};
};

// The finalize request of one mint, before the ceiling, binding, requirement
// and approval stamp are set.
vesk_tqs_common::finalize::FinalizeRequest base_request(const RequestFields& fields,
                                                     const std::array<std::uint8_t, 16>& request_nonce);

// The delivery of a minted token, with its proof-of-possession envelope.
vesk_ipc::messages::assembler::TokenDelivery make_delivery(std::uint64_t session_id,
                                                           vesk_tqs_common::partial_token::Minted minted,
                                                           const vesk_tqs_common::finalize::FinalizeRequest& request);

// How a minted token reaches the assembler: in the TokenDelivery that
// answers its request, or as the approved bundle of a PollResult.
enum class Carrier : std::uint8_t { Delivery, PollResult };

// The largest token that the delivery made of `request` can carry in one
// frame; the finalize step refuses a larger one before it spends the
// partial token (0 when not even an empty token would fit).
std::size_t max_token_len(const vesk_tqs_common::finalize::FinalizeRequest& request, Carrier carrier);

// Stores (or extends) the approval of a resumed hold for identical requests.
// Never resets the count; the expiry saturates.
asio::awaitable<void> cache_approval(JitSharedState& st, const PendingEntry& entry,
                                     const vesk_ipc::messages::auth_tqs::CibaApproval& approval);

// Resolves one relayed approval at time `now`: checks in order, then the
// resumption mint under the pending-table lock.
asio::awaitable<void> resolve_ciba_approval(JitSharedState& st,
                                            const vesk_ipc::messages::auth_tqs::CibaApproval& approval,
                                            bool require_intent_capture, std::uint64_t now);

// Resolves one relayed denial.
asio::awaitable<void> resolve_ciba_denial(JitSharedState& st, const vesk_ipc::messages::auth_tqs::CibaDenied& denied);

// One pass of the sweep at `now`: unanswered holds past their expiry become
// Expired; resolved entries delivered or older than 240 s leave. The count
// expired.
asio::awaitable<std::size_t> sweep_once(const PendingEntries& pending, std::uint64_t now);

// The sweep task: a pass at once, then every 5 s, until the flag changes.
asio::awaitable<void> sweep_expired_pending(PendingEntries pending, brelk::async::ShutdownFlag flag);

}  // namespace vesk_tqs_jit::holds
