/*
 * Does the part of a mint that needs the session but no request, so it can run ahead of time. A
 * random identifier is drawn first, because its text is the context from which both the signing
 * scalar and the token key are derived from the session root. A random scalar with its point, an
 * IV and the validity window complete the token.
 */
#include "tqs_common/precompute.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "crypto_core/kdf.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "crypto_signcrypt/scalar.hpp"
#include "tqs_common/clock.hpp"
#include "tqs_common/crypto.hpp"

namespace vesk_tqs_common::precompute {

using qk_crypto_signcrypt::ristretto::Point;
using qk_crypto_signcrypt::scalar::Scalar;
namespace tcrypto = vesk_tqs_common::crypto;
namespace pt = vesk_tqs_common::partial_token;

// The derivation's info is the label followed directly by the identifier text. Text of the usual
// kJtiTextLen fits the stack buffer; a longer one goes to the vector.
std::expected<brelk::Secret<32>, PrecomputeError> derive_k_tok(std::span<const std::uint8_t, 32> k_session_root,
                                                               std::string_view jti_text) noexcept {
  std::array<std::uint8_t, tcrypto::kTokenEncLabel.size() + pt::kJtiTextLen> small{};
  std::vector<std::uint8_t> large;
  std::span<const std::uint8_t> info;
  const std::size_t n = tcrypto::kTokenEncLabel.size() + jti_text.size();
  std::uint8_t* out = small.data();
  if (n > small.size()) {
    large.resize(n);
    out = large.data();
  }
  std::copy(tcrypto::kTokenEncLabel.begin(), tcrypto::kTokenEncLabel.end(), out);
  std::copy(jti_text.begin(), jti_text.end(), out + tcrypto::kTokenEncLabel.size());
  info = {out, n};
  brelk::Secret<32> key;
  if (!qk_crypto_core::kdf::derive_into(std::nullopt, k_session_root, info, key.span()))
    return std::unexpected(PrecomputeError{std::string(tcrypto::ScalarError{}.message())});
  return key;
}

std::expected<PartialToken, PrecomputeError> precompute_partial_token(const TqsSessionMaterial& material,
                                                                      qk_crypto_signcrypt::random::RandomSource& rng) {
  PartialToken t;
  // The source is drawn from in the order identifier, scalar, IV, so a deterministic source gives
  // different tokens if these steps are reordered.
  rng.fill(t.jti);
  const auto text = pt::jti_text(t.jti);
  const std::span<const std::uint8_t> context(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());

  auto x = tcrypto::derive_tqs_sk(material.k_session_root.span(), context);
  if (!x) return std::unexpected(PrecomputeError{std::string(x.error().message())});
  const Point p = Point::mul_base(*x);

  auto k_tok = derive_k_tok(material.k_session_root.span(), std::string_view(text.data(), text.size()));
  if (!k_tok) return std::unexpected(std::move(k_tok.error()));

  // Reducing 64 random bytes rather than 32 leaves almost no bias in the scalar. The wide bytes
  // determine r, so they are wiped as soon as it exists.
  brelk::Secret<64> wide;
  rng.fill(wide.span());
  const Scalar r = Scalar::reduce_wide(wide.span());
  wide.wipe();
  const Point r_point = Point::mul_base(r);

  rng.fill(t.token_iv);

  // One clock reading serves both ends, so the window is exactly kPartialTokenTtlSecs long.
  const std::uint64_t now = vesk_tqs_common::clock::now_secs();
  t.k_tok = std::move(*k_tok);
  t.tqs_sk_bytes = brelk::Secret<32>(x->bytes());
  t.tqs_pk_bytes = p.compress();
  t.r_tok_bytes = r_point.compress();
  t.r_tok_scalar_bytes = brelk::Secret<32>(r.bytes());
  t.session_id = material.session_id;
  t.policy_epoch = material.policy_epoch;
  t.issued_at = now;
  t.expires_at = now + pt::kPartialTokenTtlSecs;
  return t;
}

}  // namespace vesk_tqs_common::precompute
