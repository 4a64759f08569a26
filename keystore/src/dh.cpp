/*
 * Derives a symmetric wrapping key from a point and a scalar by running their 32-byte product
 * through the KDF with a salt and an info string.
 */
#include "dh.hpp"

#include <sodium.h>

#include "crypto_core/kdf.hpp"

namespace vesk_keystore {

brelk::Secret<32> dh_product(const qk_crypto_signcrypt::ristretto::Point& p,
                             const qk_crypto_signcrypt::scalar::Scalar& k) {
  brelk::Secret<32> out;
  // Wiping on failure keeps whatever the call left in the buffer from being returned.
  if (crypto_scalarmult_ristretto255(out.data(), k.bytes().data(), p.compress().data()) != 0) out.wipe();
  return out;
}

std::optional<brelk::Secret<32>> derive_wrapping_key(const qk_crypto_signcrypt::ristretto::Point& p,
                                                     const qk_crypto_signcrypt::scalar::Scalar& k,
                                                     std::span<const std::uint8_t> salt, std::string_view info) {
  brelk::Secret<32> shared = dh_product(p, k);
  auto key = qk_crypto_core::kdf::derive_key(
      salt, shared.span(), std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()));
  // Wiped before the check, so the failure return drops it too.
  shared.wipe();
  if (!key) return std::nullopt;
  return std::move(*key);
}

}  // namespace vesk_keystore
