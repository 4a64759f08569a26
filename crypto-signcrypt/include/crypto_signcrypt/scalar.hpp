// Scalars modulo the Ristretto255 group order ℓ, always held in their
// canonical 32-byte little-endian form and wiped when dropped (most of them
// are secret: keys, nonces).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "common/secret.hpp"
#include "crypto_signcrypt/random.hpp"

namespace qk_crypto_signcrypt::scalar {

// True when the 32 little-endian bytes encode a value below ℓ. Every parse of
// a scalar from outside goes through this check, so no value has a second
// encoding (s and s + ℓ).
bool is_canonical(std::span<const std::uint8_t, 32> bytes) noexcept;

class Scalar {
 public:
  Scalar() noexcept = default;  // zero
  // Move-only, as the secret it holds; clone() makes a second owner.
  Scalar(Scalar&&) noexcept = default;
  Scalar& operator=(Scalar&&) noexcept = default;
  Scalar clone() const noexcept {
    Scalar out;
    out.value_ = value_.clone();
    return out;
  }

  // The scalar these bytes encode, or nothing when they are not below ℓ.
  static std::optional<Scalar> from_canonical_bytes(std::span<const std::uint8_t, 32> bytes) noexcept;
  // Wide reduction: 64 bytes read little-endian, reduced modulo ℓ.
  static Scalar reduce_wide(std::span<const std::uint8_t, 64> bytes) noexcept;
  // 64 random bytes reduced modulo ℓ, drawn again while the result is zero.
  static Scalar random_nonzero(random::RandomSource& rng) noexcept;

  std::span<const std::uint8_t, 32> bytes() const noexcept { return value_.span(); }
  bool is_zero() const noexcept;
  void wipe() noexcept { value_.wipe(); }

  friend Scalar operator+(const Scalar& a, const Scalar& b) noexcept;
  friend Scalar operator*(const Scalar& a, const Scalar& b) noexcept;
  // Constant time.
  friend bool operator==(const Scalar& a, const Scalar& b) noexcept { return a.value_ == b.value_; }

 private:
  brelk::Secret<32> value_;
};

// SHA-512 over the plain concatenation of the parts (no lengths, no
// separators), reduced wide. The digest is wiped after the reduction.
Scalar scalar_reduce_h(std::span<const std::span<const std::uint8_t>> parts) noexcept;
Scalar scalar_reduce_h(std::initializer_list<std::span<const std::uint8_t>> parts) noexcept;

}  // namespace qk_crypto_signcrypt::scalar
