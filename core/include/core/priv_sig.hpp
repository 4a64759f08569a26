#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vesk_core::priv_sig {

// HMAC-SHA-256 of the message under the 32-byte key. Cannot fail.
std::array<std::uint8_t, 32> compute_priv_sig(std::span<const std::uint8_t, 32> key,
                                              std::span<const std::uint8_t> message) noexcept;

}  // namespace vesk_core::priv_sig
