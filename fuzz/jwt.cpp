// JWT and JWK: the input is a JWK set, a line break, then a compact token.
// Every key of the set that becomes a verification key is tried against the
// token with the algorithm its header names, as a validator would; the
// header and payload readers see the token on their own too.
#include "fuzz.hpp"
#include "jwt/jwt.hpp"

BRELK_FUZZ_ENTRY(jwt)(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = brelk_fuzz::text({data, size});
  const auto cut = in.find('\n');
  const std::string_view jwks = in.substr(0, cut);
  const std::string_view token = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);
  auto header = vesk_jwt::decode_header(token);
  (void)vesk_jwt::decode_payload_unverified(token);
  auto set = vesk_jwt::JwkSet::parse(jwks);
  if (!set) return 0;
  for (const auto& jwk : set->keys) {
    auto key = vesk_jwt::key_from_jwk(jwk);
    if (!key || !header) continue;
    if (!vesk_jwt::algorithm_fits(header->alg, key->type())) continue;
    vesk_jwt::Validation v{header->alg, {}, {}, false, {}};
    if (auto ok = vesk_jwt::decode_and_verify(token, *key, v)) {
      // What verifies also reads as an unverified payload, the same text.
      auto payload = vesk_jwt::decode_payload_unverified(token);
      BRELK_FUZZ_CHECK(payload.has_value() && *payload == ok->payload);
    }
  }
  return 0;
}
