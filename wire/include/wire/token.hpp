// The token: a 184-byte header (all integers big-endian) followed by the
// AES-256-GCM ciphertext of the body. The codec neither verifies the
// signature nor decrypts the body.
//
//   0 wire_tag_0 | 1 wire_tag_1 | 2 wire_tag_2 | 3 zero | 4 session_id u64
//  12 token_iv (12) | 24 issued_at u64 | 32 expires_at u64 | 40 policy_epoch u64
//  48 aud_hash (32) | 80 jti text (22) | 102 reserved u16 = 0
// 104 R_tok (32) | 136 body_tag (16) | 152 sigma_tok (32) | 184 body
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto_signcrypt/ristretto.hpp"
#include "crypto_signcrypt/scalar.hpp"
#include "wire/error.hpp"

namespace vesk_wire::token {

inline constexpr std::size_t kHeaderLen = 184;
inline constexpr std::size_t kAadLen = 104;  // bytes 0..103, everything before R_tok
inline constexpr std::size_t kJtiTextLen = 22;

struct ParsedToken {
  std::vector<std::uint8_t> aad;   // header bytes 0..103 exactly as read
  std::vector<std::uint8_t> body;  // bytes 184..end, possibly empty
  std::uint64_t session_id = 0;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  std::uint64_t policy_epoch = 0;
  std::array<std::uint8_t, 32> aud_hash{};
  qk_crypto_signcrypt::ristretto::Point r_tok;
  qk_crypto_signcrypt::scalar::Scalar sigma_tok;
  std::array<std::uint8_t, 16> body_tag{};
  std::array<std::uint8_t, 12> token_iv{};
  std::array<std::uint8_t, kJtiTextLen> jti{};
  std::uint8_t wire_tag_0 = 0;
  std::uint8_t wire_tag_1 = 0;
  std::uint8_t wire_tag_2 = 0;
};

// The header rebuilt from the record's fields (byte 3 and the reserved field
// zero; `aad` is ignored), then `body`. Cannot fail.
std::vector<std::uint8_t> encode_token(const ParsedToken& token);

// Checks, in this order: length, reserved field, R_tok, sigma_tok. Byte 3,
// the tag bytes and the jti characters are taken as they are.
std::expected<ParsedToken, error::WireError> decode_token(std::span<const std::uint8_t> bytes);

// Exactly the bytes 0..103 that encode_token writes for these fields.
std::array<std::uint8_t, kAadLen> build_token_aad(std::uint8_t wire_tag_0, std::uint8_t wire_tag_1,
                                                  std::uint8_t wire_tag_2, std::uint64_t session_id,
                                                  std::span<const std::uint8_t, 12> token_iv, std::uint64_t issued_at,
                                                  std::uint64_t expires_at, std::uint64_t policy_epoch,
                                                  std::span<const std::uint8_t, 32> aud_hash,
                                                  std::span<const std::uint8_t, kJtiTextLen> jti) noexcept;

}  // namespace vesk_wire::token
