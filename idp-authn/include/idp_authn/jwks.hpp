// Finding an issuer's signing keys: a fixed key-set URL or OpenID Connect
// discovery on the issuer's own host, fetched over verified HTTPS, cached for
// the time the response's Cache-Control allows (300 s to one day).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "idp_authn/error.hpp"
#include "jwt/jwt.hpp"

namespace vesk_idp_authn::jwks {

using KeysResult = std::expected<vesk_jwt::JwkSet, IdpAuthnError>;

class JwksResolver {
 public:
  virtual ~JwksResolver() = default;
  // The issuer's key set; a fresh cached one unless force_refresh. Every
  // failure is KeysUnavailable.
  virtual boost::asio::awaitable<KeysResult> resolve(std::string issuer, std::optional<std::string> jwks_uri,
                                                     bool force_refresh) = 0;
};

struct CacheEntry {
  vesk_jwt::JwkSet keys;
  std::chrono::steady_clock::time_point fetched_at;
  std::chrono::seconds ttl;
  // Served only while the time since fetched_at is below ttl.
  bool is_fresh(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
};

inline constexpr std::chrono::seconds kMinTtl{300};
inline constexpr std::chrono::seconds kMaxTtl{86400};
inline constexpr std::chrono::seconds kRequestTimeout{5};
inline constexpr std::size_t kBodyCap = 1u << 20;

class HttpJwksResolver final : public JwksResolver {
 public:
  // The client: 5-second deadline, no redirects, 1 MiB body cap. Options
  // from the caller may add trust roots (tests add their CA) and shorten,
  // never lengthen, the deadline.
  static std::expected<std::shared_ptr<HttpJwksResolver>, IdpAuthnError> create(
      std::optional<vesk_http::ClientOptions> options = std::nullopt);

  boost::asio::awaitable<KeysResult> resolve(std::string issuer, std::optional<std::string> jwks_uri,
                                             bool force_refresh) override;

  // The first parsable "max-age=" directive of a Cache-Control value.
  static std::optional<std::uint64_t> parse_max_age(std::optional<std::string_view> cache_control);
  // The TTL for a Cache-Control value: max-age clamped to 300…86400, else 300.
  static std::chrono::seconds ttl_for(std::optional<std::string_view> cache_control);
  // The candidate is an https URL on the issuer's host (case-insensitive).
  static std::expected<void, IdpAuthnError> assert_same_origin_https(std::string_view issuer,
                                                                    std::string_view candidate);
  // The URL may carry signing keys: https, or http to a loopback host.
  static std::expected<void, IdpAuthnError> assert_key_transport(std::string_view url);
  // "<issuer without trailing slashes>/.well-known/openid-configuration".
  static std::string discovery_url(std::string_view issuer);

 private:
  explicit HttpJwksResolver(vesk_http::ClientOptions options) : client_(std::move(options)) {}
  boost::asio::awaitable<std::expected<std::string, IdpAuthnError>> jwks_uri_for(const std::string& issuer,
                                                                                const std::optional<std::string>& fixed);
  boost::asio::awaitable<std::expected<CacheEntry, IdpAuthnError>> fetch_jwks(const std::string& url);

  vesk_http::Client client_;
  std::mutex mutex_;  // never held across a suspension
  std::map<std::string, CacheEntry> cache_;
};

}  // namespace vesk_idp_authn::jwks
