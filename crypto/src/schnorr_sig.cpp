#include "crypto/schnorr_sig.hpp"

#include "common/secret.hpp"
#include "crypto/sig64.hpp"

namespace vesk_crypto::schnorr_sig {
namespace {

Bytes text(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::array<std::uint8_t, 64> SchnorrSignature::to_bytes() const noexcept { return join_point_and_scalar(r, s); }

std::optional<SchnorrSignature> SchnorrSignature::from_bytes(std::span<const std::uint8_t, 64> bytes) noexcept {
  auto parsed = parse_point_and_scalar(bytes);
  if (!parsed) return std::nullopt;
  return SchnorrSignature{parsed->point, std::move(parsed->scalar)};
}

std::optional<SchnorrSignature> SchnorrSignature::from_bytes(Bytes bytes) noexcept {
  if (bytes.size() != 64) return std::nullopt;
  return from_bytes(bytes.first<64>());
}

Scalar compute_sig_challenge(std::string_view context, std::span<const std::uint8_t, 32> r,
                             std::span<const std::uint8_t, 32> p, Bytes message) noexcept {
  return qk_crypto_signcrypt::scalar::scalar_reduce_h({text(context), r, p, message});
}

SchnorrSignature schnorr_sign(const Scalar& x, Bytes message, std::string_view context, RandomSource& rng) noexcept {
  brelk::Secret<32> z;
  rng.fill(z.span());
  // scalar_reduce_h wipes its digest; z and k are wiped by their owners.
  Scalar k = qk_crypto_signcrypt::scalar::scalar_reduce_h({z.span(), x.bytes(), text(context), message});
  z.wipe();
  Point r = Point::mul_base(k);
  Point p = Point::mul_base(x);
  Scalar c = compute_sig_challenge(context, r.compress(), p.compress(), message);
  return SchnorrSignature{r.compress(), k + c * x};
}

bool schnorr_verify(const Point& p, Bytes message, std::string_view context, const SchnorrSignature& sig) noexcept {
  auto r = Point::decode(sig.r);
  if (!r) return false;
  // An identity R means a zero nonce, whose s = c·x would hand the secret to
  // anyone who saw the signature; it is never a valid signature.
  if (r->is_identity()) return false;
  // Under the identity as public key every R = k·B with s = k verifies, so
  // whoever configures that key could forge anything; no real key is the
  // identity (key pairs refuse a zero secret).
  if (p.is_identity()) return false;
  Scalar c = compute_sig_challenge(context, sig.r, p.compress(), message);
  return Point::mul_base(sig.s) == *r + p.mul(c);
}

}  // namespace vesk_crypto::schnorr_sig
