// AES-256-GCM on OpenSSL's EVP interface, with a 12-byte nonce and a 16-byte
// tag. The detached forms let envelope code place the tag where its layout
// wants it without a second copy of the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/secret.hpp"

namespace qk_crypto_core::aead {

// Carries nothing: callers report their own text.
struct AeadError {
  friend bool operator==(const AeadError&, const AeadError&) = default;
};

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;

using Key = std::span<const std::uint8_t, kKeyLen>;
using Nonce = std::span<const std::uint8_t, kNonceLen>;
using Bytes = std::span<const std::uint8_t>;

// Encrypts plaintext into ciphertext_out (exactly plaintext.size() bytes) and
// writes the tag into tag_out.
std::expected<void, AeadError> seal_detached(Key key, Nonce nonce, Bytes plaintext, Bytes aad,
                                             std::span<std::uint8_t> ciphertext_out,
                                             std::span<std::uint8_t, kTagLen> tag_out) noexcept;

// Decrypts ciphertext into plaintext_out (exactly ciphertext.size() bytes)
// and checks the tag. On failure plaintext_out is wiped: no byte of an
// unauthenticated plaintext is left for a caller to use.
std::expected<void, AeadError> open_detached(Key key, Nonce nonce, Bytes ciphertext,
                                             std::span<const std::uint8_t, kTagLen> tag, Bytes aad,
                                             std::span<std::uint8_t> plaintext_out) noexcept;

// ciphertext ‖ tag (16 bytes longer than the plaintext).
std::expected<std::vector<std::uint8_t>, AeadError> encrypt(Key key, Nonce nonce, Bytes plaintext, Bytes aad);

// Opens ciphertext ‖ tag; fails for input shorter than the tag and for any
// authentication failure. The plaintext is held in wiping storage.
std::expected<brelk::SecretBytes, AeadError> decrypt(Key key, Nonce nonce, Bytes ciphertext_and_tag, Bytes aad);

}  // namespace qk_crypto_core::aead
