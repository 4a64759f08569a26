// Our own small JWS/JWT layer on OpenSSL EVP: compact tokens, JWK sets, the
// asymmetric algorithms an identity provider signs with, and the issuer,
// audience and required-claim checks. HMAC algorithms are known only so that
// they can be refused; "none" and anything else is not a header we read.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // records below hold values

#include "json/value.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace vesk_jwt {

enum class Algorithm { RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, EdDSA, HS256, HS384, HS512 };

std::string_view algorithm_name(Algorithm a);
bool is_hmac(Algorithm a);

enum class JwtErrorKind {
  Malformed,          // not three segments, bad base64url or JSON, wrong shapes
  UnknownAlgorithm,   // a header algorithm we do not read (also "none")
  AlgorithmMismatch,  // the algorithm does not fit the key, or is not allowed
  SymmetricKey,       // an "oct" JWK
  InvalidKey,         // a JWK that cannot become a verification key
  BadSignature,
  MissingClaim,       // a required claim is absent
  InvalidIssuer,
  InvalidAudience,
  Crypto,             // OpenSSL failed for another reason
};

struct JwtError {
  JwtErrorKind kind;
  std::string detail;
};

struct Header {
  Algorithm alg;
  std::optional<std::string> kid;
};

// The header of a compact token: the segment before the second-to-last ".",
// base64url without padding, a JSON object with a string "alg".
std::expected<Header, JwtError> decode_header(std::string_view token);

// The payload segment of a three-segment token, decoded (no verification).
std::expected<std::string, JwtError> decode_payload_unverified(std::string_view token);

enum class KeyType { Rsa, EcP256, EcP384, Ed25519 };

// A public verification key.
class VerifyingKey {
 public:
  KeyType type() const { return type_; }
  EVP_PKEY* pkey() const { return pkey_.get(); }
  static VerifyingKey adopt(EVP_PKEY* pkey, KeyType type);  // takes ownership

 private:
  VerifyingKey(std::shared_ptr<EVP_PKEY> p, KeyType t) : pkey_(std::move(p)), type_(t) {}
  std::shared_ptr<EVP_PKEY> pkey_;
  KeyType type_;
};

// One JWK of a set, kept as read; converted to a key only when chosen.
struct Jwk {
  std::string kty;
  std::optional<std::string> kid;
  vesk_json::Value json;
};

struct JwkSet {
  std::vector<Jwk> keys;
  // A JSON object whose "keys" is an array of objects with a string "kty".
  static std::expected<JwkSet, JwtError> parse(std::string_view text);
  // The first key with that id.
  const Jwk* find(std::string_view kid) const;
};

// RSA (n, e), EC P-256/P-384 (x, y on the curve), OKP Ed25519 (x).
// SymmetricKey for "oct"; InvalidKey for anything else or bad material.
std::expected<VerifyingKey, JwtError> key_from_jwk(const Jwk& jwk);

// Whether the algorithm can be used with this key at all.
bool algorithm_fits(Algorithm alg, KeyType key);

// Verifies a signature over signing_input. RS*: PKCS#1 v1.5; PS*: PSS with
// MGF1 of the same hash and a salt as long as the hash; ES*: raw r‖s of 64 or
// 96 bytes; EdDSA: Ed25519. AlgorithmMismatch when alg does not fit the key,
// BadSignature when it does not verify (a wrong length included).
std::expected<void, JwtError> verify_signature(Algorithm alg, const VerifyingKey& key, std::string_view signing_input,
                                               std::span<const std::uint8_t> signature);

struct Validation {
  Algorithm algorithm;                 // the only algorithm allowed
  std::vector<std::string> issuers;    // empty: issuer not checked
  std::vector<std::string> audiences;  // checked when validate_audience
  bool validate_audience = true;
  std::vector<std::string> required_claims;
};

struct Verified {
  std::string payload;     // the decoded payload text (JSON)
  vesk_json::Value claims;  // the same, parsed
};

// Checks, in this order: the header decodes and names the allowed algorithm,
// the algorithm fits the key, the signature, the required claims, the issuer
// set, the audience set. Expiry and not-before are the caller's.
std::expected<Verified, JwtError> decode_and_verify(std::string_view token, const VerifyingKey& key,
                                                    const Validation& validation);

}  // namespace vesk_jwt
