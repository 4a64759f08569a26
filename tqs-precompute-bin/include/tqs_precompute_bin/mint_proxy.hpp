// Tokens the authenticator asks for by audience, outside any tool call: a
// fresh partial token finalized for a request that stands for a proxy call
// to that audience.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "crypto_signcrypt/random.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "tqs_common/session.hpp"

namespace vesk_tqs_precompute_bin::runtime {

// Error answers that could not be delivered, over the life of the process.
extern std::atomic<std::uint64_t> DROPPED_MINT_ERR_FRAMES;

}  // namespace vesk_tqs_precompute_bin::runtime

namespace vesk_tqs_precompute_bin::mint_proxy {

using vesk_ipc::messages::auth_tqs::MintTokenForAudience;
using vesk_ipc::messages::auth_tqs::MintTokenForAudienceErr;

inline constexpr std::uint32_t kMaxTtlSecs = 3600;
inline constexpr std::uint16_t kCodeRefused = 2;    // the request or its intent was refused
inline constexpr std::uint16_t kCodeCannotMint = 4;  // the daemon could not mint

struct AudienceToken {
  std::vector<std::uint8_t> token;
  std::uint64_t session_id = 0;
  // When the token stops being accepted: the earlier of now + the clamped
  // ttl and the expiry in the token's own header.
  std::int64_t expires_at = 0;
  std::array<std::uint8_t, 32> intent_hash{};  // all zero: unbound
};

struct MintFailure {
  std::string message;
  std::uint16_t code = kCodeCannotMint;
};

// Mints one token for the audience the request names. opt_out is true when
// the deployment opted out of intent binding or the mint policy does not
// require intent capture.
std::expected<AudienceToken, MintFailure> mint_token_for_audience(
    const MintTokenForAudience& request, const vesk_tqs_common::session::TqsSessionMaterial& material,
    const std::optional<vesk_tqs_common::session::CachedIntent>& cached_intent, bool opt_out,
    qk_crypto_signcrypt::random::RandomSource& rng = qk_crypto_signcrypt::random::os_random());

// The body of a type-35 answer; a message too long to encode counts as a
// dropped answer and gives "encode MintTokenForAudienceErr: …".
std::expected<vesk_ipc::messages::Body, brelk::Error> encode_mint_err_counted(const MintTokenForAudienceErr& err);

}  // namespace vesk_tqs_precompute_bin::mint_proxy
