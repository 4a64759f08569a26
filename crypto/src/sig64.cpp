/*
 * Splits and joins 64 bytes as 32 point bytes followed by a 32-byte scalar. Only the scalar is
 * checked here; the point bytes pass through undecoded.
 */
#include "crypto/sig64.hpp"

#include <algorithm>

namespace vesk_crypto {

std::optional<PointBytesAndScalar> parse_point_and_scalar(std::span<const std::uint8_t, 64> bytes) noexcept {
  // A non-canonical scalar fails the whole parse, so two encodings cannot yield one value.
  auto s = qk_crypto_signcrypt::scalar::Scalar::from_canonical_bytes(bytes.subspan<32, 32>());
  if (!s) return std::nullopt;
  PointBytesAndScalar out{{}, std::move(*s)};
  std::copy_n(bytes.begin(), 32, out.point.begin());
  return out;
}

std::array<std::uint8_t, 64> join_point_and_scalar(const std::array<std::uint8_t, 32>& point,
                                                   const qk_crypto_signcrypt::scalar::Scalar& scalar) noexcept {
  std::array<std::uint8_t, 64> out{};
  std::copy(point.begin(), point.end(), out.begin());
  std::copy(scalar.bytes().begin(), scalar.bytes().end(), out.begin() + 32);
  return out;
}

}  // namespace vesk_crypto
