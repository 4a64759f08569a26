/*
 * Carries a partial token into a precompute push message and back, and renders its identifier as
 * text. into_push and from_push mirror each other field by field, so a field added to one must be
 * added to the other or it is lost on the way.
 */
#include "tqs_common/partial_token.hpp"

#include <algorithm>

#include "common/codec.hpp"

namespace vesk_tqs_common::partial_token {

namespace pj = vesk_ipc::messages::precompute_jit;

// Callable on an rvalue only: the secrets are moved out, so the source token must not be used
// afterwards.
pj::PartialTokenPushMessage PartialToken::into_push() && {
  pj::PartialTokenPushMessage m;
  m.k_tok = std::move(k_tok);
  m.tqs_sk_bytes = std::move(tqs_sk_bytes);
  m.tqs_pk_bytes = tqs_pk_bytes;
  m.r_tok_bytes = r_tok_bytes;
  m.r_tok_scalar_bytes = std::move(r_tok_scalar_bytes);
  m.token_iv = token_iv;
  m.jti = jti;
  m.session_id = session_id;
  m.policy_epoch = policy_epoch;
  m.issued_at = issued_at;
  m.expires_at = expires_at;
  return m;
}

PartialToken PartialToken::from_push(pj::PartialTokenPushMessage&& m) {
  PartialToken t;
  t.k_tok = std::move(m.k_tok);
  t.tqs_sk_bytes = std::move(m.tqs_sk_bytes);
  t.tqs_pk_bytes = m.tqs_pk_bytes;
  t.r_tok_bytes = m.r_tok_bytes;
  t.r_tok_scalar_bytes = std::move(m.r_tok_scalar_bytes);
  t.token_iv = m.token_iv;
  t.jti = m.jti;
  t.session_id = m.session_id;
  t.policy_epoch = m.policy_epoch;
  t.issued_at = m.issued_at;
  t.expires_at = m.expires_at;
  return t;
}

std::array<char, kJtiTextLen> jti_text(const std::array<std::uint8_t, 16>& jti) {
  const std::string text = brelk::codec::base64url_encode(jti);  // 16 bytes: 22 characters
  std::array<char, kJtiTextLen> out{};
  // Copies kJtiTextLen characters without checking the length, relying on the fixed 16-byte input.
  // The result has no terminating NUL, so readers must pass its size.
  std::copy_n(text.begin(), kJtiTextLen, out.begin());
  return out;
}

}  // namespace vesk_tqs_common::partial_token
