// The binary token body: what the token carries encrypted after its header,
// the session's verifier secret and the response key among it.
#pragma once

#include <cstdint>

#include "common/secret.hpp"

namespace vesk_core::types {

// Every field lives in zeroizing storage and is wiped when the body is
// dropped; the three byte strings over their whole capacity.
struct TokenBody {
  brelk::Secret<32> reserved;         // left zero by the minting step
  brelk::Secret<32> verifier_secret;  // the session's verifier secret
  brelk::Secret<16> jti;              // the token id, raw bytes
  brelk::SecretBytes session_id;      // the session text, stored as given
  brelk::SecretBytes client_id;       // the session's client id, UTF-8
  brelk::SecretBytes scope;           // the token's scope as serialized JSON
  brelk::Secret<32> priv_sig;         // HMAC-SHA-256 of the scope under k_priv
  std::uint64_t policy_epoch = 0;     // the session's policy epoch
  brelk::Secret<32> response_key;     // key material of request/response sealing

  TokenBody() = default;
  TokenBody(const TokenBody&) = default;
  TokenBody& operator=(const TokenBody&) = default;
  TokenBody(TokenBody&&) noexcept = default;
  TokenBody& operator=(TokenBody&&) noexcept = default;
  ~TokenBody();

  // The serialized body, 164 + A + B + C bytes (A, B, C the lengths of
  // session_id, client_id and scope): the fixed fields in declaration order,
  // each byte string after its u32 big-endian length, policy_epoch as a u64
  // big-endian. The strings are bounded far below 4 GiB by every frame that
  // carries them.
  brelk::SecretBytes to_bytes() const;
};

}  // namespace vesk_core::types
