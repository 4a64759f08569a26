// The session's identity-provider binding: the agent class's policy may
// demand that the session be bound to an OIDC identity token, a SPIFFE
// JWT-SVID or both. The refusal text names only a reject code, never the
// failing check.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "as_client/admin_error.hpp"
#include "auth/mandate.hpp"
#include "auth/settings.hpp"
#include "core/idp_binding.hpp"
#include "http/client.hpp"
#include "idp_authn/config.hpp"
#include "idp_authn/error.hpp"
#include "idp_authn/jwks.hpp"

namespace vesk_idp_authn {

// The two credentials of one production; wiped when production ends and
// again when dropped.
struct IdpInputs {
  std::optional<std::string> oidc_id_token;
  std::optional<std::string> spiffe_jwt_svid;

  IdpInputs() = default;
  IdpInputs(const IdpInputs&) = delete;
  IdpInputs& operator=(const IdpInputs&) = delete;
  ~IdpInputs() { wipe(); }
  void wipe();
};

// Validates the legs the policy asks for (and a present OIDC token in any
// case), builds the record with bound_at = now and v = 1, and checks it
// survives its own JSON round trip. Wipes `inputs` before returning and logs
// "idp_binding produced" or "idp_binding production rejected" at DEBUG.
boost::asio::awaitable<std::expected<vesk_core::idp_binding::IdpBinding, IdpAuthnError>> produce_binding(
    jwks::JwksResolver& resolver, IdpInputs& inputs, const OrgIdpConfig& org, const TrustBundleConfig* bundles,
    const vesk_auth::idp_authn::MandateIdpPolicy& policy, std::string expected_subject, std::int64_t now);

}  // namespace vesk_idp_authn

namespace vesk_auth::idp_authn {

// No settings, or requirement none with no token: no binding. Otherwise the
// binding, or "admin request invalid: Pattern-X idp_binding rejected
// (0x00NN)" / "admin backend error: JWKS resolver construction failed
// (0x0037)". A fresh key resolver per call (`resolver_options` adds trust
// roots in tests).
boost::asio::awaitable<std::expected<std::optional<vesk_core::idp_binding::IdpBinding>, error::AdminError>>
produce_session_idp_binding(const std::optional<IdpAuthnConfig>& config, std::string expected_subject,
                            const MandateIdpPolicy& policy, std::int64_t now,
                            std::optional<vesk_http::ClientOptions> resolver_options = std::nullopt);

}  // namespace vesk_auth::idp_authn
