// The shared records of the human-approval machinery: a request held until a
// person decides, its terminal result, an approval kept for reuse by
// identical requests, the result of one mint attempt, and the two shared
// tables that hold holds and approvals.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/async_lock.hpp"
#include "common/secret.hpp"
#include "core/idp_binding.hpp"
#include "ipc/messages/assembler.hpp"
#include "tqs_common/partial_token.hpp"
#include "trust/approval.hpp"
#include "trust/trust_level.hpp"

namespace vesk_tqs_common::partial_token {

using vesk_trust::PendingStatus;

inline constexpr std::uint64_t kPendingHoldSecs = 120;
inline constexpr std::size_t kPendingTableLimit = 100;
inline constexpr std::uint64_t kCachedApprovalSecs = 600;
inline constexpr std::uint32_t kCachedApprovalMintCap = 10;

// The terminal result of a hold. An approved hold carries its token and no
// reason; every other one a reason word and no token.
struct PendingResolution {
  std::optional<vesk_ipc::messages::assembler::TokenDelivery> delivery;
  std::optional<std::string> reason;
  bool delivered = false;  // set once the approved token was handed out
  PendingStatus status = PendingStatus::Pending;
};

// One request held for a person's decision. status is Pending exactly while
// resolution is absent. Dropping it wipes the reserved partial token and the
// response key.
struct PendingEntry {
  std::string pending_id;  // 32 lower-case hex characters, the table key
  std::string agent_instance_id;
  std::string approval_context_digest;  // 64 lower-case hex characters
  std::vector<std::uint8_t> requested_scope;
  std::string target_rs_url;
  std::string http_method;
  std::optional<std::vector<std::uint8_t>> tool_arguments;
  std::optional<std::string> content_type;
  std::optional<std::string> claimed_intent_hash;
  std::optional<PendingResolution> resolution;
  // The staged identity binding the request passed with; the resumed mint
  // carries it, so a class that requires a binding can still be approved.
  std::optional<vesk_core::idp_binding::IdpBinding> idp_binding;
  std::uint64_t session_id = 0;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;  // created_at + 120
  PartialToken partial;
  std::array<std::uint8_t, 32> scope_hash{};
  std::array<std::uint8_t, 32> aud_hash{};
  brelk::Secret<32> response_key;
  PendingStatus status = PendingStatus::Pending;
};

// A human approval that identical requests may reuse, up to ten tokens.
struct ApprovalCacheEntry {
  std::array<std::uint8_t, 32> approval_digest{};
  std::uint64_t human_confirmed_at = 0;
  std::uint64_t expires_at = 0;
  std::uint32_t minted = 1;  // the resumption's own token counts

  // The entry of an approval given at approved_at that ends at expires_at:
  // it lasts to the earlier of approved_at + 600 (saturating) and expires_at.
  static ApprovalCacheEntry from_approval(const std::array<std::uint8_t, 32>& approved_digest,
                                          std::uint64_t approved_at, std::uint64_t expires_at) noexcept;
};

// The outcomes of one finalize attempt.
struct Minted {
  std::vector<std::uint8_t> token;
  brelk::Secret<32> response_key;
  std::array<std::uint8_t, 32> expected_intent_hash{};  // all zero: unbound
  std::array<std::uint8_t, 64> pop_proof{};
};

// Refused before the partial token's keys were used: it comes back.
struct RejectedPreCrypto {
  std::string reason;
  PartialToken partial;
};

// Refused after the partial token was consumed.
struct RejectedPostCrypto {
  std::string reason;
};

// The request waits; reason is one of "awaiting_ciba",
// "awaiting_clarification", "policy_refresh", "session_pending",
// "queue_empty", "rate_limited".
struct Pending {
  std::string pending_id;
  std::uint64_t expires_at = 0;
  std::string reason;
};

using MintOutcome = std::variant<Minted, RejectedPreCrypto, RejectedPostCrypto, Pending>;

// A switch variable's value as the entry read it (read_utf8): on only for
// the exact values "1", "true", "TRUE", "yes", "YES" (no trimming); unset,
// not UTF-8 or anything else is off. Human approval (VESK_ENABLE_CIBA) and
// the intent-binding opt-out are read this way.
bool switch_on(const std::optional<std::string>& value);

// A fresh hold identifier: 16 bytes from the operating system's random
// source as 32 lower-case hex digits.
std::string new_pending_id();

// A hasher under a key drawn at random per table, so keys chosen by a peer
// cannot be made to collide. Copies share the key.
class RandomKeyedHash {
 public:
  RandomKeyedHash();
  std::size_t operator()(std::string_view key) const noexcept;
  std::size_t operator()(const vesk_trust::CibaApprovalKey& key) const;

 private:
  std::uint64_t k0_ = 0;
  std::uint64_t k1_ = 0;
};

// A table shared by reference among tasks, reached only under its FIFO
// async mutex.
template <class Map>
struct SharedTable {
  brelk::async::Mutex mutex;
  Map map;
};

using PendingMap = std::unordered_map<std::string, PendingEntry, RandomKeyedHash>;
using ApprovalCacheMap = std::unordered_map<vesk_trust::CibaApprovalKey, ApprovalCacheEntry, RandomKeyedHash>;
using PendingEntries = std::shared_ptr<SharedTable<PendingMap>>;
using ApprovalCache = std::shared_ptr<SharedTable<ApprovalCacheMap>>;

// An empty pending table with room for the 100 holds its limit allows.
PendingEntries new_pending_entries();
// An empty approval cache.
ApprovalCache new_approval_cache();

}  // namespace vesk_tqs_common::partial_token
