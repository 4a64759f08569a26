/*
 * Validates an OpenID Connect token and builds the binding's OIDC leg from it. validate_oidc
 * drives the rest: the unverified header and iss select a configured issuer and one of its keys,
 * the signature is checked with that key, and the claims are then read afresh from the verified
 * payload. After the time window, build_base_leg or build_entra_leg checks the claims its kind of
 * issuer needs, and the resulting subject is compared with the expected one. The first failing
 * step ends the run with its own error kind.
 */
#include "idp_authn/oidc.hpp"

#include "common/secret.hpp"
#include "json/reader.hpp"

namespace vesk_idp_authn::oidc {
namespace {

using Kind = IdpAuthnError::Kind;
using vesk_json::Presence;

std::unexpected<IdpAuthnError> fail(Kind k, std::string detail = {}) {
  return std::unexpected(IdpAuthnError::of(k, std::move(detail)));
}

// Claims are optional at this stage: validate_oidc and the leg builders test for those they need,
// so a token from a plain issuer can do without oid, tid and idtyp.
const vesk_json::Field kClaimFields[] = {
    {"iss", {}, Presence::Default, vesk_json::member<&OidcClaims::iss>},
    {"sub", {}, Presence::Default, vesk_json::member<&OidcClaims::sub>},
    {"aud", {}, Presence::Default, vesk_json::member<&OidcClaims::aud>},
    {"exp", {}, Presence::Default, vesk_json::member<&OidcClaims::exp>},
    {"nbf", {}, Presence::Default, vesk_json::member<&OidcClaims::nbf>},
    {"oid", {}, Presence::Default, vesk_json::member<&OidcClaims::oid>},
    {"tid", {}, Presence::Default, vesk_json::member<&OidcClaims::tid>},
    {"idtyp", {}, Presence::Default, vesk_json::member<&OidcClaims::idtyp>},
};
constexpr vesk_json::RecordSpec kClaims{"struct OidcClaims", kClaimFields, false, false, true};

}  // namespace
}  // namespace vesk_idp_authn::oidc

namespace vesk_idp_authn::oidc {
bool json_read(vesk_json::Reader& r, OidcClaims& out) { return vesk_json::read_record(r, out, kClaims); }

std::expected<OidcClaims, IdpAuthnError> read_claims(std::string_view payload_json) {
  auto c = vesk_json::read_text<OidcClaims>(payload_json);
  if (!c) return fail(Kind::Malformed);
  return std::move(*c);
}

// validate_oidc takes nothing but iss from this result, to pick the issuer whose key must then
// verify the token.
std::expected<OidcClaims, IdpAuthnError> insecure_peek_claims(std::string_view token) {
  auto payload = vesk_jwt::decode_payload_unverified(token);
  if (!payload) return fail(Kind::Malformed);
  return read_claims(*payload);
}

IdpAuthnError map_jwt_error(const vesk_jwt::JwtError& e) {
  using J = vesk_jwt::JwtErrorKind;
  switch (e.kind) {
    case J::BadSignature: return IdpAuthnError::of(Kind::BadSignature);
    case J::UnknownAlgorithm:
    case J::AlgorithmMismatch: return IdpAuthnError::of(Kind::AlgorithmRejected);
    // The detail is this fixed word, so the message does not say which claim was missing.
    case J::MissingClaim: return IdpAuthnError::of(Kind::MissingClaim, "required");
    case J::InvalidIssuer: return IdpAuthnError::of(Kind::IssuerNotAccepted);
    case J::InvalidAudience: return IdpAuthnError::of(Kind::AudienceNotAccepted);
    // JWT failures without a case of their own end up here as Malformed.
    default: return IdpAuthnError::of(Kind::Malformed);
  }
}

std::expected<vesk_jwt::VerifyingKey, IdpAuthnError> decoding_key_from_jwk(const vesk_jwt::Jwk& jwk) {
  auto key = vesk_jwt::key_from_jwk(jwk);
  if (key) return std::move(*key);
  // A symmetric key would let anyone holding it mint tokens.
  if (key.error().kind == vesk_jwt::JwtErrorKind::SymmetricKey) return fail(Kind::AlgorithmRejected);
  return fail(Kind::SigningKeyNotFound);
}

boost::asio::awaitable<std::expected<vesk_jwt::VerifyingKey, IdpAuthnError>> resolve_key(
    jwks::JwksResolver& resolver, const AcceptedIssuer& issuer, std::string kid) {
  // The first pass may be answered from the cache; the second forces a download, which finds a key
  // the issuer has added since. A failed resolve ends the search at once, and so does a key that
  // is found but cannot be converted.
  for (const bool force : {false, true}) {
    auto set = co_await resolver.resolve(issuer.issuer, issuer.jwks_uri, force);
    if (!set) co_return std::unexpected(set.error());
    if (const auto* jwk = set->find(kid)) co_return decoding_key_from_jwk(*jwk);
  }
  co_return fail(Kind::SigningKeyNotFound);
}

// The configured order decides, not the token's: with audiences "a", "b" and an aud of ["b", "a"]
// the result is "a". Array elements that are not strings are skipped, so [1] gives
// AudienceNotAccepted, while a bare number gives MissingClaim.
std::expected<std::string, IdpAuthnError> matched_audience(const OidcClaims& claims,
                                                           const std::vector<std::string>& audiences) {
  std::vector<std::string> list;
  if (claims.aud && claims.aud->is_string()) {
    list.push_back(claims.aud->get<std::string>());
  } else if (claims.aud && claims.aud->is_array()) {
    for (const auto& a : *claims.aud)
      if (a.is_string()) list.push_back(a.get<std::string>());
  } else {
    return fail(Kind::MissingClaim, "aud");
  }
  for (const auto& want : audiences)
    for (const auto& have : list)
      if (want == have) return want;
  return fail(Kind::AudienceNotAccepted);
}

std::expected<OidcLeg, IdpAuthnError> build_base_leg(const OidcClaims& claims, const std::string& issuer,
                                                     const OrgIdpConfig& config) {
  if (!claims.sub) return fail(Kind::MissingClaim, "sub");
  if (!claims.exp) return fail(Kind::MissingClaim, "exp");
  auto aud = matched_audience(claims, config.audiences);
  if (!aud) return std::unexpected(aud.error());
  // The last two fields stay empty here; build_entra_leg fills them with "entra" and the tenant.
  return OidcLeg{issuer, *claims.sub, std::move(*aud), *claims.exp, std::nullopt, std::nullopt};
}

std::expected<OidcLeg, IdpAuthnError> build_entra_leg(const OidcClaims& claims, const std::string& issuer,
                                                      const OrgIdpConfig& config, std::optional<EntraMode> mode) {
  using vesk_core::idp_binding::normalize_entra_guid;
  // An absent oid is turned into an error of the same expected type, so absent and malformed both
  // end as MissingClaim below.
  auto oid = claims.oid ? normalize_entra_guid(*claims.oid) : std::unexpected(vesk_core::idp_binding::IdpBindingError{});
  if (!claims.oid || !oid) return fail(Kind::MissingClaim, "oid");
  if (!claims.tid) return fail(Kind::EntraTenant, "tid absent");
  auto tid = normalize_entra_guid(*claims.tid);
  if (!tid) return fail(Kind::EntraTenant, "tid malformed");
  // A token from another tenant of the same cloud must not pass for ours.
  if (!config.entra_tenant) return fail(Kind::EntraTenant, "no org tenant pin");
  // Only the token's tid has been normalised, so the configured tenant must already be stored in
  // that normal form to match.
  if (*tid != *config.entra_tenant) return fail(Kind::EntraTenant, "tid != org registered tenant");
  // Rebuilds the whole issuer from the tenant just checked and compares it exactly, which ties iss
  // and tid to the same tenant.
  if (issuer != "https://" + std::string(kEntraLoginHost) + "/" + *tid + "/v2.0")
    return fail(Kind::EntraTenant, "iss not v2.0 form or {tid} != tid");
  // A class without an Entra mode accepts no Entra token, and a token without idtyp is refused
  // rather than assumed to be of either type.
  if (!mode || !claims.idtyp) return fail(Kind::EntraTokenType);
  if (*claims.idtyp != (*mode == EntraMode::User ? "user" : "app")) return fail(Kind::EntraTokenType);
  if (!claims.exp) return fail(Kind::MissingClaim, "exp");
  auto aud = matched_audience(claims, config.audiences);
  if (!aud) return std::unexpected(aud.error());
  return OidcLeg{issuer, std::move(*oid), std::move(*aud), *claims.exp, "entra", std::move(*tid)};
}

// resolver and config are references used after suspensions, so the caller must keep both alive,
// and config unchanged, until the coroutine ends.
boost::asio::awaitable<std::expected<OidcLeg, IdpAuthnError>> validate_oidc(
    std::string token_in, jwks::JwksResolver& resolver, const OrgIdpConfig& config, std::optional<EntraMode> mode,
    std::string expected_subject, std::int64_t now) {
  // The token is a bearer credential: our copy is wiped on every way out.
  const brelk::SecretBytes token_copy = brelk::SecretBytes::from_string(token_in);
  // The parameter lives as long as the coroutine does, so its text is cleared as soon as the copy
  // exists. The view below refers to the copy, not to this string.
  brelk::secure_wipe(token_in.data(), token_in.size());
  const std::string_view token = token_copy.view();

  auto header = vesk_jwt::decode_header(token);
  if (!header) co_return fail(Kind::Malformed);
  // HMAC would verify with a secret the issuer shares, i.e. with nothing we hold.
  if (vesk_jwt::is_hmac(header->alg)) co_return fail(Kind::AlgorithmRejected);
  // Without a key id nothing says which key to use, and the issuer's keys are not tried in turn.
  if (!header->kid) co_return fail(Kind::SigningKeyNotFound);
  auto peek = insecure_peek_claims(token);
  if (!peek) co_return std::unexpected(peek.error());
  if (!peek->iss) co_return fail(Kind::MissingClaim, "iss");
  // The pointer leads into config and is used again after the key lookup has suspended.
  const AcceptedIssuer* issuer = config.issuer_for(*peek->iss);
  if (issuer == nullptr) co_return fail(Kind::IssuerNotAccepted);
  auto key = co_await resolve_key(resolver, *issuer, *header->kid);
  if (!key) co_return std::unexpected(key.error());
  // With no audiences configured no token can match, so this is settled here and does not depend
  // on how the verifier treats an empty list.
  if (config.audiences.empty()) co_return fail(Kind::AudienceNotAccepted);

  // The algorithm is the one the token's own header names, which is why HMAC has to be refused
  // before this point.
  const vesk_jwt::Validation validation{header->alg, {issuer->issuer}, config.audiences, true, {"exp", "iss", "aud"}};
  auto verified = vesk_jwt::decode_and_verify(token, *key, validation);
  if (!verified) co_return std::unexpected(map_jwt_error(verified.error()));
  // Read again from the payload the signature covers; the peeked claims are not used from here on.
  auto claims = read_claims(verified->payload);
  if (!claims) co_return std::unexpected(claims.error());

  constexpr std::int64_t kLeeway = 60;
  if (!claims->exp) co_return fail(Kind::MissingClaim, "exp");
  // Both sides are the token's or the caller's numbers: a sum past the
  // largest value means the bound is never reached, not a wrap.
  std::int64_t bound = 0;
  // An exp of 1000 passes while now is at most 1060 and fails from 1061. An nbf of 1000 passes
  // from 940 on.
  if (!__builtin_add_overflow(*claims->exp, kLeeway, &bound) && now > bound) co_return fail(Kind::OutsideValidity);
  if (claims->nbf && !__builtin_add_overflow(now, kLeeway, &bound) && *claims->nbf > bound)
    co_return fail(Kind::OutsideValidity);

  // The issuer's configuration, not the token, decides which set of rules applies.
  auto leg = issuer->entra ? build_entra_leg(*claims, issuer->issuer, config, mode)
                           : build_base_leg(*claims, issuer->issuer, config);
  if (!leg) co_return std::unexpected(leg.error());
  // Constant time, so the comparison does not reveal how much of a guessed
  // subject was right.
  const auto as_bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // For an Entra issuer sub holds the normalised oid, so expected_subject has to be in that form
  // too.
  if (!brelk::ct_equal(as_bytes(leg->sub), as_bytes(expected_subject))) co_return fail(Kind::SubjectMismatch);
  co_return std::move(*leg);
}

}  // namespace vesk_idp_authn::oidc
