// The failure of every identity-provider validation step. Only the 16-bit
// reject code leaves the authenticator; the detail is for the error value.
#pragma once

#include <cstdint>
#include <string>

namespace vesk_idp_authn::error {

struct IdpAuthnError {
  // In tag order.
  enum class Kind : std::uint8_t {
    MissingCredential,  // detail: "oidc" or "spiffe"
    Malformed,
    AlgorithmRejected,
    SigningKeyNotFound,
    BadSignature,
    IssuerNotAccepted,
    AudienceNotAccepted,
    OutsideValidity,
    MissingClaim,  // detail: the claim
    EntraTenant,   // detail: what failed
    EntraTokenType,
    KeysUnavailable,
    BindingRoundTrip,  // detail: the reader's text
    SubjectMismatch,
    SpiffeIdNotSelected,
    NoTrustBundles,
  };
  Kind kind;
  std::string detail;

  // 0x0038 for SubjectMismatch, 0x0039 for SpiffeIdNotSelected, else 0x0037.
  std::uint16_t reject_code() const;
  std::string message() const;

  static IdpAuthnError of(Kind k, std::string detail = {}) { return IdpAuthnError{k, std::move(detail)}; }
  friend bool operator==(const IdpAuthnError&, const IdpAuthnError&) = default;
};

}  // namespace vesk_idp_authn::error

namespace vesk_idp_authn {
using error::IdpAuthnError;
}
