/*
 * Turns JWK material into OpenSSL public keys and checks compact tokens against them.
 * JwkSet::parse keeps each key as JSON, and key_from_jwk later builds the chosen one through a
 * helper for its key type, ending in VerifyingKey::adopt, which owns the OpenSSL handle.
 * decode_and_verify drives the token side: header, algorithm and key fit, signature, and only then
 * the claims. Failures travel as JwtError values in std::expected, and a helper's error is passed
 * up unchanged. There is no shared mutable state; the one table, kAlgs, is constant.
 */
#include "jwt/jwt.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "json/reader.hpp"

namespace vesk_jwt {
namespace {

using Value = vesk_json::Value;

// Returns std::unexpected, which converts to any std::expected with a JwtError, so functions with
// different result types can all return it directly.
std::unexpected<JwtError> fail(JwtErrorKind k, std::string detail = {}) {
  return std::unexpected(JwtError{k, std::move(detail)});
}

struct AlgName {
  Algorithm alg;
  std::string_view name;
};
// Read in both directions: decode_header maps name to value and algorithm_name maps value to name.
// The HS entries must stay, or a token using them would be reported as UnknownAlgorithm instead of
// AlgorithmMismatch.
constexpr AlgName kAlgs[] = {
    {Algorithm::RS256, "RS256"}, {Algorithm::RS384, "RS384"}, {Algorithm::RS512, "RS512"},
    {Algorithm::PS256, "PS256"}, {Algorithm::PS384, "PS384"}, {Algorithm::PS512, "PS512"},
    {Algorithm::ES256, "ES256"}, {Algorithm::ES384, "ES384"}, {Algorithm::EdDSA, "EdDSA"},
    {Algorithm::HS256, "HS256"}, {Algorithm::HS384, "HS384"}, {Algorithm::HS512, "HS512"},
};

// For token segments: a decoding failure is Malformed, with the segment's name in front of the
// message. Key members go through member_bytes instead, which reports InvalidKey.
std::expected<std::vector<std::uint8_t>, JwtError> b64(std::string_view s, std::string_view what) {
  auto d = brelk::codec::base64url_decode(s);
  if (!d) return fail(JwtErrorKind::Malformed, std::string(what) + ": " + d.error().message);
  return std::move(*d);
}

std::expected<Value, JwtError> parse_json(std::string_view text, std::string_view what) {
  auto v = vesk_json::parse_generic(text);
  if (!v) return fail(JwtErrorKind::Malformed, std::string(what) + ": " + v.error().message());
  return std::move(*v);
}

// Null for EdDSA is meaningful: OpenSSL requires a null digest for Ed25519, which hashes
// internally. The HS values also land in default, but verify_signature turns them away before
// asking for a digest.
const EVP_MD* digest_of(Algorithm a) {
  switch (a) {
    case Algorithm::RS256: case Algorithm::PS256: case Algorithm::ES256: return EVP_sha256();
    case Algorithm::RS384: case Algorithm::PS384: case Algorithm::ES384: return EVP_sha384();
    case Algorithm::RS512: case Algorithm::PS512: return EVP_sha512();
    default: return nullptr;
  }
}

// These deleters let unique_ptr release OpenSSL objects on every early return. Each type has its
// own free function, so they are not interchangeable.
struct BnFree { void operator()(BIGNUM* b) const { BN_free(b); } };
struct BldFree { void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); } };
struct ParamFree { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };
struct CtxFree { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
struct SigFree { void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); } };

// An absent member and one of the wrong type give the same InvalidKey error, which names the
// member but not its content.
std::expected<std::string, JwtError> member_text(const Value& jwk, std::string_view name) {
  const auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return fail(JwtErrorKind::InvalidKey, "JWK member " + std::string(name));
  return it->get<std::string>();
}

// Empty material is refused here, so callers can rely on at least one byte and need only check for
// an exact length.
std::expected<std::vector<std::uint8_t>, JwtError> member_bytes(const Value& jwk, std::string_view name) {
  auto t = member_text(jwk, name);
  if (!t) return std::unexpected(t.error());
  auto d = brelk::codec::base64url_decode(*t);
  if (!d || d->empty()) return fail(JwtErrorKind::InvalidKey, "JWK member " + std::string(name));
  return std::move(*d);
}

// Builds a key from OpenSSL parameters and runs OpenSSL's public-key check
// (for EC: the point lies on the curve).
std::expected<EVP_PKEY*, JwtError> from_params(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  // Must start as null: EVP_PKEY_fromdata allocates a key when it finds null here, and the test
  // below also relies on it to detect that none was made.
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || pkey == nullptr)
    return fail(JwtErrorKind::InvalidKey, "key material refused");
  // A second context is needed because the check works on a finished key, while the first context
  // was made from a type name only.
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    // No smart pointer owns pkey yet, so this failure path has to free it by hand.
    EVP_PKEY_free(pkey);
    return fail(JwtErrorKind::InvalidKey, "public key check failed");
  }
  return pkey;
}

// JWK carries n and e as big-endian bytes, the form BN_bin2bn reads. For example, the usual
// exponent "AQAB" decodes to 01 00 01, which is 65537.
std::expected<VerifyingKey, JwtError> rsa_key(const Value& jwk) {
  auto n = member_bytes(jwk, "n");
  if (!n) return std::unexpected(n.error());
  auto e = member_bytes(jwk, "e");
  if (!e) return std::unexpected(e.error());
  // Declared before the builder and kept to the end of the function, because pushing a BIGNUM
  // stores a reference and not a copy.
  std::unique_ptr<BIGNUM, BnFree> bn_n(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> bn_e(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  // A failure here is Crypto, since the members were already decoded; material that OpenSSL
  // rejects comes back from from_params as InvalidKey.
  if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
    return fail(JwtErrorKind::Crypto, "RSA parameters");
  auto pkey = from_params("RSA", bld.get());
  if (!pkey) return std::unexpected(pkey.error());
  return VerifyingKey::adopt(*pkey, KeyType::Rsa);
}

// The curve is settled first because it fixes the OpenSSL group name, the coordinate length and
// the KeyType that algorithm_fits later compares.
std::expected<VerifyingKey, JwtError> ec_key(const Value& jwk) {
  auto crv = member_text(jwk, "crv");
  if (!crv) return std::unexpected(crv.error());
  const char* group = nullptr;
  std::size_t len = 0;
  KeyType type{};
  if (*crv == "P-256") group = "prime256v1", len = 32, type = KeyType::EcP256;
  else if (*crv == "P-384") group = "secp384r1", len = 48, type = KeyType::EcP384;
  else return fail(JwtErrorKind::InvalidKey, "unsupported curve " + *crv);
  auto x = member_bytes(jwk, "x");
  if (!x) return std::unexpected(x.error());
  auto y = member_bytes(jwk, "y");
  if (!y) return std::unexpected(y.error());
  // Coordinates must have the full width of the curve, leading zeros included. A 31-byte x for
  // P-256 is refused rather than padded, since a shorter one would shift y within the joined
  // point.
  if (x->size() != len || y->size() != len) return fail(JwtErrorKind::InvalidKey, "coordinate length");
  // Uncompressed point encoding: the byte 0x04, then x, then y. That makes 1 + 32 + 32 = 65 bytes
  // for P-256 and 1 + 48 + 48 = 97 for P-384.
  std::vector<std::uint8_t> point{0x04};
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps a pointer to the point bytes, so the vector must outlive from_params. A
  // length of 0 for the group name tells OpenSSL to measure the string itself.
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return fail(JwtErrorKind::Crypto, "EC parameters");
  auto pkey = from_params("EC", bld.get());
  if (!pkey) return std::unexpected(pkey.error());
  return VerifyingKey::adopt(*pkey, type);
}

std::expected<VerifyingKey, JwtError> okp_key(const Value& jwk) {
  auto crv = member_text(jwk, "crv");
  if (!crv) return std::unexpected(crv.error());
  if (*crv != "Ed25519") return fail(JwtErrorKind::InvalidKey, "unsupported curve " + *crv);
  auto x = member_bytes(jwk, "x");
  if (!x) return std::unexpected(x.error());
  if (x->size() != 32) return fail(JwtErrorKind::InvalidKey, "Ed25519 key length");
  // Ed25519 has a raw-key constructor, so this path needs neither the parameter builder nor
  // from_params and its check.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x->data(), x->size());
  if (pkey == nullptr) return fail(JwtErrorKind::InvalidKey, "Ed25519 key refused");
  return VerifyingKey::adopt(pkey, KeyType::Ed25519);
}

// Raw r‖s as JWS carries it, turned into the DER form OpenSSL verifies.
std::optional<std::vector<std::uint8_t>> ecdsa_der(std::span<const std::uint8_t> raw) {
  const std::size_t half = raw.size() / 2;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On this path they are still
  // ours to free, and BN_free accepts null for one that was never created. After success they must
  // not be freed here.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  // With a null output this only measures. The DER length varies with the values, because leading
  // zeros are dropped and a zero byte is added when the top bit is set.
  const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return std::nullopt;
  std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
  // i2d_ECDSA_SIG advances the pointer it is given past the bytes written, so it gets a copy and
  // not the vector's own pointer.
  unsigned char* p = der.data();
  i2d_ECDSA_SIG(sig.get(), &p);
  return der;
}

// Exact, case-sensitive comparison with no URL normalisation: an issuer with a trailing slash does
// not match one without. An empty set matches nothing.
bool contains(const std::vector<std::string>& set, std::string_view s) {
  return std::ranges::find(set, s) != set.end();
}

}  // namespace

std::string_view algorithm_name(Algorithm a) {
  for (const auto& e : kAlgs)
    if (e.alg == a) return e.name;
  return "?";
}

bool is_hmac(Algorithm a) { return a == Algorithm::HS256 || a == Algorithm::HS384 || a == Algorithm::HS512; }

// The shared_ptr frees the key with EVP_PKEY_free, so copies of a VerifyingKey share one handle
// and the last one releases it. The caller must not free pkey afterwards.
VerifyingKey VerifyingKey::adopt(EVP_PKEY* pkey, KeyType type) {
  return VerifyingKey(std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free), type);
}

// Searches from the end: in "h.p.s" the last dot is at 3 and the one before at 1, so the header is
// "h". The count of segments is not checked here; decode_payload_unverified does that.
std::expected<Header, JwtError> decode_header(std::string_view token) {
  const auto last = token.rfind('.');
  if (last == std::string_view::npos) return fail(JwtErrorKind::Malformed, "token has no \".\"");
  const auto second = token.substr(0, last).rfind('.');
  if (second == std::string_view::npos) return fail(JwtErrorKind::Malformed, "token has fewer than two \".\"");
  auto bytes = b64(token.substr(0, second), "header");
  if (!bytes) return std::unexpected(bytes.error());
  auto json = parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), "header");
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return fail(JwtErrorKind::Malformed, "header is not an object");
  const auto alg = json->find("alg");
  if (alg == json->end() || !alg->is_string()) return fail(JwtErrorKind::Malformed, "header has no string alg");
  // Value-initialised, so alg reads as RS256 until a name matches. The known flag is what keeps
  // that default from being returned for an unlisted name.
  Header h{};
  bool known = false;
  for (const auto& e : kAlgs)
    if (e.name == alg->get_ref<const std::string&>()) h.alg = e.alg, known = true;
  // Reached by "none" as well as by other unlisted names, matched case-sensitively. The detail
  // carries the name as the token gave it.
  if (!known) return fail(JwtErrorKind::UnknownAlgorithm, alg->get<std::string>());
  // An absent kid and a null one both leave h.kid empty; any other type that is not a string makes
  // the header Malformed.
  if (const auto kid = json->find("kid"); kid != json->end() && !kid->is_null()) {
    if (!kid->is_string()) return fail(JwtErrorKind::Malformed, "kid is not a string");
    h.kid = kid->get<std::string>();
  }
  return h;
}

std::expected<std::string, JwtError> decode_payload_unverified(std::string_view token) {
  const auto a = token.find('.');
  const auto b = a == std::string_view::npos ? a : token.find('.', a + 1);
  // Requires exactly two dots: b is npos when there are fewer, and the second search finds a
  // third. For "h.p.s", a is 1 and b is 3, so the payload is one character from position 2.
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos)
    return fail(JwtErrorKind::Malformed, "token is not three segments");
  auto bytes = b64(token.substr(a + 1, b - a - 1), "payload");
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

// One entry without a string kty fails the whole set, but an unfamiliar kty is kept as read. It
// matters only if key_from_jwk is later called for that entry.
std::expected<JwkSet, JwtError> JwkSet::parse(std::string_view text) {
  auto json = parse_json(text, "JWK set");
  if (!json) return std::unexpected(json.error());
  // find is used only on an object; otherwise the end iterator stands in, and the next test
  // refuses before it is dereferenced.
  const auto keys = json->is_object() ? json->find("keys") : json->end();
  if (!json->is_object() || keys == json->end() || !keys->is_array())
    return fail(JwtErrorKind::Malformed, "JWK set must be an object with a keys array");
  JwkSet set;
  for (const auto& k : *keys) {
    const auto kty = k.is_object() ? k.find("kty") : k.end();
    if (!k.is_object() || kty == k.end() || !kty->is_string())
      return fail(JwtErrorKind::Malformed, "every JWK must be an object with a string kty");
    Jwk jwk{kty->get<std::string>(), std::nullopt, k};
    // A kid that is not a string counts as absent, so the key stays in the set but find cannot
    // return it.
    if (const auto kid = k.find("kid"); kid != k.end() && kid->is_string()) jwk.kid = kid->get<std::string>();
    set.keys.push_back(std::move(jwk));
  }
  return set;
}

// The pointer refers into keys, so it is valid only while the set lives and the vector is
// unchanged. Keys without an id are skipped, and with duplicate ids the earlier one wins.
const Jwk* JwkSet::find(std::string_view kid) const {
  for (const auto& k : keys)
    if (k.kid && *k.kid == kid) return &k;
  return nullptr;
}

// Dispatches on the exact kty. The oct case comes first so that a symmetric key gets its own error
// kind and not the general InvalidKey.
std::expected<VerifyingKey, JwtError> key_from_jwk(const Jwk& jwk) {
  if (jwk.kty == "oct") return fail(JwtErrorKind::SymmetricKey, "symmetric JWK");
  if (jwk.kty == "RSA") return rsa_key(jwk.json);
  if (jwk.kty == "EC") return ec_key(jwk.json);
  if (jwk.kty == "OKP") return okp_key(jwk.json);
  return fail(JwtErrorKind::InvalidKey, "unsupported key type " + jwk.kty);
}

// Each ES algorithm is tied to one curve, so ES256 with a P-384 key is refused. The HS values
// reach default and fit no key, even if a Validation names one as its allowed algorithm.
bool algorithm_fits(Algorithm alg, KeyType key) {
  switch (alg) {
    case Algorithm::RS256: case Algorithm::RS384: case Algorithm::RS512:
    case Algorithm::PS256: case Algorithm::PS384: case Algorithm::PS512: return key == KeyType::Rsa;
    case Algorithm::ES256: return key == KeyType::EcP256;
    case Algorithm::ES384: return key == KeyType::EcP384;
    case Algorithm::EdDSA: return key == KeyType::Ed25519;
    default: return false;
  }
}

std::expected<void, JwtError> verify_signature(Algorithm alg, const VerifyingKey& key, std::string_view signing_input,
                                               std::span<const std::uint8_t> signature) {
  // Repeated here although decode_and_verify tests it too, because this function can be called on
  // its own.
  if (!algorithm_fits(alg, key.type()))
    return fail(JwtErrorKind::AlgorithmMismatch, std::string(algorithm_name(alg)) + " does not fit the key");
  // Declared outside the branch because signature is made to point into it and is read again by
  // the final verify call.
  std::vector<std::uint8_t> der;
  if (alg == Algorithm::ES256 || alg == Algorithm::ES384) {
    // The exact length is what ecdsa_der relies on for its split: two halves of 32 bytes for
    // ES256, of 48 for ES384.
    if (signature.size() != (alg == Algorithm::ES256 ? 64u : 96u)) return fail(JwtErrorKind::BadSignature);
    auto d = ecdsa_der(signature);
    if (!d) return fail(JwtErrorKind::Crypto, "ECDSA signature");
    der = std::move(*d);
    signature = der;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Filled in by EVP_DigestVerifyInit and owned by ctx, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, digest_of(alg), nullptr, key.pkey()) != 1)
    return fail(JwtErrorKind::Crypto, "verify init");
  if (alg == Algorithm::PS256 || alg == Algorithm::PS384 || alg == Algorithm::PS512) {
    // The padding mode has to be set first, since OpenSSL accepts the MGF1 digest and salt length
    // only for a padding that uses them. RS algorithms skip this block and keep the RSA default,
    // PKCS#1 v1.5.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digest_of(alg)) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)
      return fail(JwtErrorKind::Crypto, "PSS parameters");
  }
  // The one-shot call is required for Ed25519, which does not support feeding the message in
  // pieces. It returns 1 for a match, 0 for a mismatch and possibly a negative value for other
  // errors, so only 1 is accepted.
  const int ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                  reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size());
  if (ok != 1) return fail(JwtErrorKind::BadSignature);
  return {};
}

std::expected<Verified, JwtError> decode_and_verify(std::string_view token, const VerifyingKey& key,
                                                    const Validation& validation) {
  auto header = decode_header(token);
  if (!header) return std::unexpected(header.error());
  // The algorithm is decided by the caller's Validation; the token's header can only agree with it
  // or be refused.
  if (header->alg != validation.algorithm)
    return fail(JwtErrorKind::AlgorithmMismatch, std::string(algorithm_name(header->alg)) + " is not allowed");
  if (!algorithm_fits(header->alg, key.type()))
    return fail(JwtErrorKind::AlgorithmMismatch, std::string(algorithm_name(header->alg)) + " does not fit the key");
  // Splits off the signature: for "h.p.s" this is 3, the signature text is "s", and the signed
  // input is "h.p", the encoded text with its dot and not the decoded bytes. decode_header has
  // already shown that a dot exists.
  const auto last = token.rfind('.');
  auto payload = decode_payload_unverified(token);
  if (!payload) return std::unexpected(payload.error());
  auto sig = b64(token.substr(last + 1), "signature");
  if (!sig) return std::unexpected(sig.error());
  if (auto ok = verify_signature(header->alg, key, token.substr(0, last), *sig); !ok)
    return std::unexpected(ok.error());

  // Claims are parsed only after the signature holds, so a bad signature is reported before any
  // problem with the payload's JSON or claims.
  auto claims = parse_json(*payload, "payload");
  if (!claims) return std::unexpected(claims.error());
  if (!claims->is_object()) return fail(JwtErrorKind::Malformed, "payload is not an object");
  for (const auto& name : validation.required_claims) {
    const auto it = claims->find(name);
    // A claim set to null counts as missing. Other values, such as an empty string or 0, satisfy
    // the requirement.
    if (it == claims->end() || it->is_null()) return fail(JwtErrorKind::MissingClaim, name);
  }
  if (!validation.issuers.empty()) {
    const auto iss = claims->find("iss");
    // With issuers configured, iss becomes mandatory even if it is not in required_claims: a
    // missing one gives InvalidIssuer here.
    if (iss == claims->end() || !iss->is_string() || !contains(validation.issuers, iss->get_ref<const std::string&>()))
      return fail(JwtErrorKind::InvalidIssuer);
  }
  if (validation.validate_audience) {
    const auto aud = claims->find("aud");
    // Stays false for an absent aud or one that is neither string nor array. With
    // validate_audience on and no audiences configured, nothing can match, so the token is
    // refused.
    bool match = false;
    if (aud != claims->end() && aud->is_string()) {
      match = contains(validation.audiences, aud->get_ref<const std::string&>());
    } else if (aud != claims->end() && aud->is_array()) {
      // One matching entry is enough: ["a","b"] passes when only "b" is configured. Entries that
      // are not strings are passed over without an error.
      for (const auto& a : *aud) match = match || (a.is_string() && contains(validation.audiences, a.get_ref<const std::string&>()));
    }
    if (!match) return fail(JwtErrorKind::InvalidAudience);
  }
  return Verified{std::move(*payload), std::move(*claims)};
}

}  // namespace vesk_jwt
