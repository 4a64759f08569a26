// The TQS session of the known-answer cases: root 01×32, the base point as
// the session key, verifier 02×32, epoch 7, session "42", audience "rs-a",
// client "cli-a", its privilege-signature key derived, a fresh PoP key.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "common/sha256.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "tqs_common/crypto.hpp"
#include "tqs_common/session.hpp"

namespace brelk_test {

inline vesk_tqs_common::session::TqsSessionMaterial known_tqs_material() {
  using qk_crypto_signcrypt::scalar::Scalar;
  vesk_tqs_common::session::TqsSessionMaterial m;
  m.audience = "rs-a";
  m.client_id = "cli-a";
  std::ranges::fill(m.k_session_root.span(), 1);
  m.session_id = 42;
  m.session_id_text = "42";
  std::ranges::fill(m.verifier_secret.span(), 2);
  m.policy_epoch = 7;
  m.aud_hash = brelk::sha256(std::string_view("rs-a"));
  m.sek_public = qk_crypto_signcrypt::ristretto::Point::base().compress();
  m.k_priv = *vesk_tqs_common::crypto::derive_k_priv(m.k_session_root.span(), 7, 42);
  m.pop_priv = brelk::Secret<32>(Scalar::random_nonzero(qk_crypto_signcrypt::random::os_random()).bytes());
  return m;
}

// The same session as the authenticator hands it to the precompute daemon
// (its PoP key is the daemon's own).
inline vesk_ipc::messages::auth_tqs::SetSessionContext known_session_context(std::string session = "42",
                                                                             std::string audience = "rs-a") {
  vesk_ipc::messages::auth_tqs::SetSessionContext c;
  c.session_id = std::move(session);
  std::memset(c.k_session_root.data(), 1, 32);
  c.sek_public = qk_crypto_signcrypt::ristretto::Point::base().compress();
  std::memset(c.verifier_secret.data(), 2, 32);
  c.policy_epoch = 7;
  c.audience.assign(audience.begin(), audience.end());
  c.client_id = {'c', 'l', 'i', '-', 'a'};
  return c;
}

}  // namespace brelk_test
