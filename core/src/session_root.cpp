/*
 * Derives a session root key from the session key, a nonce and the verifier secret. The three are
 * joined into one 96-byte input, so changing any of them changes the root.
 */
#include "core/session_root.hpp"

#include <algorithm>
#include <string_view>

#include "crypto_core/kdf.hpp"

namespace vesk_core::session_root {

std::expected<brelk::Secret<32>, error::CascadeRejectReason> derive_k_session_root(
    std::span<const std::uint8_t, 32> k_session, std::span<const std::uint8_t, 32> nonce,
    std::span<const std::uint8_t, 32> verifier_secret) noexcept {
  static constexpr std::string_view kLabel = "brelk-session-root-v4";
  // Held in a Secret because it contains copies of both secrets.
  brelk::Secret<96> ikm;
  std::copy(k_session.begin(), k_session.end(), ikm.data());
  // The offsets 0, 32 and 64 are part of the derivation; swapping two inputs gives another root.
  std::copy(nonce.begin(), nonce.end(), ikm.data() + 32);
  std::copy(verifier_secret.begin(), verifier_secret.end(), ikm.data() + 64);
  auto info = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size());
  auto root = qk_crypto_core::kdf::derive_key(std::nullopt, ikm.span(), info);
  if (!root) return std::unexpected(error::CascadeRejectReason::SessionRootDerivation);
  return std::move(*root);
}

}  // namespace vesk_core::session_root
