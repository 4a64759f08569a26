// The Diffie-Hellman product of a scalar and a point, computed straight into
// wiping storage: a product held in a plain Point would leave the shared
// value on the stack after use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/secret.hpp"
#include "crypto_signcrypt/ristretto.hpp"

namespace vesk_keystore {

// The 32-byte encoding of k·P; the identity (32 zero bytes) when the product
// is the identity, as libsodium refuses to encode it.
brelk::Secret<32> dh_product(const qk_crypto_signcrypt::ristretto::Point& p,
                             const qk_crypto_signcrypt::scalar::Scalar& k);

// A 32-byte wrapping key HKDF-SHA256(salt, enc(k·P), info); the shared value
// is wiped. Nothing when the derivation fails.
std::optional<brelk::Secret<32>> derive_wrapping_key(const qk_crypto_signcrypt::ristretto::Point& p,
                                                     const qk_crypto_signcrypt::scalar::Scalar& k,
                                                     std::span<const std::uint8_t> salt, std::string_view info);

}  // namespace vesk_keystore
