// Ristretto255 group elements and key pairs (libsodium underneath).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto_signcrypt/random.hpp"
#include "crypto_signcrypt/scalar.hpp"

namespace qk_crypto_signcrypt::ristretto {

using scalar::Scalar;

// A group element, kept as its canonical compressed encoding. Every Point is
// valid: the only way in from bytes is decode(). Because the encoding is
// canonical, two points are equal exactly when their encodings are.
class Point {
 public:
  Point() noexcept = default;  // the identity (32 zero bytes)

  // The point these bytes encode, or nothing when they are not the canonical
  // encoding of a group element.
  static std::optional<Point> decode(std::span<const std::uint8_t, 32> bytes) noexcept;
  static Point identity() noexcept { return Point{}; }
  static Point base() noexcept;

  // k·B and k·P. A product equal to the identity is the identity value.
  static Point mul_base(const Scalar& k) noexcept;
  Point mul(const Scalar& k) const noexcept;
  friend Point operator+(const Point& a, const Point& b) noexcept;
  // The point these bytes encode plus q, decoding them once as part of the
  // addition; nothing when they are not the canonical encoding of a group
  // element (the same refusal as decode()).
  static std::optional<Point> add_encoded(std::span<const std::uint8_t, 32> bytes, const Point& q) noexcept;

  const std::array<std::uint8_t, 32>& compress() const noexcept { return enc_; }
  bool is_identity() const noexcept;

  friend bool operator==(const Point& a, const Point& b) noexcept = default;

 private:
  std::array<std::uint8_t, 32> enc_{};
};

// The public point and the secret scalar x, public = x·B. The secret is wiped
// when the key pair is dropped, zeroised or moved from. Not copyable, so the
// secret has one owner.
class Keypair {
 public:
  // The key pair of secret x, or nothing when the bytes are not a canonical
  // scalar or encode zero (a zero key would have the identity as its public
  // point, under which signatures are forgeable).
  static std::optional<Keypair> from_secret_bytes(std::span<const std::uint8_t, 32> bytes) noexcept;
  // A fresh key pair: 64 random bytes reduced modulo ℓ, drawn again on zero.
  static Keypair generate(random::RandomSource& rng = random::os_random()) noexcept;

  Keypair(Keypair&&) noexcept = default;
  Keypair& operator=(Keypair&&) noexcept = default;
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;

  const Point& public_point() const noexcept { return public_; }
  const Scalar& secret() const noexcept { return secret_; }
  // Overwrites the secret scalar with zeros.
  void zeroize() noexcept { secret_.wipe(); }

 private:
  Keypair(Point p, Scalar x) noexcept : public_(p), secret_(std::move(x)) {}
  Point public_;
  Scalar secret_;
};

}  // namespace qk_crypto_signcrypt::ristretto
