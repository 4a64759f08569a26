// The proof of possession that binds a token to one HTTP request. Transcript
// v2 (integers big-endian), 150 + J + M + U bytes:
//   "brelk-pop-transcript-v2" ‖ 00 ‖ session_id u64 ‖ J u16 ‖ jti (J)
//   ‖ aud_hash (32) ‖ M u16 ‖ method (M) ‖ U u16 ‖ url (U)
//   ‖ request_nonce (16) ‖ body_hash (32) ‖ tool_args_hash (32)
// The proof is a Schnorr signature of SHA-512(transcript) under the context
// "brelk-pop-transcript-v2".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "crypto_signcrypt/random.hpp"
#include "crypto_signcrypt/scalar.hpp"

namespace vesk_core::presentation {

// JtiTooLong, else MethodTooLong, else UrlTooLong when a field passes 65535
// bytes; exactly 65535 is accepted.
std::expected<std::vector<std::uint8_t>, error::PresentationError> build_pop_transcript_v2(
    std::uint64_t session_id, std::span<const std::uint8_t> jti, std::span<const std::uint8_t, 32> aud_hash,
    std::string_view method, std::string_view canonical_url, std::span<const std::uint8_t, 16> request_nonce,
    std::span<const std::uint8_t, 32> body_hash, std::span<const std::uint8_t, 32> tool_args_hash);

// R ‖ s of the signature of SHA-512(transcript) with the signing scalar.
std::expected<std::array<std::uint8_t, 64>, error::PresentationError> sign_pop_v2(
    const qk_crypto_signcrypt::scalar::Scalar& signing_scalar, std::uint64_t session_id,
    std::span<const std::uint8_t> jti, std::span<const std::uint8_t, 32> aud_hash, std::string_view method,
    std::string_view canonical_url, std::span<const std::uint8_t, 16> request_nonce,
    std::span<const std::uint8_t, 32> body_hash, std::span<const std::uint8_t, 32> tool_args_hash,
    qk_crypto_signcrypt::random::RandomSource& rng = qk_crypto_signcrypt::random::os_random());

}  // namespace vesk_core::presentation
