// The cryptography that registration and renewal share: the SPK statement
// and its checks, the four-product session key, and the session plaintext.
// Each caller maps the outcomes to its own error values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "as_client/renewal.hpp"
#include "common/secret.hpp"
#include "crypto_signcrypt/ristretto.hpp"

namespace vesk_as_client::detail {

using Key32 = std::array<std::uint8_t, 32>;
using qk_crypto_signcrypt::ristretto::Point;

// The point of a canonical encoding that is not the identity: no key of the
// server may be the identity (under it every R = s·B would verify).
std::optional<Point> decode_key(const Key32& bytes) noexcept;

// "brelk-vesk-spk-sig-v3" ‖ SPK ‖ u64 ts ‖ OPK ‖ u64 epoch ‖ u32 300.
std::array<std::uint8_t, 105> spk_statement(const Key32& spk, std::uint64_t spk_timestamp, const Key32& opk,
                                            std::uint64_t current_epoch_id) noexcept;

enum class SpkCheck { Ok, Malformed, Invalid };
SpkCheck check_spk_signature(const Point& ik_sp, const Key32& spk, std::uint64_t spk_timestamp, const Key32& opk,
                             std::uint64_t current_epoch_id, const std::array<std::uint8_t, 64>& sig) noexcept;

// −300 ≤ now − ts ≤ 900, the difference saturating.
bool spk_fresh(std::int64_t now, std::uint64_t spk_timestamp) noexcept;
// epoch ∈ [now/300 − 1, now/300 + 1], the bounds saturating (now < 0 counts
// as epoch 0).
bool epoch_in_window(std::int64_t now, std::uint64_t epoch) noexcept;

// k·peer as 32 bytes, computed in memory; the intermediate point is wiped.
brelk::Secret<32> dh_product(const Point& peer, const qk_crypto_signcrypt::scalar::Scalar& k) noexcept;

// HKDF-SHA-256(salt, DH1 ‖ DH2 ‖ DH3 ‖ DH4, info) into 32 bytes; the 128-byte
// buffer is wiped. Fails only when the derivation itself fails.
std::optional<brelk::Secret<32>> derive_k_session(std::span<const std::uint8_t, 32> salt,
                                                  const std::array<brelk::Secret<32>, 4>& dh,
                                                  std::span<const std::uint8_t, 94> info) noexcept;

// Opens the sealed session (nonce 12 ‖ ciphertext ‖ tag, no associated data)
// and reads its plaintext; the error is the renewal's wire text.
std::expected<vesk_auth::renewal_client::RenewedMaterial, std::string> open_session(
    std::span<const std::uint8_t, 32> k_session, std::span<const std::uint8_t> sealed);

}  // namespace vesk_as_client::detail
