/*
 * Encrypts a request under a key derived from the shared key material and the number n. The
 * envelope is the magic, a 12-byte nonce at offset 4, a 16-byte tag at 16 and the ciphertext from
 * 32 on. The caller's aad is authenticated but not stored, so the receiver must supply the same
 * bytes.
 */
#include "core/request.hpp"

#include <algorithm>

#include "crypto_core/aead.hpp"
#include "crypto_core/kdf.hpp"
#include "crypto_signcrypt/random.hpp"
#include "envelope_info.hpp"

namespace vesk_core::request {

using error::RequestError;

std::expected<brelk::Secret<32>, RequestError> derive_request_key(std::span<const std::uint8_t, 32> key_material,
                                                                  std::uint64_t n) noexcept {
  auto info = detail::label_and_n("brelk-req-enc-v3", n);
  auto key = qk_crypto_core::kdf::derive_key(std::nullopt, key_material, info);
  if (!key) return std::unexpected(RequestError::KeyDerivation);
  return std::move(*key);
}

std::expected<std::vector<std::uint8_t>, RequestError> encrypt_request(std::span<const std::uint8_t, 32> key_material,
                                                                       std::uint64_t n,
                                                                       std::span<const std::uint8_t> plaintext,
                                                                       std::span<const std::uint8_t> aad) {
  auto key = derive_request_key(key_material, n);
  if (!key) return std::unexpected(key.error());

  std::vector<std::uint8_t> out(kRequestOverhead + plaintext.size());
  std::copy(std::begin(kRequestMagic), std::end(kRequestMagic), out.begin());
  auto whole = std::span<std::uint8_t>(out);
  auto nonce = whole.subspan<4, 12>();
  // The same key material and n give the same key each time, so the nonce has to be fresh for
  // every call.
  qk_crypto_signcrypt::random::os_random().fill(nonce);

  auto sealed = qk_crypto_core::aead::seal_detached(key->span(), nonce, plaintext, aad, whole.subspan(32),
                                                    whole.subspan<16, 16>());
  // Wiped before the result is tested, so that both paths clear the key.
  key->wipe();
  if (!sealed) return std::unexpected(RequestError::Encryption);
  return out;
}

}  // namespace vesk_core::request
