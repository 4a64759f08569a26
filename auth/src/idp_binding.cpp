/*
 * Validates the identity credentials a session holds and turns them into one IdpBinding, or into a
 * reject code. produce_session_idp_binding fetches both tokens from the configured source, builds
 * a JWKS resolver and calls produce_binding. That runs produce, which checks the OIDC leg before
 * the SPIFFE leg and stops at the first failure, then wipes the tokens and logs the outcome. The
 * policy's binding_requirement decides which tokens must be present; a token that is not required
 * is still checked when present.
 */
#include "auth/idp_binding.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/secret.hpp"
#include "idp_authn/oidc.hpp"
#include "idp_authn/spiffe.hpp"

namespace vesk_idp_authn {
namespace {

using vesk_core::idp_binding::IdpBinding;
using vesk_core::idp_binding::IdpBindingRequirement;
using Result = std::expected<IdpBinding, IdpAuthnError>;

constexpr std::string_view kTarget = "vesk_idp_authn";

// Overwrites the characters before the reset, because releasing a string does not clear its
// memory.
void wipe_text(std::optional<std::string>& s) {
  if (s) brelk::secure_wipe(s->data(), s->size());
  s.reset();
}

// Pads to four hex digits, so 55 becomes "0x0037", the same form as the codes in the AdminError
// messages.
std::string code_text(std::uint16_t code) { return fmt::format("0x{:04x}", code); }

boost::asio::awaitable<Result> produce(jwks::JwksResolver& resolver, IdpInputs& inputs, const OrgIdpConfig& org,
                                       const TrustBundleConfig* bundles,
                                       const vesk_auth::idp_authn::MandateIdpPolicy& policy,
                                       std::string expected_subject, std::int64_t now) {
  const auto req = policy.binding_requirement;
  // Both legs are validated against a clock clamped at zero, while bound_at keeps the caller's
  // value: now = -5 gives t = 0 and bound_at = -5.
  const std::int64_t t = now < 0 ? 0 : now;
  IdpBinding binding;
  binding.v = 1;
  binding.bound_at = now;
  // Checked before any validation, so a missing required token fails without use of the resolver.
  if ((req == IdpBindingRequirement::Oidc || req == IdpBindingRequirement::Both) && !inputs.oidc_id_token)
    co_return std::unexpected(IdpAuthnError::of(IdpAuthnError::Kind::MissingCredential, "oidc"));
  if (inputs.oidc_id_token) {
    // A token that is present is validated even when the policy does not ask
    // for it: a bad credential is never silently ignored.
    auto leg = co_await oidc::validate_oidc(*inputs.oidc_id_token, resolver, org, policy.entra_mode,
                                            std::move(expected_subject), t);
    if (!leg) co_return std::unexpected(leg.error());
    binding.oidc = std::move(*leg);
  }
  const bool spiffe_optional = req == IdpBindingRequirement::None || req == IdpBindingRequirement::Oidc;
  // The SPIFFE leg is skipped only when it is both optional and absent. Under Oidc with an SVID
  // present it still runs, and a bad SVID rejects the whole binding.
  if (!(spiffe_optional && !inputs.spiffe_jwt_svid)) {
    if (!inputs.spiffe_jwt_svid)
      co_return std::unexpected(IdpAuthnError::of(IdpAuthnError::Kind::MissingCredential, "spiffe"));
    if (bundles == nullptr) co_return std::unexpected(IdpAuthnError::of(IdpAuthnError::Kind::NoTrustBundles));
    auto leg = spiffe::validate_spiffe_jwt_svid(*inputs.spiffe_jwt_svid, *bundles, policy.spiffe_selectors, t);
    if (!leg) co_return std::unexpected(leg.error());
    binding.spiffe = std::move(*leg);
  } else if (!binding.oidc) {
    // Reached under None when neither token is there: a binding with no leg is never returned as a
    // success.
    co_return std::unexpected(IdpAuthnError::of(IdpAuthnError::Kind::MissingCredential, "oidc"));
  }
  // The binding must survive its own serialized form unchanged; otherwise a reader of that form
  // could see something other than what was validated here.
  auto back = IdpBinding::from_value(binding.to_value());
  if (!back) co_return std::unexpected(IdpAuthnError::of(IdpAuthnError::Kind::BindingRoundTrip, back.error().message()));
  if (!(*back == binding))
    co_return std::unexpected(
        IdpAuthnError::of(IdpAuthnError::Kind::BindingRoundTrip, "round-trip produced a different binding"));
  co_return binding;
}

}  // namespace

// Leaves both optionals empty, so a second call does nothing.
void IdpInputs::wipe() {
  wipe_text(oidc_id_token);
  wipe_text(spiffe_jwt_svid);
}

// Consumes the tokens: inputs is held by reference, must outlive the coroutine, and comes back
// empty after success or rejection alike.
boost::asio::awaitable<Result> produce_binding(jwks::JwksResolver& resolver, IdpInputs& inputs,
                                               const OrgIdpConfig& org, const TrustBundleConfig* bundles,
                                               const vesk_auth::idp_authn::MandateIdpPolicy& policy,
                                               std::string expected_subject, std::int64_t now) {
  // The result is held rather than returned at once, so that the wipe and the log line follow for
  // either outcome.
  auto result = co_await produce(resolver, inputs, org, bundles, policy, std::move(expected_subject), now);
  inputs.wipe();
  const std::string requirement(vesk_core::idp_binding::debug_name(policy.binding_requirement));
  if (result) {
    brelk::log::debug(kTarget, "idp_binding produced", {brelk::log::field("requirement", requirement)});
  } else {
    // Logs the requirement and the code, not the error's detail text.
    brelk::log::debug(kTarget, "idp_binding production rejected",
                      {brelk::log::field("requirement", requirement),
                       brelk::log::field("reject_code", code_text(result.error().reject_code()))});
  }
  co_return result;
}

}  // namespace vesk_idp_authn

namespace vesk_auth::idp_authn {

boost::asio::awaitable<std::expected<std::optional<vesk_core::idp_binding::IdpBinding>, error::AdminError>>
produce_session_idp_binding(const std::optional<IdpAuthnConfig>& config, std::string expected_subject,
                            const MandateIdpPolicy& policy, std::int64_t now,
                            std::optional<vesk_http::ClientOptions> resolver_options) {
  using vesk_core::idp_binding::IdpBindingRequirement;
  using Out = std::optional<vesk_core::idp_binding::IdpBinding>;
  // An empty optional is a success without a binding, distinct from the unexpected value that
  // reports a rejection.
  if (!config || !config->token_source) co_return Out{};
  const auto req = policy.binding_requirement;
  vesk_idp_authn::IdpInputs inputs;
  // The token source never fails today; a source that throws counts as a
  // failed fetch, which only matters when the leg is required.
  try {
    inputs.oidc_id_token = co_await config->token_source->oidc_id_token();
  } catch (const std::exception&) {
    if (req == IdpBindingRequirement::Oidc || req == IdpBindingRequirement::Both)
      co_return std::unexpected(error::AdminError::invalid_request("Pattern-X idp_binding rejected (0x0037)"));
  }
  try {
    inputs.spiffe_jwt_svid = co_await config->token_source->spiffe_jwt_svid();
  } catch (const std::exception&) {
    if (req == IdpBindingRequirement::Spiffe || req == IdpBindingRequirement::Both)
      co_return std::unexpected(error::AdminError::invalid_request("Pattern-X idp_binding rejected (0x0037)"));
  }
  // Must come before produce_binding, which would reject this case as a missing credential; it
  // also avoids building a resolver for nothing.
  if (req == IdpBindingRequirement::None && !inputs.oidc_id_token && !inputs.spiffe_jwt_svid) co_return Out{};
  auto resolver = vesk_idp_authn::jwks::HttpJwksResolver::create(std::move(resolver_options));
  if (!resolver)
    co_return std::unexpected(error::AdminError::backend("JWKS resolver construction failed (0x0037)"));
  auto binding = co_await vesk_idp_authn::produce_binding(**resolver, inputs, config->org, nullptr, policy,
                                                          std::move(expected_subject), now);
  // The caller gets only the numeric code; the error's kind and detail are dropped here.
  if (!binding)
    co_return std::unexpected(error::AdminError::invalid_request(
        fmt::format("Pattern-X idp_binding rejected (0x{:04x})", binding.error().reject_code())));
  co_return Out(std::move(*binding));
}

}  // namespace vesk_auth::idp_authn
