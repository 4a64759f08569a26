// The key derivations of the token core. Every per-token key comes from the
// session root and the token's identifier text alone, so whoever holds the
// root (the verifier) can recompute them from a token's header.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "common/secret.hpp"
#include "crypto_signcrypt/scalar.hpp"

namespace vesk_tqs_common::crypto {

using qk_crypto_signcrypt::scalar::Scalar;
using Bytes = std::span<const std::uint8_t>;
using Key32 = std::span<const std::uint8_t, 32>;

inline constexpr std::string_view kTokenSignLabel = "brelk-token-sign-v4";
inline constexpr std::string_view kTokenEncLabel = "brelk-token-enc-v4";
inline constexpr std::string_view kPrivSigLabel = "brelk-priv-sig-v4";

// An HKDF expand step failed (never with the fixed lengths used here).
struct ScalarError {
  std::string_view message() const noexcept { return "HKDF expand failed"; }
  friend bool operator==(const ScalarError&, const ScalarError&) = default;
};

// HKDF-SHA-256 (no salt) of the key material under `info`, 64 bytes, reduced
// wide modulo the group order. The 64 bytes are wiped before returning.
std::expected<Scalar, ScalarError> derive_scalar(Bytes ikm, Bytes info) noexcept;

// The token signing scalar: derive_scalar with info "brelk-token-sign-v4" ‖
// context (no separator, no length).
std::expected<Scalar, ScalarError> derive_tqs_sk(Key32 ikm, Bytes context) noexcept;

// The key of the body's privilege signature: HKDF-SHA-256 with salt = the
// policy epoch (u64 BE), info "brelk-priv-sig-v4" ‖ session id (u64 BE).
std::expected<brelk::Secret<32>, ScalarError> derive_k_priv(Key32 k_session_root, std::uint64_t policy_epoch,
                                                            std::uint64_t session_id) noexcept;

}  // namespace vesk_tqs_common::crypto
