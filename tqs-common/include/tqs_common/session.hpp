// The key material both TQS daemons hold for the current session, and the
// session's claimed intent as last announced by the authenticator.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/secret.hpp"

namespace vesk_tqs_common::session {

// The numeric session id of a session-id text: the text read as a decimal
// u64 (one optional leading "+"), else SipHash-1-3 under the all-zero key of
// the text's bytes followed by one 0xFF byte.
std::uint64_t session_id_number(std::string_view text);

// Built once per session; afterwards only policy_epoch and k_priv change,
// together, on an epoch rotation. The secrets wipe themselves when the
// record is dropped or moved from; zeroize() is the same wipe on demand.
struct TqsSessionMaterial {
  std::string audience;
  std::string client_id;
  brelk::Secret<32> k_session_root;  // input of every per-token derivation
  std::uint64_t session_id = 0;
  // The session-id text as handed over; the token body carries it. A JIT
  // seeded without one uses the decimal text of session_id.
  std::string session_id_text;
  brelk::Secret<32> verifier_secret;
  std::uint64_t policy_epoch = 0;
  std::array<std::uint8_t, 32> aud_hash{};    // SHA-256 of audience
  std::array<std::uint8_t, 32> sek_public{};  // compressed Ristretto255 point
  brelk::Secret<32> k_priv;                   // key of the body's privilege signature
  brelk::Secret<32> pop_priv;                 // canonical scalar of the proof-of-possession key

  // A second owner of the same material (a request's snapshot).
  TqsSessionMaterial clone() const {
    TqsSessionMaterial m;
    m.audience = audience;
    m.client_id = client_id;
    m.k_session_root = k_session_root.clone();
    m.session_id = session_id;
    m.session_id_text = session_id_text;
    m.verifier_secret = verifier_secret.clone();
    m.policy_epoch = policy_epoch;
    m.aud_hash = aud_hash;
    m.sek_public = sek_public;
    m.k_priv = k_priv.clone();
    m.pop_priv = pop_priv.clone();
    return m;
  }

  void zeroize() noexcept {
    k_session_root.wipe();
    verifier_secret.wipe();
    k_priv.wipe();
    pop_priv.wipe();
  }
};

// The session's claimed intent. Copies are deep.
struct CachedIntent {
  std::string user_raw_intent;
  std::string intent_hash_hex;  // as received, 64 hex characters
  std::uint64_t session_id = 0;
  std::array<std::uint8_t, 32> intent_hash{};
  std::uint64_t issued_at = 0;
  std::uint64_t policy_epoch = 0;
  std::uint64_t policy_seq = 0;
  std::optional<std::array<std::uint8_t, 16>> txn_id;

  // 64 hex digits of either case to 32 bytes. The first failing rule is
  // reported: "expected 64-char hex intent hash, got {n} chars" (n in bytes),
  // then "expected hex digits only in intent hash".
  static std::expected<std::array<std::uint8_t, 32>, brelk::Error> parse_intent_hash(std::string_view text);
};

}  // namespace vesk_tqs_common::session
