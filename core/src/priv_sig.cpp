/*
 * Computes HMAC-SHA-256 over a message with libsodium's multi-part calls, which take the 32-byte
 * key as a separate argument.
 */
#include "core/priv_sig.hpp"

#include <sodium.h>

#include "common/secret.hpp"

namespace vesk_core::priv_sig {

std::array<std::uint8_t, 32> compute_priv_sig(std::span<const std::uint8_t, 32> key,
                                              std::span<const std::uint8_t> message) noexcept {
  crypto_auth_hmacsha256_state st;
  brelk::WipeGuard wipe_state(&st, sizeof st);  // it holds the padded key
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  // An empty span may hold a null pointer, so the update is skipped; the result is then the MAC of
  // the empty message.
  if (!message.empty()) crypto_auth_hmacsha256_update(&st, message.data(), message.size());
  std::array<std::uint8_t, 32> mac{};
  crypto_auth_hmacsha256_final(&st, mac.data());
  return mac;
}

}  // namespace vesk_core::priv_sig
