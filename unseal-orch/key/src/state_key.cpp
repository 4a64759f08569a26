/*
 * Derives the state-file key by binding the agent's UUID and a fixed label into the HKDF info, so
 * each agent gets its own key from one master key.
 */
#include "unseal_orch/state_key.hpp"

#include <algorithm>
#include <array>

namespace vesk_unseal_orch::state {

std::expected<brelk::Secret<32>, qk_crypto_core::kdf::KdfError> derive_eib_state_key(
    std::span<const std::uint8_t, 32> master_key, std::span<const std::uint8_t, 16> auth_uuid) noexcept {
  std::array<std::uint8_t, 16 + kEibStateKeyLabel.size()> info{};
  std::copy(auth_uuid.begin(), auth_uuid.end(), info.begin());
  // The label starts right after the UUID's 16 bytes; moving or reordering either part changes
  // every derived key.
  std::copy(kEibStateKeyLabel.begin(), kEibStateKeyLabel.end(), info.begin() + 16);
  return qk_crypto_core::kdf::derive_key(std::nullopt, master_key, info);
}

}  // namespace vesk_unseal_orch::state
