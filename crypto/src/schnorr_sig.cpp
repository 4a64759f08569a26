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

namespace {

SchnorrSignature sign_with(const Scalar& x, const Point& p, Bytes message, std::string_view context,
                           RandomSource& rng) noexcept {
  brelk::Secret<32> z;
  rng.fill(z.span());
  // scalar_reduce_h wipes its digest; z and k are wiped by their owners.
  Scalar k = qk_crypto_signcrypt::scalar::scalar_reduce_h({z.span(), x.bytes(), text(context), message});
  z.wipe();
  Point r = Point::mul_base(k);
  Scalar c = compute_sig_challenge(context, r.compress(), p.compress(), message);
  return SchnorrSignature{r.compress(), k + c * x};
}

}  // namespace

SchnorrSignature schnorr_sign(const Scalar& x, Bytes message, std::string_view context, RandomSource& rng) noexcept {
  return sign_with(x, Point::mul_base(x), message, context, rng);
}

SchnorrSignature schnorr_sign(const Keypair& key, Bytes message, std::string_view context,
                              RandomSource& rng) noexcept {
  return sign_with(key.secret(), key.public_point(), message, context, rng);
}

bool schnorr_verify(const Point& p, Bytes message, std::string_view context, const SchnorrSignature& sig) noexcept {
  // An identity R means a zero nonce, whose s = c·x would hand the secret to
  // anyone who saw the signature; it is never a valid signature. Its only
  // accepted encoding is 32 zero bytes.
  if (Point().compress() == sig.r) return false;
  // Under the identity as public key every R = k·B with s = k verifies, so
  // whoever configures that key could forge anything; no real key is the
  // identity (key pairs refuse a zero secret).
  if (p.is_identity()) return false;
  Scalar c = compute_sig_challenge(context, sig.r, p.compress(), message);
  // R is decoded once, by the addition itself: bytes that are not a
  // canonical point encoding fail there.
  auto rhs = Point::add_encoded(sig.r, p.mul(c));
  if (!rhs) return false;
  return Point::mul_base(sig.s) == *rhs;
}

}  // namespace vesk_crypto::schnorr_sig
