// The manager's two exchanges with an agent's authenticator over its control
// socket during enroll: register-prepare (the authenticator mints or reuses
// IK_i and signs the enrollment proof) and register (the minted org token is
// handed over). One connection per exchange, one frame each way.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/secret.hpp"

namespace brelk_manager::subcommands::manager::ipc {

inline constexpr std::uint8_t MSG_REGISTER_REQ = 0x07;
inline constexpr std::uint8_t MSG_REGISTER_RESP = 0x08;
inline constexpr std::uint8_t MSG_REGISTER_PREPARE_REQ = 0x0C;
inline constexpr std::uint8_t MSG_REGISTER_PREPARE_RESP = 0x0D;

inline constexpr std::string_view kRedactedOrgToken = "<redacted: re-run `enroll` to obtain a fresh org_token>";

struct Prepared {
  std::string agent_public_key;  // hex, as received
  std::string pop_signature;     // hex, as received
};

struct Registered {
  std::string auth_uuid;  // the client_id as received
  std::optional<std::string> degraded_reason;
};

// A register failure; `rejected` marks the authenticator's own refusal
// ("Authenticator rejected register: …"), which callers treat apart.
struct RegisterFailure {
  brelk::Error error;
  bool rejected = false;
};

struct PrepareRequest {
  std::string socket_path;
  std::string agent_id;
  std::string agent_class;
  std::string hostname;
  std::string org_id;
  std::string id_token_hash_hex;
  std::uint64_t timeout_secs = 30;
};

struct RegisterRequest {
  std::string socket_path;
  std::string agent_class;
  std::string subject_user_id;
  std::string prepared_agent_id;
  brelk::SecretBytes org_token;  // key material: wiped when dropped
  std::uint64_t timeout_secs = 30;
};

// Compact request bodies, members in wire order.
std::string prepare_body(const PrepareRequest& r);
// The register body may carry the org token: wiped when dropped.
brelk::SecretBytes register_body(const RegisterRequest& r);

boost::asio::awaitable<std::expected<Prepared, brelk::Error>> prepare_via_control_socket(PrepareRequest request);
boost::asio::awaitable<std::expected<Registered, RegisterFailure>> deliver_via_control_socket(RegisterRequest request);

std::expected<Prepared, brelk::Error> classify_prepare_response(std::uint8_t type, std::span<const std::uint8_t> body);
std::expected<std::string, RegisterFailure> classify_register_response(std::uint8_t type,
                                                                       std::span<const std::uint8_t> body);
std::optional<std::string> degraded_reason_from_register_response(std::span<const std::uint8_t> body);

// What was minted, printed when the register exchange fails.
struct ProvisionBundle {
  std::string agent_class;
  std::string org_token;
  std::string registration_nonce;
  std::int64_t expires_at = 0;
  std::int64_t audit_id = 0;
  std::string hostname;
  std::optional<std::string> agent_id;
};
ProvisionBundle redact_bundle_for_print(ProvisionBundle bundle);
std::string to_pretty_json(const ProvisionBundle& bundle);

}  // namespace brelk_manager::subcommands::manager::ipc
