/*
 * Makes a Schnorr signature in two steps. The first derives a nonce k and its point R = k·B; the
 * second hashes R, both public points and the remaining inputs into c and returns k + c·x. The
 * caller carries k between them by move.
 */
#include "crypto/token_schnorr.hpp"

#include "common/endian.hpp"
#include "common/secret.hpp"

namespace vesk_crypto::token_schnorr {
namespace {

Bytes text(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

TokenNonce generate_token_nonce(const Keypair& signing, std::span<const std::uint8_t, 32> session_secret,
                                std::uint64_t session_id, RandomSource& rng) noexcept {
  brelk::Secret<32> z;
  rng.fill(z.span());
  auto n = brelk::endian::be_bytes(session_id);
  // The signing secret and session inputs are hashed with the random bytes, so even repeated
  // random bytes give another k for another session_id.
  Scalar k = qk_crypto_signcrypt::scalar::scalar_reduce_h(
      {text(kTokenNonceLabel), signing.secret().bytes(), session_secret, n, z.span()});
  Point r = Point::mul_base(k);
  return TokenNonce{TokenNonceScalar(std::move(k)), r};
}

Scalar finalize_token_signature(TokenNonceScalar k, const Point& r_tok, const Keypair& signing,
                                const Point& second_point, std::span<const std::uint8_t, 32> session_secret,
                                std::span<const std::uint8_t, 16> value16, Bytes first_bytes, std::uint64_t u64,
                                Bytes second_bytes) noexcept {
  // k lives in this frame only; its destructor wipes it whichever way the
  // function is left.
  auto u = brelk::endian::be_bytes(u64);
  // A verifier must hash the same inputs in this order, with u64 as eight big-endian bytes, or its
  // c will differ.
  Scalar c = qk_crypto_signcrypt::scalar::scalar_reduce_h({r_tok.compress(), signing.public_point().compress(),
                                                           second_point.compress(), session_secret, value16,
                                                           first_bytes, u, second_bytes});
  return k.scalar() + c * signing.secret();
}

}  // namespace vesk_crypto::token_schnorr
