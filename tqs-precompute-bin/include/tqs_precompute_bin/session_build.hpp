// The precompute's session material from the authenticator's hand-over, and
// the session message each JIT seat is given from it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "crypto_signcrypt/random.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "ipc/messages/precompute_jit.hpp"
#include "tqs_common/session.hpp"

namespace vesk_tqs_precompute_bin::validation {

enum class PrecomputeRequestError { EmptyAudience, EmptyClientId };

// "audience must be non-empty", "client_id must be non-empty".
std::string_view message(PrecomputeRequestError e);
// "EMPTY_AUDIENCE", "EMPTY_CLIENT_ID".
std::string_view code(PrecomputeRequestError e);

// Empty, or only space, tab, line feed, form feed and carriage return
// (a vertical tab, other controls and bytes from 0x80 count as content).
bool is_blank(std::string_view bytes);

}  // namespace vesk_tqs_precompute_bin::validation

namespace vesk_tqs_precompute_bin::runtime {

// The hand-over record out of the authenticator's first message; any other
// message is refused as "expected SetSessionContext, got " and its rendering.
std::expected<vesk_ipc::messages::auth_tqs::SetSessionContext, brelk::Error> take_set_session_context(
    vesk_ipc::messages::auth_tqs::AuthTqsMessage message);

// The material of a session hand-over: a blank audience, then a blank client
// id, is refused ("EMPTY_AUDIENCE: audience must be non-empty", logged at
// ERROR); a failed derivation gives "derive_k_priv: …". The PoP key is
// fresh. sek_id and tqs_secret are not kept.
std::expected<vesk_tqs_common::session::TqsSessionMaterial, brelk::Error> build_session_material(
    const vesk_ipc::messages::auth_tqs::SetSessionContext& context,
    qk_crypto_signcrypt::random::RandomSource& rng = qk_crypto_signcrypt::random::os_random());

// The SessionInit a JIT seat is given: copies of the material's session,
// keys and texts, the session-id text included.
vesk_ipc::messages::precompute_jit::SessionInitMessage session_init_message(
    const vesk_tqs_common::session::TqsSessionMaterial& material);

}  // namespace vesk_tqs_precompute_bin::runtime
