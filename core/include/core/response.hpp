// The response envelope in which the resource server's answer comes back:
// 03 01 06 00 ‖ tag (16) ‖ ciphertext. The four magic bytes are the whole
// associated data. The envelope carries no nonce: both ends derive it, with
// the key, from the token's response key material and n:
//   key   = HKDF-SHA256(km, info "brelk-resp-enc-v3" ‖ n as u64 BE), 32 bytes
//   nonce = HKDF-SHA256(km, info "brelk-resp-iv-v3"  ‖ n as u64 BE), 12 bytes
// A derived nonce is safe only while one key seals one response. That holds
// because the TQS draws a fresh random response key material for every token
// it mints; a key material must never serve two responses.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/secret.hpp"
#include "core/error.hpp"

namespace vesk_core::response {

inline constexpr std::uint8_t kResponseMagic[4] = {0x03, 0x01, 0x06, 0x00};
inline constexpr std::size_t kResponseOverhead = 20;

struct ResponseKeys {
  brelk::Secret<32> key;
  brelk::Secret<12> nonce;
};

std::expected<ResponseKeys, error::ResponseError> derive_response_keys(std::span<const std::uint8_t, 32> key_material,
                                                                      std::uint64_t n) noexcept;

// The plaintext of an authentic response (empty for a 20-byte envelope).
// Length and magic are checked before any key is derived; every refusal of
// the envelope itself is Decryption, and no partial plaintext is returned.
std::expected<std::vector<std::uint8_t>, error::ResponseError> decrypt_response(
    std::span<const std::uint8_t, 32> key_material, std::uint64_t n, std::span<const std::uint8_t> envelope);

}  // namespace vesk_core::response
