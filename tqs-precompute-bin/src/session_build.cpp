/*
 * Turns the session context received over IPC into the session material used for minting, then
 * into the init message for a JIT. Control runs in that order: the context is moved out of its
 * request envelope, the audience and client id are checked for blankness, and only then are keys
 * derived and secrets copied. A refusal is logged under a stable code and returned as an error
 * value. The init message is built from finished material and takes its own copies, so one
 * material can serve several messages.
 */
#include "tqs_precompute_bin/session_build.hpp"

#include "common/log.hpp"
#include "common/sha256.hpp"
#include "crypto_signcrypt/scalar.hpp"
#include "ipc/messages/render.hpp"
#include "tqs_common/crypto.hpp"

namespace vesk_tqs_precompute_bin::validation {

// Only EmptyAudience is tested, so a further enumerator would be reported as an empty client id
// here and in code() until both are extended.
std::string_view message(PrecomputeRequestError e) {
  return e == PrecomputeRequestError::EmptyAudience ? "audience must be non-empty" : "client_id must be non-empty";
}

std::string_view code(PrecomputeRequestError e) {
  return e == PrecomputeRequestError::EmptyAudience ? "EMPTY_AUDIENCE" : "EMPTY_CLIENT_ID";
}

// Empty input counts as blank too, since the search finds nothing. Only these five ASCII
// characters are skipped, so a lone NUL or vertical tab is not blank.
bool is_blank(std::string_view bytes) {
  return bytes.find_first_not_of(std::string_view(" \t\n\f\r")) == std::string_view::npos;
}

}  // namespace vesk_tqs_precompute_bin::validation

namespace vesk_tqs_precompute_bin::runtime {

namespace v = validation;
using vesk_tqs_common::session::TqsSessionMaterial;

namespace {

// The view borrows the vector's storage and must not outlive it; build_session_material copies it
// into a std::string before keeping it.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Logs and builds the error in one step, so a refusal cannot be returned unlogged. The text reads
// "EMPTY_CLIENT_ID: client_id must be non-empty".
brelk::Error rejected(v::PrecomputeRequestError e) {
  brelk::log::error("vesk_tqs_precompute_bin::runtime", "SetSessionContext rejected: " + std::string(v::message(e)),
                    {brelk::log::field("code", v::code(e))});
  return brelk::Error(std::string(v::code(e)) + ": " + std::string(v::message(e)));
}

}  // namespace

std::expected<vesk_ipc::messages::auth_tqs::SetSessionContext, brelk::Error> take_set_session_context(
    vesk_ipc::messages::auth_tqs::AuthTqsMessage message) {
  namespace at = vesk_ipc::messages::auth_tqs;
  // The message was taken by value, so the context can be moved out without copying its secrets.
  // When either level holds another alternative nothing has been moved, and the whole message is
  // still there to render.
  if (auto* request = std::get_if<at::AuthTqsRequest>(&message.value))
    if (auto* context = std::get_if<at::SetSessionContext>(&request->value)) return std::move(*context);
  // The rendering shows key material by its length only.
  return std::unexpected(brelk::Error("expected SetSessionContext, got " + vesk_ipc::messages::render(message)));
}

std::expected<TqsSessionMaterial, brelk::Error> build_session_material(
    const vesk_ipc::messages::auth_tqs::SetSessionContext& context, qk_crypto_signcrypt::random::RandomSource& rng) {
  // A blank audience or client id would mint tokens no resource server
  // could place.
  if (v::is_blank(as_text(context.audience))) return std::unexpected(rejected(v::PrecomputeRequestError::EmptyAudience));
  if (v::is_blank(as_text(context.client_id)))
    return std::unexpected(rejected(v::PrecomputeRequestError::EmptyClientId));
  TqsSessionMaterial m;
  // Set before derive_k_priv, which takes this number along with the root and the policy epoch.
  m.session_id = vesk_tqs_common::session::session_id_number(context.session_id);
  auto k_priv = vesk_tqs_common::crypto::derive_k_priv(context.k_session_root.span(), context.policy_epoch,
                                                       m.session_id);
  if (!k_priv) return std::unexpected(brelk::Error("derive_k_priv: " + std::string(k_priv.error().message())));
  m.audience = std::string(as_text(context.audience));
  m.client_id = std::string(as_text(context.client_id));
  // Hashes the audience exactly as received: " rs-a" passes the blank check with its space and
  // hashes differently from "rs-a".
  m.aud_hash = brelk::sha256(m.audience);
  m.session_id_text = context.session_id;
  m.k_session_root = context.k_session_root.clone();
  m.verifier_secret = context.verifier_secret.clone();
  m.policy_epoch = context.policy_epoch;
  m.sek_public = context.sek_public;
  m.k_priv = std::move(*k_priv);
  // A zero scalar is drawn again: its proofs would be forgeable.
  m.pop_priv = brelk::Secret<32>(qk_crypto_signcrypt::scalar::Scalar::random_nonzero(rng).bytes());
  return m;
}

// The session root and the audience hash are not copied into the message. Secrets are cloned,
// which leaves the material intact for the next caller.
vesk_ipc::messages::precompute_jit::SessionInitMessage session_init_message(const TqsSessionMaterial& material) {
  vesk_ipc::messages::precompute_jit::SessionInitMessage m;
  m.session_id = material.session_id;
  m.policy_epoch = material.policy_epoch;
  m.k_priv = material.k_priv.clone();
  m.verifier_secret = material.verifier_secret.clone();
  m.sek_public_bytes = material.sek_public;
  m.pop_priv = material.pop_priv.clone();
  m.audience.assign(material.audience.begin(), material.audience.end());
  m.client_id.assign(material.client_id.begin(), material.client_id.end());
  m.session_id_text = material.session_id_text;
  return m;
}

}  // namespace vesk_tqs_precompute_bin::runtime
