/*
 * Turns bytes into scalars below ℓ by one of two routes: a strict parse that refuses larger
 * values, or a reduction of 64 bytes modulo ℓ. Random scalars and hash-derived scalars both take
 * the reduction route, with the wide bytes held in a Secret meanwhile. Sums and products are left
 * to libsodium, which reduces them modulo ℓ.
 */
#include "crypto_signcrypt/scalar.hpp"

#include <sodium.h>

namespace qk_crypto_signcrypt::scalar {
namespace {

// ℓ = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

}  // namespace

bool is_canonical(std::span<const std::uint8_t, 32> s) noexcept {
  // Compares from the most significant byte without branching on the
  // (possibly secret) value: `less` latches at the first differing byte.
  unsigned less = 0;
  unsigned equal_so_far = 1;
  for (std::size_t i = 32; i-- > 0;) {
    unsigned a = s[i];
    unsigned b = kOrder[i];
    // When a < b the unsigned subtraction wraps, so 0x0f - 0x10 shifted right by 8 is 0xffffff,
    // which the mask cuts to 1; when a >= b it gives 0.
    less |= ((a - b) >> 8) & equal_so_far;
    // Equal bytes give 0 - 1, which wraps and keeps the 1; differing bytes give at most 254, which
    // shifts to 0 for good.
    equal_so_far &= ((a ^ b) - 1) >> 8;
  }
  // ℓ itself never sets `less`, so it is refused.
  return less != 0;
}

std::optional<Scalar> Scalar::from_canonical_bytes(std::span<const std::uint8_t, 32> bytes) noexcept {
  if (!is_canonical(bytes)) return std::nullopt;
  Scalar s;
  for (std::size_t i = 0; i < 32; ++i) s.value_[i] = bytes[i];
  return s;
}

Scalar Scalar::reduce_wide(std::span<const std::uint8_t, 64> bytes) noexcept {
  Scalar s;
  crypto_core_ristretto255_scalar_reduce(s.value_.data(), bytes.data());
  return s;
}

Scalar Scalar::random_nonzero(random::RandomSource& rng) noexcept {
  brelk::Secret<64> wide;
  for (;;) {
    rng.fill(std::span<std::uint8_t>(wide.data(), wide.size()));
    Scalar s = reduce_wide(wide.span());
    // Ends only once the source yields a nonzero result.
    if (!s.is_zero()) return s;
  }
}

bool Scalar::is_zero() const noexcept { return sodium_is_zero(value_.data(), 32) == 1; }

Scalar operator+(const Scalar& a, const Scalar& b) noexcept {
  Scalar r;
  crypto_core_ristretto255_scalar_add(r.value_.data(), a.value_.data(), b.value_.data());
  return r;
}

Scalar operator*(const Scalar& a, const Scalar& b) noexcept {
  Scalar r;
  crypto_core_ristretto255_scalar_mul(r.value_.data(), a.value_.data(), b.value_.data());
  return r;
}

Scalar scalar_reduce_h(std::span<const std::span<const std::uint8_t>> parts) noexcept {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  for (auto p : parts) {
    if (!p.empty()) crypto_hash_sha512_update(&st, p.data(), p.size());
  }
  brelk::Secret<64> digest;
  crypto_hash_sha512_final(&st, digest.data());
  brelk::secure_wipe(&st, sizeof st);
  return Scalar::reduce_wide(digest.span());
}

Scalar scalar_reduce_h(std::initializer_list<std::span<const std::uint8_t>> parts) noexcept {
  return scalar_reduce_h(std::span<const std::span<const std::uint8_t>>(parts.begin(), parts.size()));
}

}  // namespace qk_crypto_signcrypt::scalar
