/*
 * Opens a response envelope: the magic, a 16-byte tag at offset 4, then the ciphertext. Unlike a
 * request, it carries no nonce; key and nonce are both derived from the key material and n under
 * separate labels. A given pair of key material and n must therefore protect only one response.
 */
#include "core/response.hpp"

#include <algorithm>

#include "crypto_core/aead.hpp"
#include "crypto_core/kdf.hpp"
#include "envelope_info.hpp"

namespace vesk_core::response {

using error::ResponseError;

std::expected<ResponseKeys, ResponseError> derive_response_keys(std::span<const std::uint8_t, 32> key_material,
                                                                std::uint64_t n) noexcept {
  ResponseKeys keys;
  auto key_info = detail::label_and_n("brelk-resp-enc-v3", n);
  auto nonce_info = detail::label_and_n("brelk-resp-iv-v3", n);
  if (!qk_crypto_core::kdf::derive_into(std::nullopt, key_material, key_info, keys.key.span()) ||
      !qk_crypto_core::kdf::derive_into(std::nullopt, key_material, nonce_info, keys.nonce.span())) {
    return std::unexpected(ResponseError::KeyDerivation);
  }
  return keys;
}

std::expected<std::vector<std::uint8_t>, ResponseError> decrypt_response(
    std::span<const std::uint8_t, 32> key_material, std::uint64_t n, std::span<const std::uint8_t> envelope) {
  // Checked first, so a stray plaintext or a request envelope costs no key
  // derivation and gets the same answer as a forgery.
  if (envelope.size() < kResponseOverhead ||
      !std::equal(std::begin(kResponseMagic), std::end(kResponseMagic), envelope.begin())) {
    return std::unexpected(ResponseError::Decryption);
  }
  auto keys = derive_response_keys(key_material, n);
  if (!keys) return std::unexpected(keys.error());

  // Cannot underflow, because shorter envelopes were turned away above; an envelope of exactly the
  // overhead gives an empty plaintext.
  std::vector<std::uint8_t> plaintext(envelope.size() - kResponseOverhead);
  // The magic also serves as the associated data, so the tag covers it.
  auto opened = qk_crypto_core::aead::open_detached(keys->key.span(), keys->nonce.span(),
                                                    envelope.subspan(kResponseOverhead), envelope.subspan<4, 16>(),
                                                    envelope.first<4>(), plaintext);
  keys->key.wipe();
  if (!opened) return std::unexpected(ResponseError::Decryption);
  return plaintext;
}

}  // namespace vesk_core::response
