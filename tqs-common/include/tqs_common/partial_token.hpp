// The precomputed material of one token: everything of a token that does not
// depend on the request it will be bound to. Moved, never copied, from the
// producer to a pool to one finalize step.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/secret.hpp"
#include "ipc/messages/precompute_jit.hpp"

namespace vesk_tqs_common::partial_token {

inline constexpr std::uint64_t kPartialTokenTtlSecs = 300;
inline constexpr std::size_t kJtiTextLen = 22;

// Fields in the order of the push message. k_tok, tqs_sk_bytes and
// r_tok_scalar_bytes wipe themselves on drop and on move-from; the rest is
// public.
struct PartialToken {
  brelk::Secret<32> k_tok;               // AES-256-GCM key of the body
  brelk::Secret<32> tqs_sk_bytes;        // canonical scalar x, the signing key
  std::array<std::uint8_t, 32> tqs_pk_bytes{};  // x·B
  std::array<std::uint8_t, 32> r_tok_bytes{};   // r·B
  brelk::Secret<32> r_tok_scalar_bytes;  // canonical scalar r
  std::array<std::uint8_t, 12> token_iv{};
  std::array<std::uint8_t, 16> jti{};
  std::uint64_t session_id = 0;
  std::uint64_t policy_epoch = 0;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;

  PartialToken() = default;
  PartialToken(PartialToken&&) noexcept = default;
  PartialToken& operator=(PartialToken&&) noexcept = default;
  PartialToken(const PartialToken&) = delete;
  PartialToken& operator=(const PartialToken&) = delete;

  void zeroize() noexcept {
    k_tok.wipe();
    tqs_sk_bytes.wipe();
    r_tok_scalar_bytes.wipe();
  }

  // The message that carries this token to a JIT; the secrets move into it.
  vesk_ipc::messages::precompute_jit::PartialTokenPushMessage into_push() &&;
  // The token a received push carries; the secrets move out of the message.
  static PartialToken from_push(vesk_ipc::messages::precompute_jit::PartialTokenPushMessage&& push);
};

// The identifier's text form: unpadded base64url of the 16 raw bytes, always
// 22 characters. It is the derivation context of the token's keys and stands
// in the token header.
std::array<char, kJtiTextLen> jti_text(const std::array<std::uint8_t, 16>& jti);

// Stock, as the precompute deals it and a JIT counts it, is the tokens with
// at least half of their validity window left. A token keeps its partial's
// expiry when it is minted and may wait out a human-approval hold (up to
// 120 s) before that, so an older token would hand out a short-lived one;
// pools that nobody draws from are renewed from this point on, not every
// tick.
inline std::uint64_t stale_at(const PartialToken& t) noexcept {
  return t.expires_at > t.issued_at ? t.expires_at - (t.expires_at - t.issued_at) / 2 : t.expires_at;
}
inline bool fresh_stock(const PartialToken& t, std::uint64_t now_secs) noexcept { return now_secs < stale_at(t); }

}  // namespace vesk_tqs_common::partial_token
