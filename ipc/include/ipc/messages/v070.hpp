// JSON records of the authenticator's channels: the TQS precompute's events
// to the authenticator (tagged by "type", one per JSON frame) and the control
// socket's registration request and answer. Readers go through the strict
// record reader (tag anywhere in the object, positional array form, unknown
// members skipped, repeats refused); writers are compact, "type" first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>  // records below hold values

#include "common/error.hpp"
#include "common/secret.hpp"
#include "common/wiping.hpp"
#include "json/value.hpp"
#include "trust/trust_level.hpp"

namespace vesk_ipc::messages::v070 {

// One tool call held for human approval. The writer leaves out
// `constraints`, `txn_id` and `intent_hash` when they hold nothing.
struct CibaRequest {
  std::string pending_id;
  std::string agent_instance_id;
  std::uint64_t session_id = 0;  // a number here, text in the other events
  std::string tool;
  std::string action;
  std::string resource;
  std::optional<vesk_json::Value> constraints;  // null reads as none
  std::string purpose;
  std::string org_id;
  std::optional<std::string> txn_id;
  std::optional<std::string> intent_hash;
  std::string approval_context_digest;
};

struct SsfEvent {
  std::string event_type;
  std::string subject;
  vesk_json::Value payload;  // required; null counts as a value
};

// Optional members are written as null when they hold nothing.
struct SessionHeartbeat {
  std::string session_id;
  std::string agent_instance_id;
  std::optional<std::string> org_id;
  std::uint64_t tokens_minted_total = 0;
  std::optional<std::uint64_t> last_token_minted_at;
  std::uint8_t trust_level = 0;
  std::uint64_t uptime_sec = 0;
};

struct CibaExpired {
  std::string pending_id;
  std::string session_id;
  std::string agent_instance_id;
};

struct ClarificationRequest {
  std::string pending_id;
  std::string session_id;
  std::string question;
  std::vector<std::string> options;
  std::uint32_t timeout_sec = 0;
};

struct TqsToAuthMessage {
  std::variant<CibaRequest, SsfEvent, SessionHeartbeat, CibaExpired, ClarificationRequest> value;

  // Fails only for a held JSON value with no JSON form (a NaN, a string that
  // is not UTF-8); the error is the writer's message.
  std::expected<std::string, brelk::Error> to_json() const;
  // The reader's message (with its position) on refusal.
  static std::expected<TqsToAuthMessage, brelk::Error> from_json(std::string_view text);
};

// The agent's instance id, "<agent_class>-<subject_user_id>". It names the
// agent's pipes on its host, so the authenticator refuses a registration
// whose id would be longer than kMaxAgentInstanceIdBytes bytes; a client
// checks the same before anything is spent on the registration.
inline constexpr std::size_t kMaxAgentInstanceIdBytes = 200;
std::string agent_instance_id(std::string_view agent_class, std::string_view subject_user_id);

// The control socket's registration request (message 7). The reader skips
// unknown members and "org_token" too (the authenticator reads the token on
// its own); the token is only ever written, by the client that holds it.
struct RegisterAgentRequest {
  std::string agent_class;
  std::string subject_user_id;
  std::optional<std::string> prepared_agent_id;
  // Wiped when dropped; never filled by from_json.
  std::optional<brelk::WipedBuffer> org_token;

  static std::expected<RegisterAgentRequest, brelk::Error> from_json(std::string_view text);
  // The agent's instance id this registration gives it:
  // agent_instance_id(agent_class, subject_user_id).
  std::string agent_instance_id() const;
  // Compact JSON: "agent_class", "subject_user_id", then "prepared_agent_id"
  // and "org_token" each only when present. The text may carry the token, so
  // it is returned in a buffer that is wiped when dropped.
  brelk::SecretBytes to_json() const;
};

struct Enrolled {
  std::string agent_instance_id;
  std::string client_id;
  std::string ik_fingerprint;
  std::string session_id;
};

struct AlreadyEnrolled {
  std::string agent_instance_id;
  std::string client_id;
  std::string ik_fingerprint;
  vesk_trust::TrustLevel trust_level = vesk_trust::TrustLevel::Ephemeral;
  vesk_json::Value scope_ceiling;  // any value, null included
  std::string session_id;

  // The enrolled agent's record alone, without the "type" tag: compact JSON,
  // the six members in this order, trust_level as its name. The one writer of
  // that record (the authenticator's status shows it too). Fails only for a
  // ceiling built in memory that has no JSON text.
  std::expected<std::string, brelk::Error> record_json() const;
};

struct Degraded {
  std::string agent_instance_id;
  std::string client_id;
  std::string ik_fingerprint;
  std::string session_id;
  std::string reason;
};

// The answer to a registration request (message 8), tagged by "type".
struct RegisterAgentResult {
  std::variant<Enrolled, AlreadyEnrolled, Degraded> value;

  // Fails only for a scope ceiling with no JSON form.
  std::expected<std::string, brelk::Error> to_json() const;
  static std::expected<RegisterAgentResult, brelk::Error> from_json(std::string_view text);
};

}  // namespace vesk_ipc::messages::v070
