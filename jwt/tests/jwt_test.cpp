/*
 * Checks token decoding, signature verification, claim rules and JWK conversion against three
 * sources of input. Published tokens go through key_of and signature_kind, which reach the
 * signature check alone, without any claim rules. Minted tokens take the whole path: the JWK set
 * is parsed, a key is converted, and decode_and_verify applies a Validation. Hand-written headers
 * and key sets cover the refusals. The minted tokens are shared by two tests that pick them by
 * index, so the order of requests in minted() must stay in step with them.
 */
#include "jwt/jwt.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "jwt/minted.hpp"

namespace {

using namespace vesk_jwt;

// Takes the text of a single JWK object, not a set. Splicing it into a one-key set sends it
// through the same parser that real sets use.
VerifyingKey key_of(const std::string& jwk_json) {
  auto set = JwkSet::parse(R"({"keys":[)" + jwk_json + "]}");
  EXPECT_TRUE(set.has_value());
  auto key = key_from_jwk(set->keys.at(0));
  EXPECT_TRUE(key.has_value()) << key.error().detail;
  return *key;
}

// Splits at the last dot: the text before it, still encoded, is what was signed, and the part
// after it decodes to the signature. The algorithm comes from the caller and not from the token's
// header, which lets a test pair a token with an algorithm it does not name.
JwtErrorKind signature_kind(Algorithm alg, const VerifyingKey& key, std::string_view token) {
  const auto last = token.rfind('.');
  auto sig = brelk::codec::base64url_decode(token.substr(last + 1));
  if (!sig) return JwtErrorKind::Malformed;
  auto r = verify_signature(alg, key, token.substr(0, last), *sig);
  return r ? JwtErrorKind::Crypto /* stands for "verified" */ : r.error().kind;
}
constexpr JwtErrorKind kVerified = JwtErrorKind::Crypto;

// The tokens of the tests below, from one run of the minter: every algorithm
// with valid claims, then one ES256 token with an unaccepted issuer.
const std::vector<vesk_jwt::testing::Minted>& minted() {
  // Built on the first call, so running only tests that need no minted token never starts Python.
  // Index 0 holds the tokens with the accepted issuer, index 1 the ES256 token with the other one.
  static const auto m = vesk_jwt::testing::mint_all(
      {{{{"iss", "https://idp"}, {"aud", "app"}, {"exp", 2000000000}}, ""},
       {{{"iss", "https://other"}, {"aud", nlohmann::json::array({1, "b"})}}, "ES256"}});
  return m;
}

constexpr const char* kRfcPayload =
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";

TEST(JwtRfcVectors, PublishedSignaturesVerify) {
  const auto rsa = key_of(
      R"({"kty":"RSA","e":"AQAB","n":"ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ"})");
  const auto ec = key_of(
      R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})");
  const auto ed = key_of(R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})");
  const std::string rs256 =
      std::string("eyJhbGciOiJSUzI1NiJ9.") + kRfcPayload +
      ".cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUA"
      "r7t1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO-"
      "-xi12jzDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_"
      "IoypGlUPQGe77Rw";
  const std::string es256 = std::string("eyJhbGciOiJFUzI1NiJ9.") + kRfcPayload +
                            ".DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
  const std::string ed25519 =
      "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc.hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4"
      "iylGjg5BhVsPt9g7sVvpAr_MuM0KAg";
  EXPECT_EQ(signature_kind(Algorithm::RS256, rsa, rs256), kVerified);
  EXPECT_EQ(signature_kind(Algorithm::ES256, ec, es256), kVerified);
  EXPECT_EQ(signature_kind(Algorithm::EdDSA, ed, ed25519), kVerified);
  // The change hits the second character of the signature, here 'C' to 'A'. The text remains valid
  // base64url of the same length, so the failure has to come from the signature check and not from
  // decoding.
  EXPECT_EQ(signature_kind(Algorithm::RS256, rsa, vesk_jwt::testing::tamper_signature(rs256)), JwtErrorKind::BadSignature);
  // The algorithm must fit the key before any signature work.
  EXPECT_EQ(signature_kind(Algorithm::PS256, ec, es256), JwtErrorKind::AlgorithmMismatch);
  // Both sides are elliptic-curve here, but the key is P-256 and ES384 needs P-384: the curve has
  // to match, not just the key type.
  EXPECT_EQ(signature_kind(Algorithm::ES384, ec, es256), JwtErrorKind::AlgorithmMismatch);
  EXPECT_EQ(signature_kind(Algorithm::EdDSA, rsa, ed25519), JwtErrorKind::AlgorithmMismatch);
  // A wrong-length ECDSA signature is a bad signature, not an error of its own.
  auto sig = brelk::codec::base64url_decode(es256.substr(es256.rfind('.') + 1)).value();
  // An ES256 signature is two 32-byte numbers joined, 64 bytes in all; this leaves 63.
  sig.pop_back();
  EXPECT_EQ(verify_signature(Algorithm::ES256, ec, es256.substr(0, es256.rfind('.')), sig).error().kind,
            JwtErrorKind::BadSignature);
}

TEST(JwtMinted, EveryAlgorithmVerifiesAndOneChangedByteFails) {
  const auto& m = minted()[0];
  auto set = JwkSet::parse(m.jwks).value();
  ASSERT_EQ(m.tokens.size(), 9u);
  for (const auto& [name, token] : m.tokens) {
    // The minter uses the algorithm name as kid, so the name that indexes the token also finds its
    // key.
    const auto key = key_from_jwk(*set.find(name)).value();
    // The algorithm is read from the token itself and then handed to Validation, so the comparison
    // with the map's name below is what catches a header decoded to the wrong algorithm.
    const auto alg = decode_header(token).value().alg;
    EXPECT_EQ(algorithm_name(alg), name);
    const Validation v{alg, {"https://idp"}, {"app"}, true, {"exp", "iss", "aud"}};
    auto ok = decode_and_verify(token, key, v);
    ASSERT_TRUE(ok.has_value()) << name << ": " << ok.error().detail;
    EXPECT_EQ(ok->claims["iss"], "https://idp");
    // Key and validation are those that just accepted the untouched token, so only the altered
    // signature can cause this refusal.
    auto bad = decode_and_verify(vesk_jwt::testing::tamper_signature(token), key, v);
    ASSERT_FALSE(bad.has_value()) << name;
    EXPECT_EQ(bad.error().kind, JwtErrorKind::BadSignature) << name;
  }
}

TEST(JwtClaims, CheckOrderRequiredThenIssuerThenAudience) {
  const auto& m = minted()[1];
  const auto key = key_from_jwk(JwkSet::parse(m.jwks).value().keys[0]).value();
  const auto& token = m.tokens.at("ES256");
  const struct {
    Validation v;
    // Empty means the token must be accepted.
    std::optional<JwtErrorKind> kind;
  } cases[] = {
      {{Algorithm::ES256, {"https://idp"}, {"a"}, true, {"exp"}}, JwtErrorKind::MissingClaim},
      {{Algorithm::ES256, {"https://idp"}, {"a"}, true, {"iss"}}, JwtErrorKind::InvalidIssuer},
      {{Algorithm::ES256, {"https://other"}, {"a"}, true, {"iss"}}, JwtErrorKind::InvalidAudience},
      {{Algorithm::ES256, {"https://other"}, {"a", "b"}, true, {"iss", "aud"}}, std::nullopt},
      {{Algorithm::ES256, {}, {}, false, {}}, std::nullopt},
      {{Algorithm::ES384, {}, {}, false, {}}, JwtErrorKind::AlgorithmMismatch},
  };
  for (const auto& c : cases) {
    auto r = decode_and_verify(token, key, c.v);
    if (c.kind) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.kind);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().detail;
    }
  }
}

TEST(JwtHeader, AlgorithmsAndShapes) {
  auto seg = [](std::string_view json) {
    return brelk::codec::base64url_encode({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
  };
  // HS256 is a known name at this stage; symmetric keys are turned away later, in key_from_jwk.
  EXPECT_EQ(decode_header(seg(R"({"alg":"HS256","kid":"k"})") + ".e30.x").value().alg, Algorithm::HS256);
  EXPECT_EQ(decode_header(seg(R"({"alg":"RS256","kid":"k"})") + ".e30.x").value().kid, "k");
  // An unsupported "alg" value is told apart from a missing one: the first is UnknownAlgorithm,
  // the second Malformed. Base64 padding, a kid that is not a string and a token of two segments
  // are Malformed too.
  const std::pair<std::string, JwtErrorKind> bad[] = {
      {seg(R"({"alg":"none"})") + ".e30.", JwtErrorKind::UnknownAlgorithm},
      {seg(R"({"alg":"ES512"})") + ".e30.x", JwtErrorKind::UnknownAlgorithm},
      {seg(R"({"typ":"JWT"})") + ".e30.x", JwtErrorKind::Malformed},
      {seg(R"({"alg":"RS256","kid":1})") + ".e30.x", JwtErrorKind::Malformed},
      {seg(R"({"alg":"RS256"})") + "=.e30.x", JwtErrorKind::Malformed},
      {"e30.x", JwtErrorKind::Malformed},
  };
  for (const auto& [token, kind] : bad) EXPECT_EQ(decode_header(token).error().kind, kind) << token;
  EXPECT_EQ(decode_payload_unverified("a.e30=.c").error().kind, JwtErrorKind::Malformed);
  EXPECT_EQ(decode_payload_unverified("a.e30.c.d").error().kind, JwtErrorKind::Malformed);
  // Only the payload segment has to decode: "a" and "c" are no real header or signature, yet the
  // text "{}" comes back.
  EXPECT_EQ(decode_payload_unverified("a.e30.c").value(), "{}");
}

TEST(JwkConversion, KeyTypesAndRefusals) {
  // The X25519 entry reuses the x value that loads as an Ed25519 key in the published-vector test,
  // so its curve name alone gets it refused.
  auto set = JwkSet::parse(R"({"keys":[
    {"kty":"oct","k":"AAAA","kid":"sym"},
    {"kty":"EC","crv":"P-521","x":"AA","y":"AA","kid":"p521"},
    {"kty":"EC","crv":"P-256","kid":"off","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a1"},
    {"kty":"OKP","crv":"X25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo","kid":"x"},
    {"kty":"weird","kid":"w"}]})");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->keys.size(), 5u);  // unknown types stay in the set
  EXPECT_EQ(key_from_jwk(*set->find("sym")).error().kind, JwtErrorKind::SymmetricKey);
  for (const char* kid : {"p521", "off", "x", "w"}) EXPECT_EQ(key_from_jwk(*set->find(kid)).error().kind, JwtErrorKind::InvalidKey) << kid;
  EXPECT_EQ(set->find("nope"), nullptr);
  // A kty that is absent or not a string fails the whole set, unlike the unknown but well-formed
  // "weird" above, which is refused only on conversion.
  for (const char* bad : {R"([])", R"({"keys":{}})", R"({"keys":[{"kid":"a"}]})", R"({"keys":[{"kty":1}]})", "{"})
    EXPECT_FALSE(JwkSet::parse(bad).has_value()) << bad;
}

}  // namespace
