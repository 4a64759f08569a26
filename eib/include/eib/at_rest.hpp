// Sealing the grant holding for the disk: a 12-byte nonce from the kernel's
// random source, then the AES-256-GCM ciphertext of the holding's compact
// JSON and its 16-byte tag, under the 32-byte state key with empty
// associated data. No header, version or padding: the file is 28 + N bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "common/secret.hpp"
#include "eib/types.hpp"

namespace vesk_eib {

using StateKey = brelk::Secret<32>;

inline constexpr std::size_t kStateNonceLen = 12;
inline constexpr std::size_t kStateTagLen = 16;

struct EncryptError {
  enum class Kind : std::uint8_t { Serialize, Aead };
  Kind kind = Kind::Aead;
  std::string message;  // Serialize: the writer's message
  std::string text() const;
};

struct DecryptError {
  enum class Kind : std::uint8_t { TooShort, Aead, Deserialize };
  Kind kind = Kind::Aead;
  std::size_t length = 0;  // TooShort: the input's length
  std::string message;     // Deserialize: the reader's message
  std::string text() const;
};

// The file bytes. The JSON text is wiped once sealed; the sealed bytes are
// held in zeroizing storage as well, so nothing of a save outlives it.
std::expected<brelk::SecretBytes, EncryptError> encrypt_state(const EibState& state, const StateKey& key);

// The holding, or why the bytes do not open. The plaintext is wiped on every
// path.
std::expected<EibState, DecryptError> decrypt_state(std::span<const std::uint8_t> bytes, const StateKey& key);

}  // namespace vesk_eib
