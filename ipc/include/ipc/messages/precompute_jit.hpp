// Binary messages between the TQS precompute and its JIT seats (types 112 to
// 125). The precompute's destination-policy forward (88) travels on the same
// channel but is read by its own JSON reader, not by these parsers.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>  // records below hold values

#include "common/secret.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "json/value.hpp"

namespace vesk_ipc::messages::precompute_jit {

using vesk_core::idp_binding::IdpBindingRequirement;

namespace type {
inline constexpr std::uint8_t kPartialTokenPush = 112;
inline constexpr std::uint8_t kKPrivUpdate = 113;
inline constexpr std::uint8_t kDrainPool = 114;
inline constexpr std::uint8_t kCreditReturn = 115;
inline constexpr std::uint8_t kPoolState = 116;
inline constexpr std::uint8_t kDrainAcknowledged = 117;
inline constexpr std::uint8_t kSessionInit = 118;
inline constexpr std::uint8_t kIntentUpdate = 119;
inline constexpr std::uint8_t kIntentClear = 120;
inline constexpr std::uint8_t kResumePool = 121;
inline constexpr std::uint8_t kPolicyUpdate = 122;
inline constexpr std::uint8_t kCibaRequestRelay = 123;
inline constexpr std::uint8_t kCibaApprovalRelay = 124;
inline constexpr std::uint8_t kCibaDeniedRelay = 125;
}  // namespace type

// One precomputed partial token (exactly 220 bytes). k_tok, tqs_sk_bytes and
// r_tok_scalar_bytes wipe themselves.
struct PartialTokenPushMessage {
  brelk::Secret<32> k_tok;
  brelk::Secret<32> tqs_sk_bytes;
  std::array<std::uint8_t, 32> tqs_pk_bytes{};
  std::array<std::uint8_t, 32> r_tok_bytes{};
  brelk::Secret<32> r_tok_scalar_bytes;
  std::array<std::uint8_t, 12> token_iv{};
  std::array<std::uint8_t, 16> jti{};
  std::uint64_t session_id = 0;
  std::uint64_t policy_epoch = 0;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  Encoded encode() const;
};

struct KPrivUpdateMessage {
  std::uint64_t new_policy_epoch = 0;
  brelk::Secret<32> new_k_priv;
  Encoded encode() const;
};

struct DrainPoolMessage {
  std::uint64_t session_id = 0;
  Encoded encode() const;
};

struct ResumePoolMessage {
  std::uint64_t session_id = 0;
  Encoded encode() const;
};

struct CreditReturnMessage {
  std::uint8_t jit_index = 0;
  std::uint16_t count = 0;
};

// A JIT's stock: the fresh tokens its pool holds and the pool's bound. The
// precompute deals a reporting JIT only what it lacks.
struct PoolStateMessage {
  std::uint8_t jit_index = 0;
  std::uint16_t available = 0;
  std::uint16_t capacity = 0;
  Encoded encode() const;
};

struct DrainAcknowledgedMessage {
  std::uint8_t jit_index = 0;
  std::uint16_t drained_count = 0;
  Encoded encode() const;
};

// The session material a JIT needs before it can mint. k_priv,
// verifier_secret and pop_priv wipe themselves.
struct SessionInitMessage {
  std::uint64_t session_id = 0;
  std::uint64_t policy_epoch = 0;
  brelk::Secret<32> k_priv;
  brelk::Secret<32> verifier_secret;
  std::array<std::uint8_t, 32> sek_public_bytes{};
  brelk::Secret<32> pop_priv;
  std::vector<std::uint8_t> audience;   // raw bytes
  std::vector<std::uint8_t> client_id;  // raw bytes
  // The session-id text the session was handed over under (the token body
  // carries it), after client_id. A JIT given none uses the decimal text of
  // session_id.
  std::optional<std::string> session_id_text;
  // Fails for an audience, client id or session-id text of 65,536 bytes or
  // more.
  std::expected<Encoded, IpcError> encode() const;
  static std::expected<SessionInitMessage, IpcError> decode(Bytes body);
};

struct IntentUpdateMessage {
  std::uint64_t session_id = 0;
  std::optional<std::array<std::uint8_t, 16>> txn_id;
  std::array<std::uint8_t, 32> intent_hash{};
  std::uint64_t issued_at = 0;
  Encoded encode() const;
};

struct IntentClearMessage {
  std::uint64_t session_id = 0;
  std::optional<std::array<std::uint8_t, 16>> txn_id;
  Encoded encode() const;
};

struct PolicyUpdateMessage {
  std::uint64_t session_id = 0;
  bool require_intent_capture = false;
  std::uint64_t policy_seq = 0;
  std::vector<std::string> allowed_actions;
  bool require_ciba = false;
  std::vector<std::string> ciba_actions;
  std::optional<std::vector<std::uint8_t>> idp_binding;  // the binding's JSON text
  IdpBindingRequirement idp_binding_requirement = IdpBindingRequirement::None;
  // Never fails: lists over 65,535 entries and texts over 65,535 bytes are
  // cut to that size.
  Encoded encode() const;
  // Accepts bodies that end after policy_seq or after allowed_actions; action
  // texts that are not UTF-8 are read with U+FFFD in place of bad sequences.
  static std::expected<PolicyUpdateMessage, IpcError> decode(Bytes body);
};

struct CibaRequestRelay {
  std::string pending_id;
  std::string agent_instance_id;
  std::uint64_t session_id = 0;
  std::string tool;
  std::string action;
  std::string resource;
  std::string org_id;
  std::string approval_context_digest;  // 64 lower-case hex characters
  std::optional<vesk_json::Value> constraints;
  std::optional<std::string> purpose;
  std::optional<std::string> txn_id;
  std::optional<std::string> intent_hash;
  std::expected<Encoded, IpcError> encode() const;
  // Refuses a digest that is not 64 lower-case hex characters and any byte
  // after the last field.
  static std::expected<CibaRequestRelay, IpcError> decode(Bytes body);
};

struct CibaApprovalRelay {
  auth_tqs::CibaApproval approval;
};

struct CibaDeniedRelay {
  auth_tqs::CibaDenied denied;
};

struct PrecomputeToJitMessage {
  std::variant<SessionInitMessage, PartialTokenPushMessage, KPrivUpdateMessage, DrainPoolMessage,
               ResumePoolMessage, PolicyUpdateMessage, IntentUpdateMessage, IntentClearMessage,
               CibaApprovalRelay, CibaDeniedRelay>
      value;
};

struct JitToPrecomputeMessage {
  std::variant<CreditReturnMessage, PoolStateMessage, DrainAcknowledgedMessage, CibaRequestRelay>
      value;
};

// The JIT's reader of every frame from its precompute (88 excepted). Unknown
// types are logged as a warning and refused with UnknownMessageType.
std::expected<PrecomputeToJitMessage, IpcError> parse_precompute_to_jit(std::uint8_t type, Bytes body);

// The precompute's reader of every frame from a JIT seat.
std::expected<JitToPrecomputeMessage, IpcError> parse_jit_to_precompute(std::uint8_t type, Bytes body);

// Appends a u16-length string; refuses a text of 65,536 bytes or more,
// naming the field, and then appends nothing.
std::expected<void, IpcError> push_str_u16(Body& buffer, std::string_view text, std::string_view field);

}  // namespace vesk_ipc::messages::precompute_jit
