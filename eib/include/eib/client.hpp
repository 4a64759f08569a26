// The broker's OAuth 2.0 client (authorization-code exchange with a PKCE
// verifier, refresh) and the guards every provider endpoint passes first:
// HTTPS only, the operator's origin allowlist or else no internal hosts, and
// the operator's extra TLS roots, added to the built-in ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/secret.hpp"
#include "http/client.hpp"
#include "eib/ipc.hpp"
#include "eib/types.hpp"

namespace vesk_eib {

struct ClientError {
  enum class Kind : std::uint8_t { ClientBuild, TrustAnchor, Protocol, Transport, RefreshRejected, MissingField, Blocked };
  Kind kind = Kind::Protocol;
  std::string detail;  // Blocked: the reason; MissingField: the field name
  std::string field;   // Blocked: the URL's field name
  std::string text() const;
};

// --- Endpoint guards ----------------------------------------------------------

// Loopback, private, link-local, carrier-grade NAT and instance-metadata
// hosts, single-label names and ".internal"/".localhost" names. `host` is as
// a URL writes it (IPv6 in brackets, which never parses as an address here
// and so counts as internal).
bool is_internal_host(std::string_view host);

// `field` names the URL in the refusal ("auth_url", "token_url",
// "revocation_url").
std::expected<void, ClientError> validate_oauth_endpoint_url(std::string_view field, std::string_view url,
                                                             std::span<const std::string> allowlist);

struct AllowlistEntryAudit {
  std::string origin;
  bool would_be_refused_by_default = false;
};

struct EndpointAllowlist {
  std::vector<std::string> origins;  // ASCII origins, in declaration order
  // One trimmed entry: a bare origin (no path but "/", no query, no fragment).
  static std::expected<AllowlistEntryAudit, brelk::Error> parse_entry(std::string_view entry);
};

struct TrustAnchorAudit {
  std::size_t index = 0;
  std::string subject;  // RFC 4514 string form
  std::string sha256;   // of the DER, lower-case hex
};

struct TlsTrustAnchors {
  std::string pem;  // the bundle as given; empty when none is declared
  std::vector<TrustAnchorAudit> audits;
  // Refuses a bundle whose certificates OpenSSL counts differently from the
  // BEGIN/END scan, so the audit never names a certificate other than the
  // one trusted.
  static std::expected<TlsTrustAnchors, ClientError> from_pem_bundle(std::string bytes);
};

std::string hex_sha256(std::span<const std::uint8_t> bytes);

// --- The client -----------------------------------------------------------------

struct ProviderConfig {
  std::string provider;
  std::string auth_url;
  std::string token_url;
  std::string client_id;
  std::optional<brelk::SecretBytes> client_secret;  // none: a public client
  std::string redirect_uri;
  std::vector<std::string> scopes;
  std::optional<std::string> account_ref;
  std::optional<std::string> revocation_url;
  std::optional<OAuthDestination> destination;

  ProviderConfig() = default;
  ProviderConfig(ProviderConfig&&) noexcept = default;
  ProviderConfig& operator=(ProviderConfig&&) noexcept = default;
  ProviderConfig clone() const;
  static ProviderConfig from(const ipc::SerializableProviderConfig& c);
};

// What a token endpoint answered with 200, read strictly.
struct TokenResponse {
  brelk::SecretBytes access_token;
  std::string token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<brelk::SecretBytes> refresh_token;
  std::optional<std::string> scope;
};

// Bounds of one token request (the provider's answer is not otherwise
// bounded in time or size).
inline constexpr std::chrono::seconds kTokenRequestDeadline{30};
inline constexpr std::size_t kTokenResponseCap = 1u << 20;

std::int64_t now_unix_seconds();

// The stored grant built from an answer: a missing expires_in counts as one
// hour (logged), a missing refresh token keeps `previous_refresh`, a missing
// scope takes the configuration's scopes.
OAuthGrant grant_from_response(const ProviderConfig& config, const TokenResponse& response,
                               const brelk::SecretBytes* previous_refresh, std::optional<std::string> account_ref,
                               std::vector<std::string> allowed_tools);

// Whether the grant's bearer answer to the assembler (its access token,
// expiry, scopes and account reference) fits one frame. A token that does
// not could never be handed over: it is refused where it is taken in, and a
// grant stored before is answered "Unavailable". The refusal gives both
// sizes: "access token too large to hand over: …".
std::expected<void, brelk::Error> bearer_answer_fits(const OAuthGrant& grant);

class EibOAuthClient {
 public:
  // Validates the endpoints and prepares the TLS roots; nothing is sent.
  static std::expected<EibOAuthClient, ClientError> create(
      ProviderConfig config, std::span<const std::string> allowlist, const TlsTrustAnchors& anchors,
      std::chrono::milliseconds deadline = kTokenRequestDeadline);

  // Both refuse (Protocol) an answer whose access token could never be
  // handed over (bearer_answer_fits), before anything is stored.
  boost::asio::awaitable<std::expected<OAuthGrant, ClientError>> complete_grant(const brelk::SecretBytes& code,
                                                                               const brelk::SecretBytes& verifier) const;
  boost::asio::awaitable<std::expected<OAuthGrant, ClientError>> refresh_grant(const OAuthGrant& grant) const;

  const ProviderConfig& config() const { return config_; }

 private:
  EibOAuthClient() = default;
  boost::asio::awaitable<std::expected<TokenResponse, ClientError>> token_request(brelk::SecretBytes form) const;

  ProviderConfig config_;
  std::vector<std::string> extra_roots_;
  std::chrono::milliseconds deadline_{kTokenRequestDeadline};
  vesk_http::Target token_target_;
};

}  // namespace vesk_eib
