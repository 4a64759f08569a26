// The token signature of the finalize step: a Schnorr signature whose
// challenge binds the token's nonce point, signing key, session key, session
// secret, body tag, ciphertext, issue time and associated data.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto_signcrypt/random.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "crypto_signcrypt/scalar.hpp"

namespace vesk_crypto::token_schnorr {

using qk_crypto_signcrypt::random::RandomSource;
using qk_crypto_signcrypt::ristretto::Keypair;
using qk_crypto_signcrypt::ristretto::Point;
using qk_crypto_signcrypt::scalar::Scalar;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::string_view kTokenNonceLabel = "brelk:schnorr:tok-nonce:v1";

// The per-token nonce scalar k: single use, moved not copied, wiped when
// dropped.
class TokenNonceScalar {
 public:
  explicit TokenNonceScalar(Scalar k) noexcept : k_(std::move(k)) {}
  TokenNonceScalar(TokenNonceScalar&&) noexcept = default;
  TokenNonceScalar& operator=(TokenNonceScalar&&) noexcept = default;
  TokenNonceScalar(const TokenNonceScalar&) = delete;
  TokenNonceScalar& operator=(const TokenNonceScalar&) = delete;

  const Scalar& scalar() const noexcept { return k_; }

 private:
  Scalar k_;
};

struct TokenNonce {
  TokenNonceScalar k;
  Point r_tok;  // k·B
};

// k = scalar_reduce_h(label, x, session_secret, session_id as u64 BE, z) with
// 32 fresh random bytes z. Cannot fail.
TokenNonce generate_token_nonce(const Keypair& signing, std::span<const std::uint8_t, 32> session_secret,
                                std::uint64_t session_id,
                                RandomSource& rng = qk_crypto_signcrypt::random::os_random()) noexcept;

// sigma = k + c·x with c = scalar_reduce_h(R_tok, P_signing, second_point,
// session_secret, value16, first_bytes, u64 BE, second_bytes), no length
// framing. k is consumed and wiped on every path.
Scalar finalize_token_signature(TokenNonceScalar k, const Point& r_tok, const Keypair& signing,
                                const Point& second_point, std::span<const std::uint8_t, 32> session_secret,
                                std::span<const std::uint8_t, 16> value16, Bytes first_bytes, std::uint64_t u64,
                                Bytes second_bytes) noexcept;

}  // namespace vesk_crypto::token_schnorr
