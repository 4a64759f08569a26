/*
 * Turns a precomputed partial token and one request into a sealed, signed token with a proof of
 * possession. Every check that can refuse the request runs first and hands the partial token back;
 * once its keys are about to be used it is consumed, and a later failure returns only a reason.
 * The header fields, identity binding and mandate form one associated data that both the seal and
 * the signature cover, so these values must be settled before sealing and stay unchanged until the
 * token is encoded. The intent hash found during the checks leaves with the result.
 */
#include "tqs_common/finalize.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "common/log.hpp"
#include "common/sha256.hpp"
#include "core/error.hpp"
#include "core/mint_error.hpp"
#include "core/extended_token_body.hpp"
#include "core/presentation.hpp"
#include "core/priv_sig.hpp"
#include "core/tbac.hpp"
#include "crypto/token_schnorr.hpp"
#include "crypto_core/aead.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "json/reader.hpp"
#include "tqs_common/clock.hpp"
#include "wire/token.hpp"

namespace vesk_tqs_common::finalize {

namespace pt = vesk_tqs_common::partial_token;
using qk_crypto_signcrypt::ristretto::Keypair;
using qk_crypto_signcrypt::ristretto::Point;
using qk_crypto_signcrypt::scalar::Scalar;

namespace {

// Both the value returned for an unbound token and the value a claimed hash is forbidden to have.
const std::array<std::uint8_t, 32> kUnbound{};

// For use only while the partial token is still whole, since ownership goes back to the caller
// inside the outcome.
pt::MintOutcome refuse(std::string reason, PartialToken&& partial) {
  return pt::RejectedPreCrypto{std::move(reason), std::move(partial)};
}

// For use once the partial token has been moved into the local that consumes it; there is nothing
// left to hand back.
pt::MintOutcome fail(std::string reason) { return pt::RejectedPostCrypto{std::move(reason)}; }

// A non-delegated scope must not claim a parent: that would let a token
// pass as a narrowed child of a scope it was never derived from.
bool parent_hash_without_delegation(std::string_view scope) {
  // Either a nonzero depth or a nonempty chain counts as delegation. Depth 0 with no chain and a
  // parent hash returns true and is refused; depth 1 with the same hash passes.
  auto c = vesk_core::tbac::read_privilege_classifier(scope);
  if (!c) return false;  // not a classifier: nothing to check here
  const bool delegated = (c->delegation_depth && *c->delegation_depth != 0) ||
                         (c->delegation_chain && !c->delegation_chain->empty());
  return !delegated && c->parent_scope_hash.has_value();
}

// Compares against max - b so that the test itself cannot overflow. With b = 300, a value of a
// within 300 of the maximum gives the maximum instead of wrapping to a small time.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Changes only the bytes a to z, whatever the locale, so the proof signs the same text for "post"
// and "POST".
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

}  // namespace

// Returns the hash to report with the token, or the refusal reason. The opt-out matters only when
// no hash is claimed: a claimed one must still parse, have a cached intent and equal it. The zero
// check comes last, so a claimed zero hash meets it only if the cached hash is zero too; otherwise
// it is already a mismatch.
std::expected<std::array<std::uint8_t, 32>, brelk::Error> validate_intent(
    const std::optional<std::string>& claimed_intent_hash, const IntentEnforcement& intent) {
  if (!claimed_intent_hash) {
    if (!intent.explicit_opt_out) return std::unexpected(brelk::Error("IntentCaptureRequired"));
    brelk::log::warn(brelk::log::kAuditTarget,
                     "minting an EXPLICITLY-UNBOUND token (no claimed intent) under "
                     "IntentBindingPolicy::ExplicitOptOut — this token will execute at flight without an intent "
                     "check (F-2 audited opt-out).",
                     {brelk::log::field("event", "tqs.mint.intent_unbound_opt_out")});
    return kUnbound;
  }
  auto claimed = CachedIntent::parse_intent_hash(*claimed_intent_hash);
  if (!claimed) return std::unexpected(brelk::Error("IntentHashMalformed: " + claimed.error().message()));
  if (!intent.cached_intent) return std::unexpected(brelk::Error("IntentClaimedButNotCached"));
  if (*claimed != intent.cached_intent->intent_hash) return std::unexpected(brelk::Error("IntentHashMismatch"));
  // The all-zero hash marks an unbound token; a bound one may never carry it.
  if (*claimed == kUnbound)
    return std::unexpected(brelk::Error("IntentHashSentinelCollision: intent hash equals the unbound sentinel"));
  return intent.cached_intent->intent_hash;
}

// Takes the partial token by value, so the caller holds it again only through RejectedPreCrypto.
// The session material is read and cloned, never changed. The numbered steps depend on their
// order: any new check that may refuse belongs before the move into `used`.
MintOutcome finalize_token(PartialToken partial, const FinalizeRequest& req, const TqsSessionMaterial& material,
                           std::span<const std::uint8_t, 32> response_key, const IntentEnforcement& intent,
                           qk_crypto_signcrypt::random::RandomSource& rng) {
  // 1-3: the request's shape.
  if (req.request_format != 0) {
    // With two hex digits the text is 71 characters plus the terminator, which fits in 80.
    char text[80];
    std::snprintf(text, sizeof text, "request_format 0x%02x rejected; only Json (0x00) supported in base v6.0.0",
                  req.request_format);
    return refuse(text, std::move(partial));
  }
  if (req.requested_scope.empty()) return refuse("empty requested_scope", std::move(partial));
  if (req.target_rs_url.empty()) return refuse("empty target_rs_url", std::move(partial));
  // 4: delegation consistency.
  if (parent_hash_without_delegation(req.requested_scope))
    return refuse(
        "parent_scope_hash set on a non-delegated scope (delegation_depth==0, no delegation_chain) — CS §29.2",
        std::move(partial));
  // 5: intent.
  auto intent_hash = validate_intent(req.claimed_intent_hash, intent);
  if (!intent_hash) return refuse(intent_hash.error().message(), std::move(partial));
  // 6: identity binding.
  if (!req.idp_binding && req.idp_binding_requirement != IdpBindingRequirement::None)
    return refuse("IdpTokenInvalid: agent_class requires an idp_binding (" +
                      std::string(vesk_core::idp_binding::debug_name(req.idp_binding_requirement)) +
                      ") but none was staged — refusing to mint a no-binding token (CS §48.7 / §48.4)",
                  std::move(partial));
  // A binding is checked whenever it is present, even if the class does not require one, because
  // it is then embedded in the scope and added to the associated data.
  if (req.idp_binding) {
    auto doc = vesk_json::parse_generic(req.requested_scope);
    if (!doc || !doc->is_object())
      return refuse("IdpTokenInvalid: idp_binding present but requested_scope is not a JSON object — cannot embed "
                    "the §48.3 top-level sibling (CS §48.4)",
                    std::move(partial));
  }
  // 7: mandate gate.
  if (auto gate = check_mandate(req.mandate, req.requested_scope, req.idp_binding_requirement, req.idp_binding); !gate)
    return refuse(gate.error().reason(), std::move(partial));

  // 8: the validity window restarts now and never grows.
  const std::uint64_t ttl = partial.expires_at > partial.issued_at ? partial.expires_at - partial.issued_at : 0;
  const std::uint64_t now = vesk_tqs_common::clock::now_secs();
  // Example: issued at 1000, expiring at 1300, finalized at 1200. The length is 300, now plus
  // length is 1500, and the earlier 1300 stays, so the token runs from 1200 to 1300. A window that
  // was empty or reversed has length 0, ends no later than now and is refused just below. Refusals
  // from here on return the partial token with these new times.
  partial.issued_at = now;
  partial.expires_at = std::min(partial.expires_at, saturating_add(now, ttl));
  // A partial token held past its window (a long approval hold) would give a
  // token that expires before it was issued.
  if (partial.expires_at <= now)
    return refuse("PartialTokenExpired: partial token window ended before finalization (expires_at " +
                      std::to_string(partial.expires_at) + " <= now " + std::to_string(now) + ")",
                  std::move(partial));

  // 9-10: the header.
  const auto jti_chars = pt::jti_text(partial.jti);
  // The copy writes 22 characters, so the wire constant must not be smaller than the partial
  // token's own text length.
  std::array<std::uint8_t, vesk_wire::token::kJtiTextLen> jti_text{};
  std::copy(jti_chars.begin(), jti_chars.end(), jti_text.begin());
  // The tags 3, 1, 3 and these fields are written again into the wire token below. Both places
  // must agree, or the header sent would differ from the one sealed and signed. The times must
  // therefore already be the restarted ones.
  const auto base_aad = vesk_wire::token::build_token_aad(3, 1, 3, partial.session_id, partial.token_iv,
                                                          partial.issued_at, partial.expires_at,
                                                          partial.policy_epoch, req.aud_hash, jti_text);
  // 11-12: the scope the token carries and its privilege signature.
  std::optional<OrgMandateReference> reference;
  // Only a resolved mandate leaves a reference; in the other cases it stays empty. The same
  // reference goes into the scope and into the associated data.
  if (const auto* r = std::get_if<MandateResolved>(&req.mandate)) reference = r->reference;
  // The signature must cover the rewritten scope, not the requested one, because the rewritten
  // bytes are what the body carries. The span below points into this string, so the string has to
  // outlive it and stay unmodified.
  const std::string scope = rewrite_per_rs_block(req.requested_scope, partial.policy_epoch, req.scope_ceiling,
                                                 req.ceiling_embed, req.ciba_approval, req.idp_binding, reference);
  const auto scope_bytes = std::span(reinterpret_cast<const std::uint8_t*>(scope.data()), scope.size());
  brelk::Secret<32> priv_sig(vesk_core::priv_sig::compute_priv_sig(material.k_priv.span(), scope_bytes));

  // 13: the body.
  vesk_core::extended_token_body::ExtendedTokenBody body;
  // Cloned because the material is const here and must keep its own secret for later tokens.
  body.body.verifier_secret = material.verifier_secret.clone();
  body.body.jti = brelk::Secret<16>(partial.jti);
  body.body.session_id = brelk::SecretBytes::from_string(material.session_id_text);
  body.body.client_id = brelk::SecretBytes::from_string(material.client_id);
  body.body.scope = brelk::SecretBytes(scope_bytes);
  body.body.priv_sig = std::move(priv_sig);
  body.body.policy_epoch = partial.policy_epoch;
  body.body.response_key = brelk::Secret<32>(response_key);
  // Shared by the two refusals below, for a signer that is unavailable and for a zero key.
  const std::string signer_unavailable(vesk_core::error::message(vesk_core::error::MintError::AdminSignerUnavailable));
  if (std::holds_alternative<UserSignatureSignerUnavailable>(req.user_signature))
    return refuse(signer_unavailable, std::move(partial));
  if (const auto* us = std::get_if<UserSignatureRequired>(&req.user_signature)) {
    // An all-zero key would let any signature pass as the admin's.
    if (us->user_sign_pk == std::array<std::uint8_t, 32>{})
      return refuse(signer_unavailable + ": user_sign_pk is the forbidden zero-vector sentinel (v7.1.0 §16.5)",
                    std::move(partial));
    body.extension = vesk_core::extended_token_body::UserSignatureExtension{us->signature, true, us->user_sign_pk};
  }
  brelk::SecretBytes plaintext = body.to_bytes();
  // The token is its header and the sealed body, which is as long as the
  // plaintext: a token its answer could not carry is refused while the
  // partial token is still whole.
  const std::size_t token_len = vesk_wire::token::kHeaderLen + plaintext.size();
  // A token of exactly the limit passes, and without a limit the length is not checked.
  if (req.max_token_len && token_len > *req.max_token_len)
    return refuse(std::string(kTokenTooLarge) + ": the token would be " + std::to_string(token_len) +
                      " bytes; the answer that carries it holds at most " + std::to_string(*req.max_token_len),
                  std::move(partial));

  // 14-15: the associated data, with the binding and mandate blocks.
  auto aad = vesk_core::idp_binding::assemble_aad_for_crypto(base_aad, req.idp_binding);
  if (!aad)
    return refuse("IdpTokenInvalid: AAD_for_crypto assembly failed (CS §48.3): " + aad.error().message(),
                  std::move(partial));
  // Folding comes after the identity binding, and its result is what both the seal and the
  // signature use. Changing it between those two steps would make them cover different data.
  auto final_aad = vesk_core::mandate::fold_aad_mandate_block(std::move(*aad), reference);
  if (!final_aad)
    return refuse("MandateInvalid (0x0046): AAD_mandate_block fold failed (CS §49.6.1): " +
                      final_aad.error().message(),
                  std::move(partial));

  // 16 onwards consume the partial token: it is wiped when this returns.
  const PartialToken used = std::move(partial);
  std::vector<std::uint8_t> ciphertext(plaintext.size());
  std::array<std::uint8_t, 16> tag{};
  // AES-GCM must not use one key and nonce for two plaintexts. Consuming the partial token before
  // this call keeps its key and nonce from being offered for a second body.
  if (!qk_crypto_core::aead::seal_detached(used.k_tok.span(), used.token_iv, plaintext.span(), *final_aad,
                                           ciphertext, tag))
    return fail("AEAD encrypt failed: aead::Error");
  plaintext.clear();

  // 17-20: the token signature, over a fresh hedged nonce (never the
  // precomputed r, which travelled to the JIT with the token).
  auto keypair = Keypair::from_secret_bytes(used.tqs_sk_bytes.span());
  if (!keypair) return fail("tqs_keypair reconstruction failed");
  const auto sek = Point::decode(std::span<const std::uint8_t, 32>(material.sek_public));
  if (!sek) return fail("sek_public: decompression failed");
  auto nonce = vesk_crypto::token_schnorr::generate_token_nonce(*keypair, material.verifier_secret.span(),
                                                                used.session_id, rng);
  // This one point is both signed over and written to the header, so the two uses cannot diverge.
  const Point r_tok = nonce.r_tok;
  // Signing follows sealing because it covers the tag and the ciphertext. It takes over the nonce
  // scalar, which must serve for one signature only: two signatures under one Schnorr nonce reveal
  // the signing key.
  Scalar sigma = vesk_crypto::token_schnorr::finalize_token_signature(
      std::move(nonce.k), r_tok, *keypair, *sek, material.verifier_secret.span(), tag, ciphertext, used.issued_at,
      *final_aad);
  keypair->zeroize();

  // 21: the wire token.
  vesk_wire::token::ParsedToken wire;
  wire.wire_tag_0 = 3;
  wire.wire_tag_1 = 1;
  wire.wire_tag_2 = 3;
  wire.session_id = used.session_id;
  wire.token_iv = used.token_iv;
  wire.issued_at = used.issued_at;
  wire.expires_at = used.expires_at;
  wire.policy_epoch = used.policy_epoch;
  wire.aud_hash = req.aud_hash;
  wire.jti = jti_text;
  wire.r_tok = r_tok;
  wire.body_tag = tag;
  wire.sigma_tok = std::move(sigma);
  // The ciphertext can be moved only now, after the signature has read it.
  wire.body = std::move(ciphertext);
  std::vector<std::uint8_t> token = vesk_wire::token::encode_token(wire);

  // 22-24: the proof of possession of this request.
  auto pop_key = Scalar::from_canonical_bytes(material.pop_priv.span());
  // A failure from here on also discards the finished token, since a token is returned only
  // together with its proof.
  if (!pop_key) return fail("pop_priv: non-canonical scalar (session material malformed)");
  // Absent and empty arguments both leave 32 zero bytes, not the SHA-256 of an empty string.
  std::array<std::uint8_t, 32> tool_args_hash{};
  if (req.tool_arguments && !req.tool_arguments->empty()) tool_args_hash = brelk::sha256(*req.tool_arguments);
  // Ties the token's session and identifier to this request's method, URL, nonce, body hash and
  // arguments, so the proof belongs to this request and not to the token alone.
  auto pop = vesk_core::presentation::sign_pop_v2(*pop_key, used.session_id, used.jti, req.aud_hash,
                                                  upper_ascii(req.method), req.target_rs_url, req.request_nonce,
                                                  req.body_hash, tool_args_hash, rng);
  if (!pop) return fail("sign_pop_v2: " + std::string(vesk_core::error::name(pop.error())));

  // 25.
  return pt::Minted{std::move(token), brelk::Secret<32>(response_key), *intent_hash, *pop};
}

}  // namespace vesk_tqs_common::finalize
