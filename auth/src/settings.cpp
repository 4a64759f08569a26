#include "auth/settings.hpp"

#include <string_view>

#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/env_snapshot.hpp"
#include "common/secret.hpp"

namespace vesk_auth {
namespace {

namespace env = brelk::env;

// The authenticator's settings read under more than one name. The TQS
// precompute's own name for the socket is still current there, so reading it
// here logs nothing.
const env::Table& settings_table() {
  static const env::Table table(
      /*renamed=*/{env::Renamed(brelk::vars::VESK_AUTH_TQS_SOCK, {brelk::vars::VESK_TQS_AUTH_SOCKET})},
      /*retired=*/{});
  return table;
}

// The variable's value; unset and non-UTF-8 alike give nothing.
std::optional<std::string> env_text(const env::Snapshot& snapshot, std::string_view name) {
  auto found = snapshot.read(settings_table(), name);
  if (!found) return std::nullopt;
  return std::move(found->value);
}

std::string default_tqs_socket(const env::Snapshot& snapshot) {
  return env_text(snapshot, brelk::vars::VESK_TQS_SOCKET_DIR).value_or("/var/run/vesk") + "/auth-tqs.sock";
}

}  // namespace

namespace config {

AuthConfig AuthConfig::defaults(const env::Snapshot& snapshot) {
  AuthConfig c;
  c.tqs_socket = default_tqs_socket(snapshot);
  return c;
}

std::expected<AuthConfig, brelk::Error> AuthConfig::from(const env::Snapshot& snapshot) {
  auto control = env_text(snapshot, brelk::vars::VESK_AUTH_CONTROL_SOCK);
  if (!control)
    return std::unexpected(brelk::Error(
        "VESK_AUTH_CONTROL_SOCK must be set; per-agent Authenticators cannot share a fixed control socket path"));
  AuthConfig c;
  c.control_socket = std::move(*control);
  if (auto bind = env_text(snapshot, brelk::vars::VESK_AUTH_ADMIN_BIND)) c.admin_bind = std::move(*bind);
  if (auto tqs = env_text(snapshot, brelk::vars::VESK_AUTH_TQS_SOCK)) {
    c.tqs_socket = std::move(*tqs);
  } else {
    c.tqs_socket = default_tqs_socket(snapshot);
  }
  // The snapshot wipes its own copy when it goes; this one is wiped below.
  if (auto secret = snapshot.utf8(brelk::vars::VESK_TQS_SECRET)) {
    c.tqs_secret = brelk::SecretBytes::from_string(*secret);
    brelk::secure_wipe(secret->data(), secret->size());
  }
  c.default_audience = env_text(snapshot, brelk::vars::VESK_TQS_DEFAULT_AUDIENCE);
  if (auto ttl = env_text(snapshot, brelk::vars::VESK_TQS_SESSION_TTL_SECS)) {
    if (auto n = env::parse_u64(*ttl)) c.session_ttl_secs = *n;
  }
  return c;
}

}  // namespace config

namespace idp_token_source {

EnvTokenSource::~EnvTokenSource() {
  if (token_) brelk::secure_wipe(token_->data(), token_->size());
}

boost::asio::awaitable<std::optional<std::string>> EnvTokenSource::oidc_id_token() { co_return token_; }

boost::asio::awaitable<std::optional<std::string>> EnvTokenSource::spiffe_jwt_svid() { co_return std::nullopt; }

std::string EnvTokenSource::debug() const {
  return token_ ? "EnvTokenSource { oidc_id_token: Some(<redacted>) }" : "EnvTokenSource { oidc_id_token: None }";
}

}  // namespace idp_token_source

namespace idp_authn {

// The identity settings limit whose tokens bind an agent: one set to a
// value that is not UTF-8 is refused, never read as unset (an unreadable
// VESK_IDP_ISSUERS would turn the binding off, an unreadable tenant drop the
// tenant check).
std::expected<std::optional<IdpAuthnConfig>, brelk::Error> IdpAuthnConfig::from(const env::Snapshot& snapshot) {
  auto issuers_text = snapshot.utf8_or_refuse(brelk::vars::VESK_IDP_ISSUERS);
  if (!issuers_text) return std::unexpected(std::move(issuers_text.error()));
  if (!*issuers_text) return std::optional<IdpAuthnConfig>{};
  auto issuers = env::comma_list(**issuers_text);
  if (issuers.empty()) return std::unexpected(brelk::Error("VESK_IDP_ISSUERS set but empty after trimming"));
  auto audiences_text = snapshot.utf8_or_refuse(brelk::vars::VESK_IDP_AUDIENCES);
  if (!audiences_text) return std::unexpected(std::move(audiences_text.error()));
  if (!*audiences_text)
    return std::unexpected(brelk::Error("VESK_IDP_AUDIENCES must be set when VESK_IDP_ISSUERS is set"));
  auto audiences = env::comma_list(**audiences_text);
  if (audiences.empty()) return std::unexpected(brelk::Error("VESK_IDP_AUDIENCES set but empty after trimming"));

  std::optional<std::string> tenant;
  auto tenant_text = snapshot.utf8_or_refuse(brelk::vars::VESK_IDP_ENTRA_TENANT);
  if (!tenant_text) return std::unexpected(std::move(tenant_text.error()));
  if (*tenant_text) {
    auto trimmed = env::trim_whitespace(**tenant_text);
    if (!trimmed.empty()) tenant = std::string(trimmed);
  }
  auto jwks_read = snapshot.utf8_or_refuse(brelk::vars::VESK_IDP_JWKS_URI);
  if (!jwks_read) return std::unexpected(std::move(jwks_read.error()));
  auto jwks_uri = std::move(*jwks_read);
  if (!tenant && !jwks_uri)
    return std::unexpected(brelk::Error("VESK_IDP_JWKS_URI must be set for the base (non-Entra) OIDC profile"));

  IdpAuthnConfig c;
  for (auto& iss : issuers) {
    vesk_idp_authn::AcceptedIssuer a;
    a.issuer = std::move(iss);
    a.entra = tenant.has_value();
    if (!tenant) a.jwks_uri = jwks_uri;
    c.org.issuers.push_back(std::move(a));
  }
  c.org.audiences = std::move(audiences);
  c.org.entra_tenant = std::move(tenant);

  std::optional<std::string> token;
  if (auto t = env_text(snapshot, brelk::vars::VESK_IDP_OIDC_ID_TOKEN)) {
    if (!env::trim_whitespace(*t).empty()) token = std::move(*t);
    else brelk::secure_wipe(t->data(), t->size());
  }
  c.token_source = std::make_shared<idp_token_source::EnvTokenSource>(std::move(token));
  return std::optional<IdpAuthnConfig>(std::move(c));
}

}  // namespace idp_authn
}  // namespace vesk_auth
