// One registration of an agent with the authorization server: the request,
// the exchange (direct HTTPS or the supervisor relay), every check of the
// answer, the session key, and the hand-over of the session to the TQS.
// Nothing is stored and nothing is handed over before every check passed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "as_client/as_client.hpp"
#include "as_client/renewal.hpp"
#include "common/error.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "ipc/network/register_agent.hpp"
#include "keystore/key_store.hpp"

namespace vesk_auth::v6_3_registration {

using Key32 = std::array<std::uint8_t, 32>;
using qk_crypto_signcrypt::ristretto::Point;
using vesk_ipc::messages::auth_tqs::SetSessionContext;
using vesk_ipc::network::register_agent::OrgToken;

inline constexpr std::string_view kRegisterPath = "/v3/register_agent";

class RegistrationError {
 public:
  enum class Kind : std::uint8_t {
    AsClient,
    IkSpEchoMismatch,
    SpkSignature,
    SpkTimestamp,
    InvalidPublicKey,
    KSessionDerivation,
    SessionDecrypt,
    MutualAuthEchoMismatch,
    EpochWindow,
    Persistence,
    PreparedIkUnavailable,
    Ipc,
  };

  static RegistrationError as_client(vesk_as_client::ASClientError e);
  static RegistrationError simple(Kind k) { return RegistrationError{k, {}, {}}; }
  static RegistrationError invalid_public_key(std::string name) { return {Kind::InvalidPublicKey, std::move(name), {}}; }
  static RegistrationError k_session(std::string t) { return {Kind::KSessionDerivation, std::move(t), {}}; }
  static RegistrationError persistence(std::string t) { return {Kind::Persistence, std::move(t), {}}; }
  static RegistrationError prepared_unavailable(std::string id, std::string reason) {
    return {Kind::PreparedIkUnavailable, std::move(id), std::move(reason)};
  }
  // The TQS channel error's display text.
  static RegistrationError ipc(std::string channel_error_text) { return {Kind::Ipc, std::move(channel_error_text), {}}; }

  Kind kind() const { return kind_; }
  // The AS client error (AsClient only).
  const std::optional<vesk_as_client::ASClientError>& as_client_error() const { return as_client_; }
  // "AS client error: …", "IK_sp echo mismatch: response does not match
  // pinned value", …, "IPC error: …".
  std::string message() const;

 private:
  RegistrationError(Kind k, std::string a, std::string b) : kind_(k), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind_;
  std::string a_;
  std::string b_;
  std::optional<vesk_as_client::ASClientError> as_client_;
};

// The opened session; the same fields as the renewal's.
using SessionMaterial = vesk_auth::renewal_client::RenewedMaterial;

// The hand-over of a session to the TQS: the caller's channel operation. An
// error's message is the channel error's display text.
using SessionHandOver =
    std::function<boost::asio::awaitable<std::expected<void, brelk::Error>>(const SetSessionContext&)>;

struct RegistrationInputs {
  OrgToken org_token;
  vesk_as_client::ASClient as_client;
  std::string as_url;
  // The supervisor's relay, when the settings name one: the exchange goes
  // through it instead of direct HTTPS to as_url.
  std::optional<std::string> relay_socket;
  SessionHandOver tqs;
  std::shared_ptr<vesk_keystore::KeyStore> keystore;
  std::vector<Key32> pinned_ik_sp;  // current first
  std::string agent_class;
  std::array<std::uint8_t, 16> subject_user_id{};
  std::optional<std::string> prepared_agent_id;
  std::uint8_t request_flags = 0;
};

struct RegistrationResult {
  std::string agent_id;        // key id of IK_i in the key store
  std::string ik_fingerprint;  // lower-case hex SHA-256 of IK_i
  std::string session_id;
  SetSessionContext session_context;  // as delivered to the TQS
};

boost::asio::awaitable<std::expected<RegistrationResult, RegistrationError>> perform_agent_registration(
    RegistrationInputs inputs);

// The pinned IK_sp must decode (the identity is refused like an undecodable
// key), the 105-byte SPK statement must verify under it with the context
// "brelk-vesk-spk-sig-v3", then the freshness and epoch windows. SPK and OPK
// are decoded afterwards by the caller (decompress_point).
std::expected<void, RegistrationError> verify_spk_sig(const Key32& pinned_ik_sp, const Key32& spk,
                                                      std::uint64_t spk_timestamp, const Key32& opk,
                                                      std::uint64_t current_epoch_id,
                                                      const std::array<std::uint8_t, 64>& spk_sig, std::int64_t now);

// The point, or InvalidPublicKey carrying the name (the identity too).
std::expected<Point, RegistrationError> decompress_point(const Key32& bytes, std::string_view name);

// Every failure is SessionDecrypt.
std::expected<SessionMaterial, RegistrationError> decrypt_session(std::span<const std::uint8_t, 32> k_session,
                                                                  std::span<const std::uint8_t> encrypted_session);

}  // namespace vesk_auth::v6_3_registration
