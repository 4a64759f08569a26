/*
 * Checks a SPIFFE JWT-SVID and reduces it to the ID text and expiry. The payload is first read
 * unverified, only to learn which trust domain's key set to look in; the signature is then checked
 * with a key from that set and the claims are read again from the verified payload. Time window,
 * ID and selector list are judged on this second reading. Each failed step returns at once, so the
 * order of steps decides which error a token with several faults gets.
 */
#include "idp_authn/spiffe.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/secret.hpp"
#include "json/reader.hpp"

namespace vesk_idp_authn::spiffe {
namespace {

using Kind = IdpAuthnError::Kind;
using vesk_json::Presence;

std::unexpected<IdpAuthnError> fail(Kind k, std::string detail = {}) {
  return std::unexpected(IdpAuthnError::of(k, std::move(detail)));
}

// All fields are optional so that an absent claim can be reported by name rather than as a
// malformed token. aud stays a raw JSON value because a JWT may carry one string or an array.
struct SvidClaims {
  std::optional<std::string> sub;
  std::optional<vesk_json::Value> aud;
  std::optional<std::int64_t> exp;
  std::optional<std::int64_t> nbf;
};

const vesk_json::Field kSvidFields[] = {
    {"sub", {}, Presence::Default, vesk_json::member<&SvidClaims::sub>},
    {"aud", {}, Presence::Default, vesk_json::member<&SvidClaims::aud>},
    {"exp", {}, Presence::Default, vesk_json::member<&SvidClaims::exp>},
    {"nbf", {}, Presence::Default, vesk_json::member<&SvidClaims::nbf>},
};
constexpr vesk_json::RecordSpec kSvid{"struct SvidClaims", kSvidFields, false, false, true};

bool json_read(vesk_json::Reader& r, SvidClaims& out) { return vesk_json::read_record(r, out, kSvid); }

std::expected<SvidClaims, IdpAuthnError> read_svid(std::string_view payload) {
  auto c = vesk_json::read_text<SvidClaims>(payload);
  if (!c) return fail(Kind::Malformed);
  return std::move(*c);
}

bool td_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'; }
bool path_char(char c) { return td_char(c) || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::expected<SpiffeId, IdpAuthnError> SpiffeId::parse(std::string_view text) {
  constexpr std::string_view kScheme = "spiffe://";
  if (!text.starts_with(kScheme) || text.size() <= kScheme.size()) return fail(Kind::MissingClaim, "sub");
  const std::string_view rest = text.substr(kScheme.size());
  const auto slash = rest.find('/');
  // With no slash found, slash is npos and substr takes the whole rest, so an ID without a path is
  // accepted.
  const std::string_view td = rest.substr(0, slash);
  if (td.empty() || td == "." || td == ".." || !std::ranges::all_of(td, td_char)) return fail(Kind::MissingClaim, "sub");
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash + 1);
    // Segments are checked one at a time, and the loop ends only after the one with no slash
    // behind it. A trailing or doubled slash therefore yields an empty segment and fails.
    for (;;) {
      const auto next = path.find('/');
      const std::string_view seg = path.substr(0, next);
      if (seg.empty() || seg == "." || seg == ".." || !std::ranges::all_of(seg, path_char))
        return fail(Kind::MissingClaim, "sub");
      if (next == std::string_view::npos) break;
      path.remove_prefix(next + 1);
    }
  }
  return SpiffeId(std::string(text), td.size());
}

IdpAuthnError map_jwt_error(const vesk_jwt::JwtError& e) {
  using J = vesk_jwt::JwtErrorKind;
  switch (e.kind) {
    case J::BadSignature: return IdpAuthnError::of(Kind::BadSignature);
    case J::UnknownAlgorithm:
    case J::AlgorithmMismatch: return IdpAuthnError::of(Kind::AlgorithmRejected);
    case J::MissingClaim: return IdpAuthnError::of(Kind::MissingClaim, "required");
    case J::InvalidAudience: return IdpAuthnError::of(Kind::AudienceNotAccepted);
    default: return IdpAuthnError::of(Kind::Malformed);
  }
}

std::expected<SpiffeLeg, IdpAuthnError> validate_spiffe_jwt_svid(std::string_view token_in,
                                                                const TrustBundleConfig& bundles,
                                                                std::span<const std::string> selectors,
                                                                std::int64_t now) {
  // token is a view into this copy, so token_copy must stay alive for the whole function.
  const brelk::SecretBytes token_copy = brelk::SecretBytes::from_string(token_in);
  const std::string_view token = token_copy.view();

  auto header = vesk_jwt::decode_header(token);
  if (!header) return fail(Kind::Malformed);
  if (vesk_jwt::is_hmac(header->alg)) return fail(Kind::AlgorithmRejected);
  auto payload = vesk_jwt::decode_payload_unverified(token);
  if (!payload) return fail(Kind::Malformed);
  auto unverified = read_svid(*payload);
  if (!unverified) return std::unexpected(unverified.error());
  if (!unverified->sub) return fail(Kind::MissingClaim, "sub");
  auto claimed = SpiffeId::parse(*unverified->sub);
  if (!claimed) return std::unexpected(claimed.error());

  const vesk_jwt::JwkSet* set = bundles.bundle_for(claimed->trust_domain());
  if (set == nullptr) return fail(Kind::KeysUnavailable);
  const vesk_jwt::Jwk* jwk = nullptr;
  // Without a kid the key is taken only when the set holds exactly one, since choosing among
  // several would be a guess.
  if (header->kid) jwk = set->find(*header->kid);
  else if (set->keys.size() == 1) jwk = &set->keys.front();
  if (jwk == nullptr) return fail(Kind::SigningKeyNotFound);
  auto key = vesk_jwt::key_from_jwk(*jwk);
  if (!key) {
    if (key.error().kind == vesk_jwt::JwtErrorKind::SymmetricKey) return fail(Kind::AlgorithmRejected);
    return fail(Kind::SigningKeyNotFound);
  }
  if (bundles.audiences.empty()) return fail(Kind::AudienceNotAccepted);

  const vesk_jwt::Validation validation{header->alg, {}, bundles.audiences, true, {"exp", "aud", "sub"}};
  auto verified = vesk_jwt::decode_and_verify(token, *key, validation);
  if (!verified) return std::unexpected(map_jwt_error(verified.error()));
  auto claims = read_svid(verified->payload);
  if (!claims) return std::unexpected(claims.error());

  constexpr std::int64_t kLeeway = 60;
  if (!claims->exp) return fail(Kind::MissingClaim, "exp");
  // A sum past the largest value means the bound is never reached, not a
  // wrap.
  std::int64_t bound = 0;
  // With exp 1000 the token holds up to now 1060 and fails at 1061.
  if (!__builtin_add_overflow(*claims->exp, kLeeway, &bound) && bound < now) return fail(Kind::OutsideValidity);
  // The leeway is added to now instead of taken from nbf, so nbf 1060 passes at now 1000 and 1061
  // does not.
  if (claims->nbf && !__builtin_add_overflow(now, kLeeway, &bound) && bound < *claims->nbf)
    return fail(Kind::OutsideValidity);
  if (!claims->aud) return fail(Kind::MissingClaim, "aud");
  if (!claims->sub) return fail(Kind::MissingClaim, "sub");
  auto id = SpiffeId::parse(*claims->sub);
  if (!id) return std::unexpected(id.error());
  // The bundle that verified the signature must be the ID's own trust domain.
  if (id->trust_domain() != claimed->trust_domain()) return fail(Kind::Malformed);
  // Selectors match the whole ID text exactly; a prefix or a bare trust domain does not match a
  // longer ID, and an empty list selects nothing.
  if (std::ranges::find(selectors, id->text()) == selectors.end()) return fail(Kind::SpiffeIdNotSelected);
  return SpiffeLeg{id->text(), *claims->exp};
}

}  // namespace vesk_idp_authn::spiffe
