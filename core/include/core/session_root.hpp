#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "common/secret.hpp"
#include "core/mint_error.hpp"

namespace vesk_core::session_root {

// K_session_root = HKDF-SHA256(salt 32 zero bytes, ikm a ‖ b ‖ c (96 bytes),
// info "brelk-session-root-v4"), 32 bytes. A derivation failure (impossible
// at this length) is SessionRootDerivation.
std::expected<brelk::Secret<32>, error::CascadeRejectReason> derive_k_session_root(
    std::span<const std::uint8_t, 32> k_session, std::span<const std::uint8_t, 32> nonce,
    std::span<const std::uint8_t, 32> verifier_secret) noexcept;

}  // namespace vesk_core::session_root
