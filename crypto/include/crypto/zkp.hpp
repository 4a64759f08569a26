// The registration v3 key schedule inputs: the 64-byte proof of the org
// token, the HKDF salt that binds it, and the HKDF info.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto_signcrypt/scalar.hpp"

namespace vesk_crypto::zkp {

using qk_crypto_signcrypt::scalar::Scalar;

// Commitment (point bytes as received) and a canonical response scalar. A
// parsed proof re-encodes to exactly the bytes it came from.
struct ZkpProof {
  std::array<std::uint8_t, 32> commitment{};
  Scalar response;

  static std::optional<ZkpProof> from_bytes(std::span<const std::uint8_t, 64> bytes) noexcept;
  std::array<std::uint8_t, 64> to_bytes() const noexcept;
};

// "BrelkAuth-v3" ‖ first_key ‖ second_key ‖ 00 10 ‖ value16 (94 bytes).
std::array<std::uint8_t, 94> compute_v3_info(std::span<const std::uint8_t, 32> first_key,
                                             std::span<const std::uint8_t, 32> second_key,
                                             std::span<const std::uint8_t, 16> value16) noexcept;

// SHA-256("brelk-vesk-v3-salt" ‖ value32 ‖ SHA-256(proof's 64 bytes) ‖ u64 BE).
std::array<std::uint8_t, 32> compute_v3_salt(std::span<const std::uint8_t, 32> value32, const ZkpProof& proof,
                                             std::uint64_t u64) noexcept;

}  // namespace vesk_crypto::zkp
