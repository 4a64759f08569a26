#include "dh.hpp"

#include <sodium.h>

namespace vesk_keystore {

brelk::Secret<32> dh_product(const qk_crypto_signcrypt::ristretto::Point& p,
                             const qk_crypto_signcrypt::scalar::Scalar& k) {
  brelk::Secret<32> out;
  if (crypto_scalarmult_ristretto255(out.data(), k.bytes().data(), p.compress().data()) != 0) out.wipe();
  return out;
}

}  // namespace vesk_keystore
