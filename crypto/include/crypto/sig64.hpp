// The one parse of a 64-byte (point, scalar) pair shared by Schnorr
// signatures and ZKP proofs: the point is kept as the bytes received (only a
// verifier decodes it), the scalar must be canonical so that no signature has
// a second, malleated encoding (s + ℓ).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto_signcrypt/scalar.hpp"

namespace vesk_crypto {

struct PointBytesAndScalar {
  std::array<std::uint8_t, 32> point;
  qk_crypto_signcrypt::scalar::Scalar scalar;
};

std::optional<PointBytesAndScalar> parse_point_and_scalar(std::span<const std::uint8_t, 64> bytes) noexcept;

std::array<std::uint8_t, 64> join_point_and_scalar(const std::array<std::uint8_t, 32>& point,
                                                   const qk_crypto_signcrypt::scalar::Scalar& scalar) noexcept;

}  // namespace vesk_crypto
