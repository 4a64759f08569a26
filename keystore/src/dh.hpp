// The Diffie-Hellman product of a scalar and a point, computed straight into
// wiping storage: a product held in a plain Point would leave the shared
// value on the stack after use.
#pragma once

#include "common/secret.hpp"
#include "crypto_signcrypt/ristretto.hpp"

namespace vesk_keystore {

// The 32-byte encoding of k·P; the identity (32 zero bytes) when the product
// is the identity, as libsodium refuses to encode it.
brelk::Secret<32> dh_product(const qk_crypto_signcrypt::ristretto::Point& p,
                             const qk_crypto_signcrypt::scalar::Scalar& k);

}  // namespace vesk_keystore
