// Binary messages between the authenticator and the TQS precompute
// (types 16 to 35). Pure codecs: every decoder checks each length before it
// reads, returns a record that owns copies of its bytes, and stops at the
// first error; every encoder reserves the exact body length once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/secret.hpp"
#include "core/idp_binding.hpp"
#include "ipc/error.hpp"

namespace vesk_ipc::messages {

using Bytes = std::span<const std::uint8_t>;
// An encoded body; zeroizing because several bodies carry key material.
using Body = brelk::SecretBytes;

// A type byte together with its body.
struct Encoded {
  std::uint8_t type = 0;
  Body body;
};

}  // namespace vesk_ipc::messages

namespace vesk_ipc::messages::auth_tqs {

using vesk_core::idp_binding::IdpBindingRequirement;

namespace type {
inline constexpr std::uint8_t kSetSessionContext = 16;
inline constexpr std::uint8_t kSetSessionContextAck = 17;
inline constexpr std::uint8_t kSessionError = 18;
inline constexpr std::uint8_t kEpochRotation = 19;
inline constexpr std::uint8_t kSetMintPolicy = 20;
inline constexpr std::uint8_t kSetMintPolicyAck = 21;
inline constexpr std::uint8_t kUpdateMintPolicy = 22;
inline constexpr std::uint8_t kSuspendSession = 23;
inline constexpr std::uint8_t kResumeSession = 24;
inline constexpr std::uint8_t kCibaApproval = 25;
inline constexpr std::uint8_t kCibaDenied = 26;
inline constexpr std::uint8_t kSetIntent = 29;
inline constexpr std::uint8_t kSetIntentAck = 30;
inline constexpr std::uint8_t kClearIntent = 31;
inline constexpr std::uint8_t kClearIntentAck = 32;
inline constexpr std::uint8_t kMintTokenForAudience = 33;
inline constexpr std::uint8_t kMintTokenForAudienceOk = 34;
inline constexpr std::uint8_t kMintTokenForAudienceErr = 35;
}  // namespace type

// The session hand-over (16). The three secrets wipe themselves when the
// record is released or moved from.
struct SetSessionContext {
  std::string session_id;
  brelk::Secret<32> k_session_root;
  std::array<std::uint8_t, 32> sek_public{};
  std::uint64_t sek_id = 0;
  brelk::Secret<32> verifier_secret;
  brelk::Secret<32> tqs_secret;
  std::uint64_t policy_epoch = 0;
  std::vector<std::uint8_t> audience;   // raw bytes, never checked as text
  std::vector<std::uint8_t> client_id;  // raw bytes, never checked as text

  // Fails for a session id, audience or client id of 65,536 bytes or more.
  std::expected<Body, IpcError> encode() const;
  // A body may end after the fixed part or after the audience (missing
  // fields stay empty); a length prefix that is cut or runs past the body is
  // refused with the length it needed.
  static std::expected<SetSessionContext, IpcError> decode(Bytes body);
};

struct EpochRotation {
  std::uint64_t new_policy_epoch = 0;
  brelk::Secret<32> new_k_priv;
  static std::expected<EpochRotation, IpcError> decode(Bytes body);
};

// Types 20 and 22 share this layout.
struct SetMintPolicy {
  std::uint64_t policy_seq = 0;
  std::vector<std::uint8_t> policy_json;
  Body encode() const;
  static std::expected<SetMintPolicy, IpcError> decode(Bytes body);
};

struct UpdateMintPolicy {
  SetMintPolicy policy;
};

struct SuspendSession {
  std::string agent_instance_id;
  std::string reason;
  std::expected<Body, IpcError> encode() const;
  static std::expected<SuspendSession, IpcError> decode(Bytes body);
};

struct ResumeSession {
  std::string agent_instance_id;
  static std::expected<ResumeSession, IpcError> decode(Bytes body);
};

struct SetIntent {
  std::uint64_t session_id = 0;
  std::optional<std::array<std::uint8_t, 16>> txn_id;
  std::string user_raw_intent;
  std::string intent_hash;
  std::uint64_t issued_at = 0;
  std::uint64_t policy_epoch = 0;
  std::uint64_t policy_seq = 0;
  Body encode() const;
  static std::expected<SetIntent, IpcError> decode(Bytes body);
};

struct ClearIntent {
  std::uint64_t session_id = 0;
  std::optional<std::array<std::uint8_t, 16>> txn_id;
  std::uint64_t policy_epoch = 0;
  std::uint64_t policy_seq = 0;
  std::uint64_t cleared_at = 0;
  Body encode() const;
  static std::expected<ClearIntent, IpcError> decode(Bytes body);
};

struct CibaApproval {
  std::string pending_id;
  std::string agent_instance_id;
  std::array<std::uint8_t, 32> approved_digest{};  // 64 lower-case hex chars on the wire
  std::uint64_t approved_at = 0;
  std::uint64_t expires_at = 0;
  std::expected<Body, IpcError> encode() const;
  // Refuses bytes after expires_at.
  static std::expected<CibaApproval, IpcError> decode(Bytes body);
};

struct CibaDenied {
  std::string pending_id;
  std::string agent_instance_id;
  std::string reason;
  std::uint64_t denied_at = 0;
  std::expected<Body, IpcError> encode() const;
  // Refuses bytes after denied_at.
  static std::expected<CibaDenied, IpcError> decode(Bytes body);
};

struct MintTokenForAudience {
  std::string audience;
  std::string agent_instance_id;
  std::uint32_t ttl_seconds = 0;
  std::vector<std::string> scope;
  std::optional<std::vector<std::uint8_t>> idp_binding;
  IdpBindingRequirement idp_binding_requirement = IdpBindingRequirement::None;
  std::optional<std::array<std::uint8_t, 32>> claimed_intent_hash;
  std::expected<Body, IpcError> encode() const;
  // Refuses a scope count above 1,024 before reading any entry.
  static std::expected<MintTokenForAudience, IpcError> decode(Bytes body);
};

struct MintTokenForAudienceOk {
  std::uint64_t session_id = 0;
  std::uint64_t expires_at = 0;
  std::vector<std::uint8_t> token_bytes;  // one token, opaque here
  Body encode() const;
  static std::expected<MintTokenForAudienceOk, IpcError> decode(Bytes body);
};

// Layout shared with SessionError.
struct MintTokenForAudienceErr {
  std::uint16_t code = 0;
  std::string message;
  std::expected<Body, IpcError> encode() const;
  static std::expected<MintTokenForAudienceErr, IpcError> decode(Bytes body);
};

struct SetSessionContextAck {};
struct SetMintPolicyAck {};
struct SetIntentAck {};
struct ClearIntentAck {};
struct SessionError {
  std::uint16_t code = 0;
  std::string message;
};

struct AuthTqsRequest {
  std::variant<SetSessionContext, EpochRotation, SetMintPolicy, UpdateMintPolicy, SuspendSession,
               ResumeSession, SetIntent, ClearIntent, CibaApproval, CibaDenied,
               MintTokenForAudience>
      value;
};

struct AuthTqsResponse {
  std::variant<SetSessionContextAck, SetMintPolicyAck, SetIntentAck, ClearIntentAck, SessionError,
               MintTokenForAudienceOk, MintTokenForAudienceErr>
      value;
  // The type byte (17, 21, 30, 32, 18, 34 or 35) and the body; fails only for
  // an over-long error message.
  std::expected<Encoded, IpcError> encode() const;
};

struct AuthTqsMessage {
  std::variant<AuthTqsRequest, AuthTqsResponse> value;
};

// The one reader of the set: the type byte and payload of one frame in, one
// message out, or UnknownMessageType for a type outside the set (27 and 28
// included) and the decoder's error for a bad body.
std::expected<AuthTqsMessage, IpcError> parse_auth_tqs_message(std::uint8_t type, Bytes payload);

// Reads one u16 string at `pos` (advanced past it); MessageTooShort(pos + 2)
// or (pos + 2 + length), InvalidPayload "{field}: invalid UTF-8".
std::expected<std::string, IpcError> read_len_prefixed_string(Bytes payload, std::size_t& pos,
                                                              std::string_view field);

// Exactly 64 lower-case hex characters to 32 bytes, high nibble first.
std::expected<std::array<std::uint8_t, 32>, IpcError> decode_lowercase_hex_32(Bytes hex,
                                                                            std::string_view field);

}  // namespace vesk_ipc::messages::auth_tqs
