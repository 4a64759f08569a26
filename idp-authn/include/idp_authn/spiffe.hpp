// SPIFFE JWT-SVIDs checked against locally held trust bundles and the agent
// class's accepted SPIFFE IDs, turned into the SPIFFE leg of the binding.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/idp_binding.hpp"
#include "idp_authn/config.hpp"
#include "idp_authn/error.hpp"
#include "jwt/jwt.hpp"

namespace vesk_idp_authn::spiffe {

using vesk_core::idp_binding::SpiffeLeg;

class SpiffeId {
 public:
  // "spiffe://" trust-domain [ "/" segment ... ]; MissingClaim "sub" for
  // anything else.
  static std::expected<SpiffeId, IdpAuthnError> parse(std::string_view text);
  const std::string& text() const { return text_; }
  std::string_view trust_domain() const { return std::string_view(text_).substr(9, td_len_); }

 private:
  SpiffeId(std::string t, std::size_t n) : text_(std::move(t)), td_len_(n) {}
  std::string text_;
  std::size_t td_len_;
};

// As the OIDC mapping, except that an issuer refusal is Malformed.
IdpAuthnError map_jwt_error(const vesk_jwt::JwtError& e);

// `selectors` are the agent class's accepted SPIFFE IDs (whole texts; empty
// accepts nothing). `now` is Unix seconds.
std::expected<SpiffeLeg, IdpAuthnError> validate_spiffe_jwt_svid(std::string_view token,
                                                                const TrustBundleConfig& bundles,
                                                                std::span<const std::string> selectors,
                                                                std::int64_t now);

}  // namespace vesk_idp_authn::spiffe
