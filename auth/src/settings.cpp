#include "auth/settings.hpp"

#include <cstdlib>
#include <string_view>

#include "common/secret.hpp"
#include "common/utf8.hpp"
#include "proc_hardening/env.hpp"

namespace vesk_auth {
namespace {

// The variable's value; unset and non-UTF-8 alike give nothing.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !brelk::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Comma-separated, each piece trimmed, empty pieces dropped.
std::vector<std::string> split_list(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    auto comma = s.find(',');
    auto piece = vesk_proc_hardening::trim_whitespace(s.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::string default_tqs_socket() {
  return env_text("VESK_TQS_SOCKET_DIR").value_or("/var/run/vesk") + "/auth-tqs.sock";
}

}  // namespace

namespace config {

AuthConfig AuthConfig::defaults() {
  AuthConfig c;
  c.tqs_socket = default_tqs_socket();
  return c;
}

std::expected<AuthConfig, std::string> AuthConfig::from_env() {
  auto control = env_text("VESK_AUTH_CONTROL_SOCK");
  if (!control)
    return std::unexpected(std::string(
        "VESK_AUTH_CONTROL_SOCK must be set; per-agent Authenticators cannot share a fixed control socket path"));
  AuthConfig c;
  c.control_socket = std::move(*control);
  if (auto bind = env_text("VESK_AUTH_ADMIN_BIND")) c.admin_bind = std::move(*bind);
  if (auto tqs = env_text("VESK_AUTH_TQS_SOCK")) {
    c.tqs_socket = std::move(*tqs);
  } else if (auto alt = env_text("VESK_TQS_AUTH_SOCKET")) {
    c.tqs_socket = std::move(*alt);
  } else {
    c.tqs_socket = default_tqs_socket();
  }
  if (auto secret = env_text("VESK_TQS_SECRET")) {
    c.tqs_secret = brelk::SecretBytes::from_string(*secret);
    brelk::secure_wipe(secret->data(), secret->size());
  }
  c.default_audience = env_text("VESK_TQS_DEFAULT_AUDIENCE");
  if (auto ttl = env_text("VESK_TQS_SESSION_TTL_SECS")) {
    if (auto n = vesk_proc_hardening::parse_u64(*ttl)) c.session_ttl_secs = *n;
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

std::expected<std::optional<IdpAuthnConfig>, std::string> IdpAuthnConfig::from_env() {
  auto issuers_text = env_text("VESK_IDP_ISSUERS");
  if (!issuers_text) return std::optional<IdpAuthnConfig>{};
  auto issuers = split_list(*issuers_text);
  if (issuers.empty()) return std::unexpected(std::string("VESK_IDP_ISSUERS set but empty after trimming"));
  auto audiences_text = env_text("VESK_IDP_AUDIENCES");
  if (!audiences_text)
    return std::unexpected(std::string("VESK_IDP_AUDIENCES must be set when VESK_IDP_ISSUERS is set"));
  auto audiences = split_list(*audiences_text);
  if (audiences.empty()) return std::unexpected(std::string("VESK_IDP_AUDIENCES set but empty after trimming"));

  std::optional<std::string> tenant;
  if (auto t = env_text("VESK_IDP_ENTRA_TENANT")) {
    auto trimmed = vesk_proc_hardening::trim_whitespace(*t);
    if (!trimmed.empty()) tenant = std::string(trimmed);
  }
  auto jwks_uri = env_text("VESK_IDP_JWKS_URI");
  if (!tenant && !jwks_uri)
    return std::unexpected(std::string("VESK_IDP_JWKS_URI must be set for the base (non-Entra) OIDC profile"));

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
  if (auto t = env_text("VESK_IDP_OIDC_ID_TOKEN")) {
    if (!vesk_proc_hardening::trim_whitespace(*t).empty()) token = std::move(*t);
    else brelk::secure_wipe(t->data(), t->size());
  }
  c.token_source = std::make_shared<idp_token_source::EnvTokenSource>(std::move(token));
  return std::optional<IdpAuthnConfig>(std::move(c));
}

}  // namespace idp_authn
}  // namespace vesk_auth
