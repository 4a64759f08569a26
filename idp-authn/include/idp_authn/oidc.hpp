// OpenID Connect identity tokens (plain or Microsoft Entra) checked against
// the issuer's discovered keys and turned into the OIDC leg of the binding.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/idp_binding.hpp"
#include "idp_authn/config.hpp"
#include "idp_authn/error.hpp"
#include "idp_authn/jwks.hpp"
#include "jwt/jwt.hpp"

namespace vesk_idp_authn::oidc {

using vesk_core::idp_binding::OidcLeg;

// The Entra v2.0 issuer host.
inline constexpr std::string_view kEntraLoginHost = "login.microsoftonline.com";

struct OidcClaims {
  std::optional<std::string> iss;
  std::optional<std::string> sub;
  std::optional<vesk_json::Value> aud;
  std::optional<std::int64_t> exp;
  std::optional<std::int64_t> nbf;
  std::optional<std::string> oid;
  std::optional<std::string> tid;
  std::optional<std::string> idtyp;
};

// The claims of a payload's JSON text (a repeated member refused); Malformed.
std::expected<OidcClaims, IdpAuthnError> read_claims(std::string_view payload_json);

// Claims without any verification: exactly three segments, the middle one
// base64url without padding; Malformed otherwise.
std::expected<OidcClaims, IdpAuthnError> insecure_peek_claims(std::string_view token);

// The JWT layer's failure as a kind.
IdpAuthnError map_jwt_error(const vesk_jwt::JwtError& e);

// "oct" is AlgorithmRejected; a key that cannot be converted SigningKeyNotFound.
std::expected<vesk_jwt::VerifyingKey, IdpAuthnError> decoding_key_from_jwk(const vesk_jwt::Jwk& jwk);

// The key with that id from the issuer's set, refetching the set once when
// the id is missing from it.
boost::asio::awaitable<std::expected<vesk_jwt::VerifyingKey, IdpAuthnError>> resolve_key(
    jwks::JwksResolver& resolver, const AcceptedIssuer& issuer, std::string kid);

// The first configured audience present in the verified aud claim.
std::expected<std::string, IdpAuthnError> matched_audience(const OidcClaims& claims,
                                                           const std::vector<std::string>& audiences);

std::expected<OidcLeg, IdpAuthnError> build_base_leg(const OidcClaims& claims, const std::string& issuer,
                                                     const OrgIdpConfig& config);
std::expected<OidcLeg, IdpAuthnError> build_entra_leg(const OidcClaims& claims, const std::string& issuer,
                                                      const OrgIdpConfig& config, std::optional<EntraMode> mode);

// Validates the token and returns its leg, whose subject must equal
// expected_subject. `now` is Unix seconds; 60 seconds of leeway on both ends.
boost::asio::awaitable<std::expected<OidcLeg, IdpAuthnError>> validate_oidc(
    std::string token, jwks::JwksResolver& resolver, const OrgIdpConfig& config, std::optional<EntraMode> mode,
    std::string expected_subject, std::int64_t now);

}  // namespace vesk_idp_authn::oidc
