// Schnorr signatures over Ristretto255 with SHA-512, each made under a fixed
// context label that keeps one use's signatures from passing for another's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "crypto_signcrypt/random.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "crypto_signcrypt/scalar.hpp"

namespace vesk_crypto::schnorr_sig {

using qk_crypto_signcrypt::random::RandomSource;
using qk_crypto_signcrypt::ristretto::Keypair;
using qk_crypto_signcrypt::ristretto::Point;
using qk_crypto_signcrypt::scalar::Scalar;
using Bytes = std::span<const std::uint8_t>;

// The context labels in use (ASCII, no terminator).
inline constexpr std::string_view kPolicyBundleContext = "brelk-vesk-policy-bundle-v1";
inline constexpr std::string_view kClassManifestContext = "brelk-class-manifest-v2";
inline constexpr std::string_view kRsAllowlistContext = "brelk-rsallowlist-v1";
inline constexpr std::string_view kSpkSigContext = "brelk-vesk-spk-sig-v3";
inline constexpr std::string_view kEnrollPopContext = "brelk-vesk-enroll-pop-v1";
inline constexpr std::string_view kRenewalPopContext = "brelk-vesk-agent-rex3dh-pop-v1";
inline constexpr std::string_view kPopTranscriptContext = "brelk-pop-transcript-v2";

// R (compressed, as received) and a canonical s.
struct SchnorrSignature {
  std::array<std::uint8_t, 32> r{};
  Scalar s;

  // R ‖ s.
  std::array<std::uint8_t, 64> to_bytes() const noexcept;
  // Nothing when s is not canonical; R is not decoded here.
  static std::optional<SchnorrSignature> from_bytes(std::span<const std::uint8_t, 64> bytes) noexcept;
  // The same for a buffer of any length: nothing unless it is exactly 64 bytes.
  static std::optional<SchnorrSignature> from_bytes(Bytes bytes) noexcept;
};

// c = wide reduction of SHA-512(context ‖ R ‖ P ‖ message).
Scalar compute_sig_challenge(std::string_view context, std::span<const std::uint8_t, 32> r,
                             std::span<const std::uint8_t, 32> p, Bytes message) noexcept;

// Signs with secret x. The nonce is hedged: k = H(z ‖ x ‖ context ‖ message)
// with 32 fresh random bytes z, so a weak random source alone does not
// reveal x. Cannot fail. Computes the public point x·B for the challenge;
// a caller that holds the key pair uses the form below.
SchnorrSignature schnorr_sign(const Scalar& x, Bytes message, std::string_view context,
                              RandomSource& rng = qk_crypto_signcrypt::random::os_random()) noexcept;
// The same signature with the key pair's own public point (a key pair always
// holds public = secret·B), saving one base multiplication.
SchnorrSignature schnorr_sign(const Keypair& key, Bytes message, std::string_view context,
                              RandomSource& rng = qk_crypto_signcrypt::random::os_random()) noexcept;

// True only when s·B = R + c·P, R decodes and neither R nor P is the
// identity.
bool schnorr_verify(const Point& p, Bytes message, std::string_view context, const SchnorrSignature& sig) noexcept;

}  // namespace vesk_crypto::schnorr_sig
