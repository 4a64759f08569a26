/*
 * Turns a failure's kind into its 16-bit reject code and its message. Both look at kind alone, and
 * detail reaches the text just for MissingCredential, MissingClaim, EntraTenant and
 * BindingRoundTrip.
 */
#include "idp_authn/error.hpp"

namespace vesk_idp_authn::error {

std::uint16_t IdpAuthnError::reject_code() const {
  switch (kind) {
    case Kind::SubjectMismatch: return 0x0038;
    case Kind::SpiffeIdNotSelected: return 0x0039;
    // A kind added to the enum lands here without a warning and is reported as 0x0037.
    default: return 0x0037;
  }
}

std::string IdpAuthnError::message() const {
  // There is no default here, so a compiler with switch warnings on can point out a new kind that
  // has no text.
  switch (kind) {
    case Kind::MissingCredential: return "missing identity credential: " + detail;
    case Kind::Malformed: return "identity token malformed";
    case Kind::AlgorithmRejected: return "identity token algorithm rejected";
    case Kind::SigningKeyNotFound: return "identity token signing key not found";
    case Kind::BadSignature: return "identity token signature invalid";
    case Kind::IssuerNotAccepted: return "identity token issuer not accepted";
    case Kind::AudienceNotAccepted: return "identity token audience not accepted";
    case Kind::OutsideValidity: return "identity token outside its validity window";
    case Kind::MissingClaim: return "identity token claim missing: " + detail;
    case Kind::EntraTenant: return "Entra tenant check failed: " + detail;
    case Kind::EntraTokenType: return "Entra token type does not fit the Entra mode";
    case Kind::KeysUnavailable: return "identity provider signing keys unavailable";
    case Kind::BindingRoundTrip: return "IdP binding round trip failed: " + detail;
    case Kind::SubjectMismatch: return "identity token subject does not match";
    case Kind::SpiffeIdNotSelected: return "SPIFFE ID not among the accepted selectors";
    case Kind::NoTrustBundles: return "SPIFFE token without trust bundles";
  }
  // Reached when kind holds a value outside the named ones, as a cast could give it.
  return "identity validation failed";
}

}  // namespace vesk_idp_authn::error
