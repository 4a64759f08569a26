// The precomputation of one partial token: the two HKDF derivations and the
// two base multiplications of a token, done ahead of demand so that the
// request path does only the request-bound work.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "crypto_signcrypt/random.hpp"
#include "tqs_common/partial_token.hpp"
#include "tqs_common/session.hpp"

namespace vesk_tqs_common::precompute {

using vesk_tqs_common::partial_token::PartialToken;
using vesk_tqs_common::session::TqsSessionMaterial;

// A derivation failed; displays as "key derivation: " and its text.
struct PrecomputeError {
  std::string detail;
  std::string message() const { return "key derivation: " + detail; }
};

// HKDF-SHA-256 (no salt) of the session root under "brelk-token-enc-v4" ‖
// the identifier text, 32 bytes: the token's body key. Never fails in fact.
std::expected<brelk::Secret<32>, PrecomputeError> derive_k_tok(std::span<const std::uint8_t, 32> k_session_root,
                                                               std::string_view jti_text) noexcept;

// A fresh partial token of the session. Random bytes are drawn in this
// order: 16 (the identifier), 64 (the nonce scalar r), 12 (the body nonce).
// It is valid for 300 s from now.
std::expected<PartialToken, PrecomputeError> precompute_partial_token(
    const TqsSessionMaterial& material,
    qk_crypto_signcrypt::random::RandomSource& rng = qk_crypto_signcrypt::random::os_random());

}  // namespace vesk_tqs_common::precompute
