/*
 * Builds two fixed-layout byte strings, one returned as it is and one hashed with SHA-256 into a
 * salt, and converts a proof to and from its 64 bytes. The salt covers the whole proof through a
 * hash of its encoding.
 */
#include "crypto/zkp.hpp"

#include <sodium.h>

#include <algorithm>
#include <string_view>

#include "common/endian.hpp"
#include "crypto/sig64.hpp"

namespace vesk_crypto::zkp {
namespace {

constexpr std::string_view kInfoLabel = "BrelkAuth-v3";
constexpr std::string_view kSaltLabel = "brelk-vesk-v3-salt";

}  // namespace

std::optional<ZkpProof> ZkpProof::from_bytes(std::span<const std::uint8_t, 64> bytes) noexcept {
  auto parsed = parse_point_and_scalar(bytes);
  if (!parsed) return std::nullopt;
  return ZkpProof{parsed->point, std::move(parsed->scalar)};
}

std::array<std::uint8_t, 64> ZkpProof::to_bytes() const noexcept { return join_point_and_scalar(commitment, response); }

std::array<std::uint8_t, 94> compute_v3_info(std::span<const std::uint8_t, 32> first_key,
                                             std::span<const std::uint8_t, 32> second_key,
                                             std::span<const std::uint8_t, 16> value16) noexcept {
  // Layout: label at 0, first_key at 12, second_key at 44, the fixed bytes 0x00 0x10 at 76,
  // value16 at 78; 12 + 32 + 32 + 2 + 16 = 94. The copies check no bounds, so a label of another
  // length needs another array size.
  std::array<std::uint8_t, 94> info{};
  auto it = std::copy(kInfoLabel.begin(), kInfoLabel.end(), info.begin());
  it = std::copy(first_key.begin(), first_key.end(), it);
  it = std::copy(second_key.begin(), second_key.end(), it);
  *it++ = 0x00;
  *it++ = 0x10;
  std::copy(value16.begin(), value16.end(), it);
  return info;
}

std::array<std::uint8_t, 32> compute_v3_salt(std::span<const std::uint8_t, 32> value32, const ZkpProof& proof,
                                             std::uint64_t u64) noexcept {
  auto proof_bytes = proof.to_bytes();
  std::array<std::uint8_t, 32> proof_hash{};
  crypto_hash_sha256(proof_hash.data(), proof_bytes.data(), proof_bytes.size());

  // Filled exactly by the 18-byte label, value32, the proof hash and eight big-endian bytes of
  // u64: 18 + 32 + 32 + 8 = 90.
  std::array<std::uint8_t, 90> message{};
  auto it = std::copy(kSaltLabel.begin(), kSaltLabel.end(), message.begin());
  it = std::copy(value32.begin(), value32.end(), it);
  it = std::copy(proof_hash.begin(), proof_hash.end(), it);
  auto u = brelk::endian::be_bytes(u64);
  std::copy(u.begin(), u.end(), it);

  std::array<std::uint8_t, 32> salt{};
  crypto_hash_sha256(salt.data(), message.data(), message.size());
  return salt;
}

}  // namespace vesk_crypto::zkp
