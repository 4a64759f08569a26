// The registration body exchanged with the authorization server. Unlike
// every local message it is little-endian throughout: integers and length
// prefixes are written least significant byte first.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/error.hpp"

namespace vesk_ipc::network::register_agent {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kVersion = 0x0030;
inline constexpr std::uint16_t kRequestKind = 1;

// The organisation's org token (124 + payload length bytes). It is key
// material: every copy is wiped when it is dropped or assigned over, and a
// moved-from token keeps nothing (its fixed fields are wiped by its own
// destructor, its payload went with the move).
struct OrgToken {
  std::array<std::uint8_t, 16> token_ref{};
  std::uint64_t salt_context = 0;
  std::array<std::uint8_t, 32> salt_key{};
  std::vector<std::uint8_t> payload;
  std::array<std::uint8_t, 32> zkp_r{};
  std::array<std::uint8_t, 32> zkp_s{};

  OrgToken() = default;
  OrgToken(const OrgToken&) = default;
  OrgToken(OrgToken&&) noexcept = default;
  OrgToken& operator=(const OrgToken& other);
  OrgToken& operator=(OrgToken&& other) noexcept;
  ~OrgToken();
  // Overwrites every field (the payload's whole capacity) and empties the
  // payload.
  void wipe() noexcept;

  // Ignores bytes after the token.
  static std::expected<OrgToken, IpcError> decode(Bytes bytes);
  // Byte for byte the layout decode reads; payload must be below 2^32 bytes.
  std::vector<std::uint8_t> encode() const;
};

struct RegisterAgentRequest {
  OrgToken org_token;
  std::array<std::uint8_t, 32> ik_i_pub{};
  std::array<std::uint8_t, 32> ek_pub{};
  std::array<std::uint8_t, 32> mutual_auth_nonce{};
  std::array<std::uint8_t, 16> subject_user_id{};
  std::array<std::uint8_t, 16> registration_uuid{};
  std::string agent_class;
  std::uint8_t request_flags = 0;
  std::uint64_t issued_at = 0;
  std::optional<std::vector<std::uint8_t>> trailer_bytes;
  std::optional<std::array<std::uint8_t, 32>> trailer_block32;
  std::optional<std::array<std::uint8_t, 64>> trailer_block64;

  // Fails only for an agent class of 65,536 bytes or more.
  std::expected<std::vector<std::uint8_t>, IpcError> encode() const;
};

struct BillingContext {
  std::uint8_t tag = 1;  // 1 or 2; both have the same shape
  std::string first_text;
  std::string second_text;

  // The context and the bytes it took (1 + both var-strings).
  static std::expected<std::pair<BillingContext, std::size_t>, IpcError> decode(Bytes bytes);
};

struct RegisterAgentResponse {
  std::array<std::uint8_t, 32> ik_sp{};
  std::array<std::uint8_t, 32> spk{};
  std::uint64_t spk_timestamp = 0;
  std::array<std::uint8_t, 32> opk_pub{};
  std::uint64_t current_epoch_id = 0;
  std::array<std::uint8_t, 64> spk_sig{};
  std::vector<std::uint8_t> encrypted_session;
  BillingContext billing_context;
  std::uint64_t trailing_value = 0;

  static std::expected<RegisterAgentResponse, IpcError> decode(Bytes bytes);
};

enum class RejectionReason : std::uint16_t {
  UnknownKID = 1,
  ZKPVerificationFailed = 2,
  PayloadDecryptionFailed = 3,
  BindingMismatch = 4,
  NonceReplay = 5,
  TokenExpired = 6,
  EpochOutOfWindow = 7,
  PolicyDenied = 8,
  UnsupportedTrustLevel = 9,
  InvalidPublicKey = 10,
  OPKExhaustion = 11,
  UnsupportedAgentClass = 12,
  RateLimited = 13,
  InternalError = 14,
  InvalidAgentInstanceId = 15,
  RegisteredScopeEmpty = 33,
  RegisteredScopeExceedsCeiling = 34,
  KAdminSessionUnknown = 35,
  NoCedarPolicyForAgentClass = 37,
};

// The reason of a code; nullopt for a code outside the table.
std::optional<RejectionReason> rejection_reason_from_code(std::uint16_t code);
// The reason's display name ("UnknownKID").
std::string_view rejection_reason_name(RejectionReason reason);

struct RegisterAgentRejection {
  RejectionReason reason = RejectionReason::InternalError;
  std::string message;
  std::uint64_t trailing_value = 0;

  static std::expected<RegisterAgentRejection, IpcError> decode(Bytes bytes);
};

// A u16-length UTF-8 string: the text and the bytes it took (2 + length).
std::expected<std::pair<std::string, std::size_t>, IpcError> decode_varstring(Bytes bytes);

}  // namespace vesk_ipc::network::register_agent
