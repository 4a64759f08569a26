// The request envelope that carries a tool call's body to the resource
// server: 03 01 07 00 ‖ nonce (12, fresh random) ‖ tag (16) ‖ ciphertext.
// The key is HKDF-SHA256(key material, info "brelk-req-enc-v3" ‖ n as u64 BE);
// the associated data is the caller's and not part of the envelope.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/secret.hpp"
#include "core/error.hpp"

namespace vesk_core::request {

inline constexpr std::uint8_t kRequestMagic[4] = {0x03, 0x01, 0x07, 0x00};
inline constexpr std::size_t kRequestOverhead = 32;

std::expected<brelk::Secret<32>, error::RequestError> derive_request_key(
    std::span<const std::uint8_t, 32> key_material, std::uint64_t n) noexcept;

// 32 + plaintext.size() bytes; fails only with KeyDerivation or Encryption.
std::expected<std::vector<std::uint8_t>, error::RequestError> encrypt_request(
    std::span<const std::uint8_t, 32> key_material, std::uint64_t n, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> aad);

}  // namespace vesk_core::request
