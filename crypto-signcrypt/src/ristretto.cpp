#include "crypto_signcrypt/ristretto.hpp"

#include <sodium.h>

namespace qk_crypto_signcrypt::ristretto {

std::optional<Point> Point::decode(std::span<const std::uint8_t, 32> bytes) noexcept {
  // Refuses non-canonical field elements, negative s and non-points, so each
  // element has exactly one accepted encoding.
  if (crypto_core_ristretto255_is_valid_point(bytes.data()) != 1) return std::nullopt;
  Point p;
  for (std::size_t i = 0; i < 32; ++i) p.enc_[i] = bytes[i];
  return p;
}

Point Point::base() noexcept {
  Scalar one = *Scalar::from_canonical_bytes(std::array<std::uint8_t, 32>{1});
  return mul_base(one);
}

Point Point::mul_base(const Scalar& k) noexcept {
  random::sodium_ready();
  Point p;
  // libsodium reports a product equal to the identity as -1; that product is
  // a valid result here (the identity), never an error.
  if (crypto_scalarmult_ristretto255_base(p.enc_.data(), k.bytes().data()) != 0) p.enc_.fill(0);
  return p;
}

Point Point::mul(const Scalar& k) const noexcept {
  random::sodium_ready();
  Point p;
  if (crypto_scalarmult_ristretto255(p.enc_.data(), k.bytes().data(), enc_.data()) != 0) p.enc_.fill(0);
  return p;
}

Point operator+(const Point& a, const Point& b) noexcept {
  Point r;
  // Fails only for invalid inputs, which a Point never holds.
  if (crypto_core_ristretto255_add(r.enc_.data(), a.enc_.data(), b.enc_.data()) != 0) r.enc_.fill(0);
  return r;
}

std::optional<Point> Point::add_encoded(std::span<const std::uint8_t, 32> bytes, const Point& q) noexcept {
  Point r;
  if (crypto_core_ristretto255_add(r.enc_.data(), bytes.data(), q.enc_.data()) != 0) return std::nullopt;
  return r;
}

bool Point::is_identity() const noexcept { return sodium_is_zero(enc_.data(), enc_.size()) == 1; }

std::optional<Keypair> Keypair::from_secret_bytes(std::span<const std::uint8_t, 32> bytes) noexcept {
  auto x = Scalar::from_canonical_bytes(bytes);
  if (!x || x->is_zero()) return std::nullopt;
  Point pub = Point::mul_base(*x);
  return Keypair(pub, std::move(*x));
}

Keypair Keypair::generate(random::RandomSource& rng) noexcept {
  Scalar x = Scalar::random_nonzero(rng);
  Point pub = Point::mul_base(x);
  return Keypair(pub, std::move(x));
}

}  // namespace qk_crypto_signcrypt::ristretto
