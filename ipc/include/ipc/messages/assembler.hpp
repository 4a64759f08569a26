// Binary messages of the assembler's two channels (types 80 to 97): the TQS
// channel (JIT and assembler) and the agent channel, with the two channel
// parsers. The JSON bodies of types 82, 83, 84, 87, 88 and 97 live in
// tool_call.hpp and destination_policy.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/secret.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "ipc/messages/destination_policy.hpp"
#include "ipc/messages/tool_call.hpp"
#include "trust/trust_level.hpp"

namespace vesk_ipc::messages::assembler {

namespace type {
inline constexpr std::uint8_t kTokenDelivery = 80;
inline constexpr std::uint8_t kModeSignal = 81;
inline constexpr std::uint8_t kToolCallRequest = 82;
inline constexpr std::uint8_t kToolCallResponse = 83;
inline constexpr std::uint8_t kRequestRejected = 84;
inline constexpr std::uint8_t kPrepareInvocation = 85;
inline constexpr std::uint8_t kPendingNotification = 86;
inline constexpr std::uint8_t kSetDestinationPolicy = 87;
inline constexpr std::uint8_t kDestinationPolicyForward = 88;
inline constexpr std::uint8_t kPendingReply = 91;
inline constexpr std::uint8_t kPollResult = 92;
inline constexpr std::uint8_t kTokenStatus = 93;
inline constexpr std::uint8_t kClarificationAnswer = 97;
}  // namespace type

// The assembler's request for a finalized token for one tool call.
struct PrepareInvocation {
  std::string agent_instance_id;
  std::uint64_t session_id = 0;
  std::vector<std::uint8_t> scope_json;
  std::string http_method;  // at most 255 bytes
  std::string target_rs_url;
  std::array<std::uint8_t, 32> aud_hash{};
  std::optional<std::string> claimed_intent_hash;
  std::optional<std::vector<std::uint8_t>> tool_arguments;
  std::optional<std::string> content_type;
  std::expected<Encoded, IpcError> encode() const;
  // Ignores flag bits 3 to 7 and bytes after the last field.
  static std::expected<PrepareInvocation, IpcError> decode(Bytes body);
};

// The request-binding values that go with a proof of possession.
struct PopV2Envelope {
  std::array<std::uint8_t, 16> request_nonce{};
  std::array<std::uint8_t, 32> body_hash{};
  std::array<std::uint8_t, 32> tool_args_hash{};
  std::string method_upper;  // at most 255 bytes
  std::string canonical_url;
};

// A finalized token for one call. response_key wipes itself.
struct TokenDelivery {
  std::uint64_t session_id = 0;
  std::vector<std::uint8_t> token_bytes;
  brelk::Secret<32> response_key;
  std::array<std::uint8_t, 32> expected_intent_hash{};
  std::vector<std::uint8_t> pop_proof;
  std::optional<PopV2Envelope> pop_envelope;
  std::expected<Encoded, IpcError> encode() const;
  // Ignores bytes after the envelope; an envelope flag other than 1 is refused.
  static std::expected<TokenDelivery, IpcError> decode(Bytes body);
};

enum class AssemblerMode : std::uint8_t { Idle = 0, Active = 1, Draining = 2 };

struct ModeSignal {
  AssemblerMode mode = AssemblerMode::Idle;
  Encoded encode() const;
};

// The assembler tells its agent that the call is held for a decision.
struct PendingNotification {
  std::string request_id;
  std::uint8_t kind = 0;
  std::expected<Encoded, IpcError> encode() const;
};

struct PendingReply {
  std::string pending_id;
  std::uint64_t expires_at = 0;
  std::uint64_t poll_interval_ms = 0;
  std::string reason;
  std::expected<Encoded, IpcError> encode() const;
  // Refuses bytes after the reason.
  static std::expected<PendingReply, IpcError> decode(Bytes body);
};

struct TokenStatus {
  std::string pending_id;
  std::expected<Encoded, IpcError> encode() const;
  // Refuses bytes after the pending id.
  static std::expected<TokenStatus, IpcError> decode(Bytes body);
};

struct PollResult {
  vesk_trust::PendingStatus status = vesk_trust::PendingStatus::Pending;
  std::optional<TokenDelivery> ready_bundle;  // only with status Approved
  std::optional<std::string> reason;
  // Does not check the status against the bundle; the decoder does.
  std::expected<Encoded, IpcError> encode() const;
  // Refuses an unknown status, a bundle with a status other than Approved
  // and any byte after the last field.
  static std::expected<PollResult, IpcError> decode(Bytes body);
};

// Every frame the assembler reads from its JIT.
struct TqsToAssemblerMessage {
  std::variant<TokenDelivery, ModeSignal, DestinationPolicyForward, RequestRejected, PendingReply, PollResult>
      value;
};

// Every frame the assembler reads from its agent.
struct AgentToAssemblerMessage {
  std::variant<ToolCallRequest, ClarificationAnswer> value;
};

// Types 80, 81, 84, 88, 91 and 92. A mode byte of 3 or more is
// InvalidPayload "unknown assembler mode: 0x03"; a JSON body that does not
// read is InvalidPayload "RequestRejected JSON: …" or "DestinationPolicyForward
// JSON: …"; any other type logs a warning and is UnknownMessageType.
std::expected<TqsToAssemblerMessage, IpcError> parse_tqs_to_assembler(std::uint8_t type, Bytes body);

// Types 82 and 97 ("ToolCallRequest JSON: …", "ClarificationAnswer JSON: …"
// on a body that does not read); any other type logs a warning and is
// UnknownMessageType.
std::expected<AgentToAssemblerMessage, IpcError> parse_agent_to_assembler(std::uint8_t type, Bytes body);

}  // namespace vesk_ipc::messages::assembler
