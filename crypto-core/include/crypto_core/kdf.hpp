// HKDF-SHA256 (RFC 5869) on libsodium's HMAC-SHA256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "common/secret.hpp"

namespace qk_crypto_core::kdf {

// Every HKDF failure; in practice only an output longer than 255 × 32 bytes.
struct KdfError {
  std::string_view message() const noexcept { return "KdfError"; }
  friend bool operator==(const KdfError&, const KdfError&) = default;
};

inline constexpr std::size_t kMaxOutput = 255 * 32;  // 8160

using Bytes = std::span<const std::uint8_t>;

// extract(salt, ikm) then expand(info, out.size()) straight into out (so a
// derived key never passes through an unwiped buffer). An absent salt is 32
// zero bytes. On failure out is wiped.
std::expected<void, KdfError> derive_into(std::optional<Bytes> salt, Bytes ikm, Bytes info,
                                          std::span<std::uint8_t> out) noexcept;

// The same with an output of `length` bytes (0 gives an empty result).
std::expected<brelk::SecretBytes, KdfError> derive(std::optional<Bytes> salt, Bytes ikm, Bytes info,
                                                   std::size_t length);

// A 32-byte key.
std::expected<brelk::Secret<32>, KdfError> derive_key(std::optional<Bytes> salt, Bytes ikm, Bytes info) noexcept;

}  // namespace qk_crypto_core::kdf
