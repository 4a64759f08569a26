/*
 * Serialises a token body into one byte buffer by appending its members in a fixed order. The
 * three strings carry a 4-byte big-endian length first and the other members carry none, so a
 * reader must know their sizes. The extended form starts with the same bytes and adds the policy
 * signature and key when its extension is present and enabled.
 */
#include "core/extended_token_body.hpp"
#include "core/types.hpp"

namespace vesk_core::types {

namespace {

constexpr std::size_t kFixedSize = 164;

// Writes the highest byte first: value 258 in 4 bytes gives 0, 0, 1, 2.
void put_be(brelk::SecretBytes& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_string(brelk::SecretBytes& out, const brelk::SecretBytes& s) {
  put_be(out, static_cast<std::uint32_t>(s.size()), 4);
  out.append(s.span());
}

}  // namespace

TokenBody::~TokenBody() { brelk::secure_wipe(&policy_epoch, sizeof policy_epoch); }

brelk::SecretBytes TokenBody::to_bytes() const {
  brelk::SecretBytes out;
  out.reserve(kFixedSize + session_id.size() + client_id.size() + scope.size());
  out.append(reserved.span());
  out.append(verifier_secret.span());
  out.append(jti.span());
  put_string(out, session_id);
  put_string(out, client_id);
  put_string(out, scope);
  out.append(priv_sig.span());
  put_be(out, policy_epoch, 8);
  out.append(response_key.span());
  return out;
}

}  // namespace vesk_core::types

namespace vesk_core::extended_token_body {

brelk::SecretBytes ExtendedTokenBody::to_bytes() const {
  brelk::SecretBytes out = body.to_bytes();
  if (extension.has_value() && extension->enabled) {
    // Growing the buffer wipes the storage it leaves.
    out.append(extension->user_policy_sig);
    out.append(extension->user_sign_pk);
  }
  return out;
}

}  // namespace vesk_core::extended_token_body
