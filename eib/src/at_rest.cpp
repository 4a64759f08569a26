/*
 * Seals the broker's grant holding into one byte string and opens it again, with AES-GCM under a
 * key the caller passes in. Sealing goes from state to JSON to nonce, ciphertext and tag in one
 * buffer; opening cuts that same layout apart, so the two functions must change together.
 */
#include "eib/at_rest.hpp"

#include <openssl/rand.h>

#include "crypto_core/aead.hpp"

namespace vesk_eib {

namespace aead = qk_crypto_core::aead;

std::string EncryptError::text() const {
  switch (kind) {
    case Kind::Serialize: return "serialization failed: " + message;
    case Kind::Aead: break;
  }
  return "aes-gcm encryption failed";
}

std::string DecryptError::text() const {
  switch (kind) {
    case Kind::TooShort:
      return "ciphertext too short (need >= 28 bytes for nonce + tag, got " + std::to_string(length) + ")";
    case Kind::Deserialize: return "deserialization failed: " + message;
    case Kind::Aead: break;
  }
  return "aes-gcm decryption / tag verification failed";
}

std::expected<brelk::SecretBytes, EncryptError> encrypt_state(const EibState& state, const StateKey& key) {
  brelk::SecretBytes json = write_state(state);
  // An empty holding is the 13 bytes {"grants":[]}, sealed as 13 + 28 = 41 bytes.
  brelk::SecretBytes out(kStateNonceLen + json.size() + kStateTagLen);
  auto nonce = std::span<std::uint8_t, kStateNonceLen>(out.data(), kStateNonceLen);
  // The nonce is drawn anew for every seal, because GCM breaks when one repeats under the same
  // key.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
    return std::unexpected(EncryptError{EncryptError::Kind::Aead, {}});
  auto ct = out.span().subspan(kStateNonceLen, json.size());
  auto tag = std::span<std::uint8_t, kStateTagLen>(out.data() + kStateNonceLen + json.size(), kStateTagLen);
  if (!aead::seal_detached(key.span(), nonce, json.span(), {}, ct, tag))
    return std::unexpected(EncryptError{EncryptError::Kind::Aead, {}});
  return out;
}

std::expected<EibState, DecryptError> decrypt_state(std::span<const std::uint8_t> bytes, const StateKey& key) {
  if (bytes.size() < kStateNonceLen + kStateTagLen)
    return std::unexpected(DecryptError{DecryptError::Kind::TooShort, bytes.size(), {}});
  auto nonce = bytes.first<kStateNonceLen>();
  auto plain = aead::decrypt(key.span(), nonce, bytes.subspan(kStateNonceLen), {});
  // A wrong key and altered bytes both end here, before any JSON is parsed.
  if (!plain) return std::unexpected(DecryptError{DecryptError::Kind::Aead, 0, {}});
  auto state = read_state(plain->view());
  if (!state) return std::unexpected(DecryptError{DecryptError::Kind::Deserialize, 0, state.error().message()});
  return std::move(*state);
}

}  // namespace vesk_eib
