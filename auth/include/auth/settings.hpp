// The authenticator's library settings, built from the environment the
// supervisor sets as the daemon's entry captured it: AuthConfig (control socket, TQS socket and a few TQS
// values) and the optional identity-provider settings with the source of the
// agent's own identity token. Variables that are unset and variables that
// are not valid UTF-8 are treated alike, as unset.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/env_snapshot.hpp"
#include "common/error.hpp"
#include "common/secret.hpp"
#include "idp_authn/config.hpp"

namespace vesk_auth::config {

struct AuthConfig {
  std::string admin_bind = "127.0.0.1:8443";
  std::string control_socket;
  std::string tqs_socket;
  // Free text kept only here; wiped when the record goes.
  std::optional<brelk::SecretBytes> tqs_secret;
  std::optional<std::string> default_audience;
  std::uint64_t session_ttl_secs = 3600;

  // Values exactly as set (no trimming). The one refusal: an unset
  // VESK_AUTH_CONTROL_SOCK. Every other problem falls back to the default.
  static std::expected<AuthConfig, brelk::Error> from(const brelk::env::Snapshot& env);
  // The defaults with an empty control socket, the TQS socket under
  // VESK_TQS_SOCKET_DIR.
  static AuthConfig defaults(const brelk::env::Snapshot& env);
};

}  // namespace vesk_auth::config

namespace vesk_auth::idp_token_source {

// Where the agent's own identity tokens come from. Shared and thread-safe.
class IdpTokenSource {
 public:
  virtual ~IdpTokenSource() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> oidc_id_token() = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> spiffe_jwt_svid() = 0;
  virtual std::optional<std::chrono::system_clock::time_point> next_refresh_at() const = 0;
  // The diagnostic form; never shows a token.
  virtual std::string debug() const = 0;
};

// The token taken from VESK_IDP_OIDC_ID_TOKEN at start-up.
class EnvTokenSource final : public IdpTokenSource {
 public:
  explicit EnvTokenSource(std::optional<std::string> oidc_id_token) : token_(std::move(oidc_id_token)) {}
  ~EnvTokenSource() override;
  boost::asio::awaitable<std::optional<std::string>> oidc_id_token() override;
  boost::asio::awaitable<std::optional<std::string>> spiffe_jwt_svid() override;
  std::optional<std::chrono::system_clock::time_point> next_refresh_at() const override { return std::nullopt; }
  // "EnvTokenSource { oidc_id_token: Some(<redacted>) }" or "… None": an
  // identity token is a bearer credential and never reaches a log line.
  std::string debug() const override;

 private:
  std::optional<std::string> token_;
};

}  // namespace vesk_auth::idp_token_source

namespace vesk_auth::idp_authn {

struct IdpAuthnConfig {
  // The accepted issuers (in listed order), audiences and Entra tenant.
  vesk_idp_authn::OrgIdpConfig org;
  std::shared_ptr<idp_token_source::IdpTokenSource> token_source;

  // No settings when VESK_IDP_ISSUERS is unset; otherwise the settings or a
  // refusal text.
  static std::expected<std::optional<IdpAuthnConfig>, brelk::Error> from(const brelk::env::Snapshot& env);
};

}  // namespace vesk_auth::idp_authn
