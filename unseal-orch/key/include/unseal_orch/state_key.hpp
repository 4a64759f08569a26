// The key that seals an agent's EIB state file, derived from the per-host
// master key and the agent's auth UUID. The authenticator and the
// orchestrator must compute it identically.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "common/secret.hpp"
#include "crypto_core/kdf.hpp"

namespace vesk_unseal_orch::state {

inline constexpr std::string_view kEibStateKeyLabel = "brelk-eib-refresh-storage-v1";

// HKDF-SHA256, salt 32 zero bytes, keying material the master key, info the
// 16 UUID bytes followed by the label (44 bytes), 32 bytes out.
std::expected<brelk::Secret<32>, qk_crypto_core::kdf::KdfError> derive_eib_state_key(
    std::span<const std::uint8_t, 32> master_key, std::span<const std::uint8_t, 16> auth_uuid) noexcept;

}  // namespace vesk_unseal_orch::state
