// The finalize step: its refusals (with the partial token handed back), the
// validity window, the mandate gate's texts, and a minted token checked by
// independent peers: python3 cryptography opens the body under a key it
// derives itself, @noble/curves verifies the token signature and the proof
// of possession.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "core/idp_binding.hpp"
#include "core/mandate.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "peer_process.hpp"
#include "tqs_material.hpp"
#include "tqs_common/clock.hpp"
#include "tqs_common/crypto.hpp"
#include "tqs_common/finalize.hpp"
#include "tqs_common/precompute.hpp"

namespace {

namespace pt = vesk_tqs_common::partial_token;
using namespace vesk_tqs_common::finalize;
using brelk::codec::hex_decode;
using brelk::codec::hex_encode;
using nlohmann::json;
using qk_crypto_signcrypt::ristretto::Point;
using qk_crypto_signcrypt::scalar::Scalar;
using vesk_core::idp_binding::OidcLeg;
using vesk_core::idp_binding::SpiffeLeg;

TqsSessionMaterial known_material() { return brelk_test::known_tqs_material(); }

// The request the audience mint builds for "rs-a" with an empty scope list.
FinalizeRequest audience_request() {
  // Leaves out the claimed intent, binding, mandate and user signature, so each test adds just the
  // part it is about. Without a claimed intent the mint needs kOptOut to succeed.
  FinalizeRequest r;
  r.requested_scope = R"({"audience":"rs-a","actions":["*"]})";
  r.target_rs_url = "vesk-proxy://rs-a";
  r.method = "POST";
  r.aud_hash = brelk::sha256(std::string_view("rs-a"));
  return r;
}

// Uses the default random source, so the identifier and keys differ on each run and a test must
// read them from the token before giving it away. The result is dereferenced unchecked, so the
// material must be good enough for the precompute.
PartialToken partial(const TqsSessionMaterial& m) { return *vesk_tqs_common::precompute::precompute_partial_token(m); }

// Bytes a0 to bf, all different, so a shifted or shortened copy inside the decrypted body would
// show up.
const std::array<std::uint8_t, 32> kResponseKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
  return k;
}();

// No cached intent, with the explicit opt-out set: the setting under which a request without a
// claimed intent is minted.
const IntentEnforcement kOptOut{std::nullopt, true};

TEST(Finalize, AudienceTokenOpensAndVerifiesUnderIndependentPeers) {
  const auto m = known_material();
  PartialToken p = partial(m);
  // These values are copied out before finalize_token takes the token by move; p must not be read
  // after that.
  const auto tqs_pk = p.tqs_pk_bytes;
  const auto jti = p.jti;
  const std::uint64_t partial_expires = p.expires_at;
  ASSERT_EQ(p.expires_at - p.issued_at, 300u);
  // The capture has to be in place before the mint so that it sees the opt-out message counted
  // below.
  brelk::log::Capture cap;
  // Read before the mint, this gives a lower bound for the token's issue time, which cannot be
  // predicted exactly.
  const std::uint64_t before = vesk_tqs_common::clock::now_secs();
  auto out = finalize_token(std::move(p), audience_request(), m, kResponseKey, kOptOut);
  ASSERT_TRUE(std::holds_alternative<pt::Minted>(out));
  const auto& minted = std::get<pt::Minted>(out);
  const auto& tok = minted.token;
  // The total is a 104-byte header, a 32-byte point, a 16-byte tag, a 32-byte sigma and 206 bytes
  // of ciphertext. Only the scope and the other two texts in the body vary in length, so another
  // scope would change this number.
  ASSERT_EQ(tok.size(), 390u);
  EXPECT_EQ(hex_encode(std::span(tok).first(4)), "03010300");
  // 0x2a is 42, the same session id the proof of possession is checked against further down.
  EXPECT_EQ(hex_encode(std::span(tok).subspan(4, 8)), "000000000000002a");
  EXPECT_EQ(hex_encode(std::span(tok).subspan(40, 8)), "0000000000000007");
  EXPECT_EQ(hex_encode(std::span(tok).subspan(48, 32)),
            "1a25fa42d4934742fc8d9c5dad0b6f3c546b33ab611d945a6932dac8120eccd5");
  const auto text = pt::jti_text(jti);
  EXPECT_EQ(std::string(tok.begin() + 80, tok.begin() + 102), std::string(text.begin(), text.end()));
  // The identifier's 22 characters end at offset 102, and two zero bytes bring the header to its
  // 104 bytes.
  EXPECT_EQ(hex_encode(std::span(tok).subspan(102, 2)), "0000");
  // Reads a big-endian 64-bit number from the token. Offset 24 holds the issue time and offset 32
  // the end time.
  auto be64 = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = v << 8 | tok[at + i];
    return v;
  };
  EXPECT_GE(be64(24), before);
  // The window restarts at the mint and never grows: a second that ticked
  // over between the precompute and the mint shortens it by that second.
  EXPECT_EQ(be64(32), std::min(partial_expires, be64(24) + 300));
  // A token precomputed at 1000 ends at 1300; minted at 1001 it keeps 1300 rather than 1301 and so
  // lasts 299 seconds.
  EXPECT_LE(be64(32) - be64(24), 300u);
  EXPECT_EQ(minted.expected_intent_hash, (std::array<std::uint8_t, 32>{}));  // unbound under the opt-out
  EXPECT_EQ(minted.response_key.array(), kResponseKey);
  // Exactly one such line is expected: a silent opt-out and a repeated message both fail the test.
  EXPECT_EQ(cap.find("minting an EXPLICITLY-UNBOUND token (no claimed intent) under "
                     "IntentBindingPolicy::ExplicitOptOut — this token will execute at flight without an intent "
                     "check (F-2 audited opt-out).")
                .size(),
            1u);

  // One run of the peer does two jobs: it opens the token from the root alone, and it derives the
  // token's keys from the root and the identifier text. The scalar x from the second job feeds the
  // signature check below.
  const json opened = brelk_test::run_peer(
      "python3", "aesgcm.py",
      {{"open_token", {{{"root", hex_encode(m.k_session_root.span())}, {"token", hex_encode(tok)}}}},
       {"token_keys", {{{"root", hex_encode(m.k_session_root.span())}, {"jti_text", std::string(text.begin(), text.end())}}}}});
  // A token the peer cannot open gives null instead of a string, so this stops the test before the
  // body is compared.
  ASSERT_TRUE(opened["token_bodies"][0].is_string());
  const std::string scope = R"({"audience":"rs-a","actions":["*"]})";
  // The body in order: 32 zero bytes for the unbound intent, the verifier secret, the identifier,
  // three texts behind big-endian u32 lengths (2, 5 and 0x23, which is 35), a 32-byte hash, the
  // eight-byte number 7 and the response key. That makes 80 + 6 + 9 + 39 + 32 + 8 + 32 = 206
  // bytes.
  const std::string want_body =
      std::string(64, '0') + hex_encode(m.verifier_secret.span()) +
      hex_encode(jti) + "00000002" + hex_encode(std::span(reinterpret_cast<const std::uint8_t*>("42"), 2)) +
      "00000005" + hex_encode(std::span(reinterpret_cast<const std::uint8_t*>("cli-a"), 5)) + "00000023" +
      hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(scope.data()), scope.size())) +
      "8624512830c4081734c3b56584bd864bba44aaa2dae867c1cbadf2bad1555779" + "0000000000000007" +
      hex_encode(kResponseKey);
  EXPECT_EQ(opened["token_bodies"][0], want_body);

  // sigma under P = x·B with x from the root and the identifier, the proof
  // of possession under the session's PoP key.
  const std::string x = opened["token_keys"][0]["x"];
  // The public half is worked out from the session's private scalar, so the proof is tied to this
  // session's key.
  const auto pop_pub = Point::mul_base(*Scalar::from_canonical_bytes(m.pop_priv.span())).compress();
  // Three checks go to the second peer: x times the base point, the token signature and the proof
  // of possession. The slices follow the token layout, with the point at 104, the tag at 136,
  // sigma at 152, the ciphertext from 184 and the header as associated data. The request sets no
  // nonce, body hash or tool arguments, so the proof is expected to cover zeros in their place.
  json verify = {{"mul_base", {x}},
                 {"tokens",
                  {{{"r_tok", hex_encode(std::span(tok).subspan(104, 32))},
                    {"sigma", hex_encode(std::span(tok).subspan(152, 32))},
                    {"p_tok", hex_encode(tqs_pk)},
                    {"sek", hex_encode(m.sek_public)},
                    {"v", hex_encode(m.verifier_secret.span())},
                    {"tag", hex_encode(std::span(tok).subspan(136, 16))},
                    {"ct", hex_encode(std::span(tok).subspan(184))},
                    {"issued_at", std::to_string(be64(24))},
                    {"aad", hex_encode(std::span(tok).first(104))}}}},
                 {"pops",
                  {{{"pub", hex_encode(pop_pub)},
                    {"session_id", "42"},
                    {"jti", hex_encode(jti)},
                    {"aud", hex_encode(m.aud_hash)},
                    {"method", "POST"},
                    {"url", "vesk-proxy://rs-a"},
                    {"nonce", std::string(32, '0')},
                    {"body_hash", std::string(64, '0')},
                    {"tool_args_hash", std::string(64, '0')},
                    {"sig", hex_encode(minted.pop_proof)}}}}};
  const json checked = brelk_test::run_peer("node", "ristretto.mjs", verify);
  // The key published at precompute time must equal the point the peers reach from the root alone,
  // which ties the two derivations together.
  EXPECT_EQ(checked["points"][0], hex_encode(tqs_pk));
  EXPECT_EQ(checked["token_ok"][0], true);
  EXPECT_EQ(checked["pop_ok"][0], true);
}

// Every refusal before the keys are used hands back the same partial token.
TEST(Finalize, PreCryptoRefusalsHandThePartialTokenBack) {
  // The same material serves every row, while the partial token is made anew each time because
  // finalize_token consumes it.
  const auto m = known_material();
  CachedIntent cached;
  cached.intent_hash.fill(0x11);
  // Left at its default hash, which the sentinel row expects to equal a claim of 64 zero digits.
  CachedIntent zero_cached;
  IdpBinding oidc_only;
  oidc_only.oidc = OidcLeg{"iss", "sub", "aud", 1, std::nullopt, std::nullopt};
  // Each row spoils one thing in a request that would otherwise be minted, and the refusal text is
  // compared whole. The change function also receives the intent settings, since some refusals
  // depend on what is cached or on the opt-out.
  const struct {
    const char* name;
    std::function<void(FinalizeRequest&, IntentEnforcement&)> change;
    std::string reason;
  } rows[] = {
      {"format", [](auto& r, auto&) { r.request_format = 1; },
       "request_format 0x01 rejected; only Json (0x00) supported in base v6.0.0"},
      {"scope", [](auto& r, auto&) { r.requested_scope.clear(); }, "empty requested_scope"},
      {"url", [](auto& r, auto&) { r.target_rs_url.clear(); }, "empty target_rs_url"},
      {"parent hash",
       [](auto& r, auto&) { r.requested_scope = R"({"tool":"t","action":"read","parent_scope_hash":"ab"})"; },
       "parent_scope_hash set on a non-delegated scope (delegation_depth==0, no delegation_chain) — CS §29.2"},
      {"no intent", [](auto&, auto& i) { i.explicit_opt_out = false; }, "IntentCaptureRequired"},
      {"malformed intent", [](auto& r, auto&) { r.claimed_intent_hash = "abc"; },
       "IntentHashMalformed: expected 64-char hex intent hash, got 3 chars"},
      {"not cached", [](auto& r, auto&) { r.claimed_intent_hash = std::string(64, '1'); }, "IntentClaimedButNotCached"},
      {"mismatch",
       [&](auto& r, auto& i) {
         // Both sides are well-formed here, 0x22 bytes claimed against 0x11 cached. The opt-out is
         // still in force, so the row also shows that it does not excuse a claimed hash that
         // differs.
         r.claimed_intent_hash = std::string(64, '2');
         i.cached_intent = cached;
       },
       "IntentHashMismatch"},
      {"sentinel",
       [&](auto& r, auto& i) {
         // Claim and cache agree, so a test for equality alone would pass. Zero is refused all the
         // same, because a token carries it to mean that no intent is bound.
         r.claimed_intent_hash = std::string(64, '0');
         i.cached_intent = zero_cached;
       },
       "IntentHashSentinelCollision: intent hash equals the unbound sentinel"},
      {"no binding", [](auto& r, auto&) { r.idp_binding_requirement = IdpBindingRequirement::Spiffe; },
       "IdpTokenInvalid: agent_class requires an idp_binding (Spiffe) but none was staged — refusing to mint a "
       "no-binding token (CS §48.7 / §48.4)"},
      {"binding, array scope",
       [&](auto& r, auto&) {
         // An array is valid JSON but has no place for a named member, so the binding could not be
         // written into the scope.
         r.idp_binding = oidc_only;
         r.requested_scope = R"(["read"])";
       },
       "IdpTokenInvalid: idp_binding present but requested_scope is not a JSON object — cannot embed the §48.3 "
       "top-level sibling (CS §48.4)"},
      {"no mandate", [](auto& r, auto&) { r.mandate = MandateNoCovering{}; },
       "MandateInvalid (0x0046): no currently-valid covering OrgMandate for (org_id, agent_class) (§49.5 step 1, "
       "reason no_covering_mandate) — silently halting mint"},
      {"signer", [](auto& r, auto&) { r.user_signature = UserSignatureSignerUnavailable{}; },
       "admin signer pubkey unavailable for require_user_signature=true policy"},
      {"zero signer key", [](auto& r, auto&) { r.user_signature = UserSignatureRequired{}; },
       "admin signer pubkey unavailable for require_user_signature=true policy: user_sign_pk is the forbidden "
       "zero-vector sentinel (v7.1.0 §16.5)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Request and intent are built again for each row, so one row's change cannot leak into the
    // next.
    FinalizeRequest req = audience_request();
    IntentEnforcement intent = kOptOut;
    row.change(req, intent);
    PartialToken p = partial(m);
    // The secrets are cloned before the move, to be compared with what comes back. Equal keys and
    // an equal identifier show that the caller gets the same token and can try again with it.
    const auto k_tok = p.k_tok.clone();
    const auto sk = p.tqs_sk_bytes.clone();
    const auto jti = p.jti;
    const auto expires = p.expires_at;
    auto out = finalize_token(std::move(p), req, m, kResponseKey, intent);
    // The asserted type matters as much as the text: it is the outcome that still carries a
    // partial token.
    ASSERT_TRUE(std::holds_alternative<pt::RejectedPreCrypto>(out));
    const auto& r = std::get<pt::RejectedPreCrypto>(out);
    EXPECT_EQ(r.reason, row.reason);
    EXPECT_EQ(r.partial.k_tok, k_tok);
    EXPECT_EQ(r.partial.tqs_sk_bytes, sk);
    EXPECT_EQ(r.partial.jti, jti);
    // Not an equality, because finalize_token may already have narrowed the window of the token it
    // returns; it must not have widened it.
    EXPECT_LE(r.partial.expires_at, expires);
  }
}

TEST(Finalize, WindowRestartsNowNeverGrowsAndAnEndedOneIsRefused) {
  const auto m = known_material();
  const std::uint64_t now = vesk_tqs_common::clock::now_secs();
  {
    // Issued long ago, 100 s left: the token keeps that end and is issued now.
    PartialToken p = partial(m);
    // The window is still 300 seconds long but mostly used up. A mint at now could reach now +
    // 300, yet the partial token's end at now + 100 is earlier and wins.
    p.issued_at = now - 200;
    p.expires_at = now + 100;
    auto out = finalize_token(std::move(p), audience_request(), m, kResponseKey, kOptOut);
    ASSERT_TRUE(std::holds_alternative<pt::Minted>(out));
    const auto& tok = std::get<pt::Minted>(out).token;
    auto be64 = [&](std::size_t at) {
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < 8; ++i) v = v << 8 | tok[at + i];
      return v;
    };
    // The clock may tick between the reading above and the mint, so the issue time has only a
    // lower bound, while the end time is known exactly.
    EXPECT_GE(be64(24), now);
    EXPECT_EQ(be64(32), now + 100);
  }
  // Held past its window (an approval that took too long): refused before
  // any key is used, rather than minted with expires_at < issued_at.
  for (std::uint64_t ended_ago : {0u, 100u}) {
    // Two cases: with 0 the window ends at this very second, which already counts as over, and
    // with 100 it ended well before.
    PartialToken p = partial(m);
    // Both ends are moved back together, so the window keeps its 300 seconds and is refused for
    // its age, not for its shape.
    p.issued_at = now - 300 - ended_ago;
    p.expires_at = now - ended_ago;
    const auto k_tok = p.k_tok.clone();
    auto out = finalize_token(std::move(p), audience_request(), m, kResponseKey, kOptOut);
    ASSERT_TRUE(std::holds_alternative<pt::RejectedPreCrypto>(out));
    const auto& r = std::get<pt::RejectedPreCrypto>(out);
    // The "now" in the message is taken from the returned token's issued_at, which the refusal has
    // set to its own clock reading. Using the test's earlier reading instead would fail whenever a
    // second passed in between.
    EXPECT_EQ(r.reason, "PartialTokenExpired: partial token window ended before finalization (expires_at " +
                            std::to_string(now - ended_ago) + " <= now " + std::to_string(r.partial.issued_at) + ")");
    EXPECT_EQ(r.partial.k_tok, k_tok);
  }
}

TEST(Finalize, MalformedPopKeyFailsAfterEncryptionAndConsumesTheToken) {
  auto m = known_material();
  // The precompute does not read pop_priv, so the partial token is still made normally and the bad
  // scalar first matters when the proof is signed.
  std::ranges::fill(m.pop_priv.span(), 0xff);  // above the group order
  auto out = finalize_token(partial(m), audience_request(), m, kResponseKey, kOptOut);
  // This outcome is the one for a failure after the keys were used, so the caller must precompute
  // a new token instead of retrying.
  ASSERT_TRUE(std::holds_alternative<pt::RejectedPostCrypto>(out));
  EXPECT_EQ(std::get<pt::RejectedPostCrypto>(out).reason, "pop_priv: non-canonical scalar (session material malformed)");

  auto bad_sek = known_material();
  // 32 bytes of 0xff are not a valid point encoding. The precompute does not use this key either,
  // so the failure comes from finalize_token.
  bad_sek.sek_public.fill(0xff);
  out = finalize_token(partial(bad_sek), audience_request(), bad_sek, kResponseKey, kOptOut);
  ASSERT_TRUE(std::holds_alternative<pt::RejectedPostCrypto>(out));
  EXPECT_EQ(std::get<pt::RejectedPostCrypto>(out).reason, "sek_public: decompression failed");
}

TEST(Finalize, BoundIntentAndDelegatedParentPass) {
  const auto m = known_material();
  CachedIntent cached;
  // 0xaa in every byte is the decoded form of the 64 letters claimed below.
  cached.intent_hash.fill(0xaa);
  FinalizeRequest req = audience_request();
  req.claimed_intent_hash = std::string(64, 'A');  // upper case reads the same
  req.tool_arguments = std::vector<std::uint8_t>{1, 2, 3};
  // The opt-out is off, so the mint can succeed only because the claim matches the cached hash.
  // The result must then carry that hash rather than zeros.
  auto out = finalize_token(partial(m), req, m, kResponseKey, IntentEnforcement{cached, false});
  ASSERT_TRUE(std::holds_alternative<pt::Minted>(out));
  EXPECT_EQ(std::get<pt::Minted>(out).expected_intent_hash, cached.intent_hash);

  // A delegated scope may name its parent; a scope that is no classifier
  // is not checked for it.
  for (const char* scope : {R"({"tool":"t","action":"read","parent_scope_hash":"ab","delegation_depth":1})",
                            R"({"parent_scope_hash":"ab","tool":5})", "not json"}) {
    // The request is started afresh because the earlier one still claims an intent, which would be
    // refused with nothing cached. The three scopes are a delegated one at depth 1, one whose tool
    // is a number, and text that is not JSON; each has to mint.
    req = audience_request();
    req.requested_scope = scope;
    EXPECT_TRUE(std::holds_alternative<pt::Minted>(finalize_token(partial(m), req, m, kResponseKey, kOptOut)))
        << scope;
  }
}

// --- Mandate gate ----------------------------------------------------------

IdpBinding binding(bool oidc, bool spiffe) {
  // A leg not asked for stays empty, and that absence is what binding_satisfies tests. With both
  // flags false the result is a binding that is present but has no legs, which differs from no
  // binding at all.
  IdpBinding b;
  if (oidc) b.oidc = OidcLeg{"iss", "sub", "aud", 1, std::nullopt, std::nullopt};
  if (spiffe) b.spiffe = SpiffeLeg{"spiffe://x/y", 1};
  return b;
}

// A mandate and reference that pass the gate, for tests to spoil one part at a time. The window of
// 100 to 200 and the clock of 150 are plain numbers that need not match the real time, as the gate
// compares them only with each other. revocation_check keeps its default, which has to be 0 for
// the "unknown, required" row to be refused.
MandateResolved resolved() {
  MandateResolved r;
  r.mandate.mandate_id = "m-1";
  r.mandate.org_id = "org";
  r.mandate.mandate_version = 2;
  r.mandate.issued_at = 100;
  r.mandate.expires_at = 200;
  r.mandate.scope_ceiling = vesk_json::Value::parse(R"({"tool":"t","action":["read","write"],"resource":"*"})");
  r.mandate.workload_identity_requirement = "oidc";
  r.reference.mandate_id = "m-1";
  r.reference.org_id = "org";
  r.reference.mandate_version = 2;
  r.mint_clock = 150;
  r.revocation = RevocationStatus::KnownClear;
  return r;
}

TEST(MandateGate, EachRefusalInOrderWithItsText) {
  // Asks for "read" on one resource, which lies inside the ceiling's "read" and "write" on "*".
  const std::string scope = R"({"tool":"t","action":["read"],"resource":"x"})";
  const auto oidc = std::optional<IdpBinding>(binding(true, false));
  // Rows follow the order in which check_mandate runs its tests, each changing a passing set of
  // inputs. The two clock rows sit just outside the window, at 99 and at 200. The unreadable scope
  // "[1" must report an exceeded scope, while the unreadable ceiling must report an invalid
  // mandate.
  const struct {
    const char* name;
    std::function<void(MandateResolved&, std::string&, IdpBindingRequirement&, std::optional<IdpBinding>&)> change;
    std::string reason;  // empty: passes
  } rows[] = {
      {"passes", [](auto&, auto&, auto&, auto&) {}, ""},
      {"reference", [](auto& r, auto&, auto&, auto&) { r.reference.mandate_version = 3; },
       "MandateInvalid (0x0046): org_mandate reference does not pair with the resolved mandate "
       "(mandate_id/org_id/mandate_version mismatch) (§49.5 step 1)"},
      {"expired at its end", [](auto& r, auto&, auto&, auto&) { r.mint_clock = 200; },
       "MandateExpired (0x0047): now is outside [issued_at, expires_at) at the mint clock (§49.5 step 2) — silently "
       "halting mint (no retry / grace / fallback)"},
      {"before its start", [](auto& r, auto&, auto&, auto&) { r.mint_clock = 99; },
       "MandateExpired (0x0047): now is outside [issued_at, expires_at) at the mint clock (§49.5 step 2) — silently "
       "halting mint (no retry / grace / fallback)"},
      {"scope not a template", [](auto&, auto& s, auto&, auto&) { s = "[1"; },
       "MandateScopeExceeded (0x0048): requested_scope is not contained in mandate.scope_ceiling under the "
       "intersection-only §43.3.1/§48.7 semantics (§49.5 step 3)"},
      {"ceiling not a template", [](auto& r, auto&, auto&, auto&) { r.mandate.scope_ceiling = 5; },
       "MandateInvalid (0x0046): mandate.scope_ceiling is not a §43.3.1 ScopeTemplate (§49.5 step 3)"},
      {"outside ceiling", [](auto&, auto& s, auto&, auto&) { s = R"({"tool":"t","action":["delete"],"resource":"x"})"; },
       "MandateScopeExceeded (0x0048): requested_scope is not contained in mandate.scope_ceiling under the "
       "intersection-only §43.3.1/§48.7 semantics (§49.5 step 3)"},
      {"revoked", [](auto& r, auto&, auto&, auto&) { r.revocation = RevocationStatus::Revoked; },
       "MandateRevoked (0x004A): mandate_id present in the §49.9 revocation snapshot (§49.5 step 4)"},
      {"unknown, required", [](auto& r, auto&, auto&, auto&) { r.revocation = RevocationStatus::Unknown; },
       "MandateInvalid (0x0046): revocation state unavailable under mandate_revocation_check=required (§49.5 step 4 "
       "/ §49.6.2 step 10, reason revocation_state_unavailable)"},
      {"unknown, tolerated",
       [](auto& r, auto&, auto&, auto&) {
         // The same unknown status as in the row before, with the check setting at 1 instead of 0:
         // that alone turns the refusal into a pass.
         r.revocation = RevocationStatus::Unknown;
         r.revocation_check = 1;
       },
       ""},
      {"workload none", [](auto& r, auto&, auto&, auto&) { r.mandate.workload_identity_requirement = "none"; },
       "MandateInvalid (0x0046): mandate.workload_identity_requirement is not one of oidc|spiffe|both ('none' is "
       "invalid on an OrgMandate) (§49.3 / §49.5 step 5)"},
      {"floor: class oidc, mandate spiffe, oidc leg only",
       [](auto& r, auto&, auto& c, auto&) {
         // Neither side asks for both legs by itself. Spiffe from the mandate and Oidc from the
         // class combine to Both, which the single oidc leg cannot meet.
         r.mandate.workload_identity_requirement = "spiffe";
         c = IdpBindingRequirement::Oidc;
       },
       "MandateInvalid (0x0046): composed workload-identity floor unmet: the more-restrictive of the mandate's "
       "workload_identity_requirement and the class's idp_binding_requirement is not satisfied by the staged "
       "binding (§49.5 step 5 / §48.7)"},
      {"floor: class oidc, mandate spiffe, both legs",
       [](auto& r, auto&, auto& c, auto& b) {
         // The same combined floor as above, now met because the binding has the two legs.
         r.mandate.workload_identity_requirement = "spiffe";
         c = IdpBindingRequirement::Oidc;
         b = binding(true, true);
       },
       ""},
      {"floor: no binding at all", [](auto&, auto&, auto&, auto& b) { b.reset(); },
       "MandateInvalid (0x0046): composed workload-identity floor unmet: the more-restrictive of the mandate's "
       "workload_identity_requirement and the class's idp_binding_requirement is not satisfied by the staged "
       "binding (§49.5 step 5 / §48.7)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every input is rebuilt for each row. The class asks for nothing by default, so the floor is
    // then just the mandate's own "oidc", which the oidc leg meets.
    MandateResolved r = resolved();
    std::string s = scope;
    IdpBindingRequirement c = IdpBindingRequirement::None;
    std::optional<IdpBinding> b = oidc;
    row.change(r, s, c, b);
    auto got = check_mandate(r, s, c, b);
    // An empty reason marks a row that must pass; if it does not, the refusal's own text is
    // printed.
    if (row.reason.empty()) {
      EXPECT_TRUE(got) << got.error().reason();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().reason(), row.reason);
    }
  }
  // Builds a refusal by hand to show that an Invalid detail reaches the text unchanged behind the
  // shared code.
  EXPECT_EQ((MandateGateReject{MandateGateReject::Kind::Invalid, "custom detail"}.reason()),
            "MandateInvalid (0x0046): custom detail");
}

// A resolved mandate's reference goes into the token twice: as
// "org_mandate" in the scope the body carries, and as the mandate block of
// the associated data. The body opens only under the header with both the
// binding's and the mandate's blocks, so a token cannot be moved off its
// mandate (nor off its binding).
TEST(MandateGate, ResolvedMandateIsFoldedIntoTheTokenAndItsScope) {
  const auto m = known_material();
  FinalizeRequest req = audience_request();
  req.requested_scope = R"({"tool":"t","action":["read"],"resource":"x"})";
  // The mandate's times lie far from the real clock, yet the mint must succeed, because the gate
  // goes by the mint_clock supplied here.
  req.mandate = resolved();
  std::get<MandateResolved>(req.mandate).mint_clock = 150;
  // An arbitrary digest of the right length: check_mandate does not compare it, but it travels
  // with the reference and so has to turn up in the scope.
  std::get<MandateResolved>(req.mandate).reference.mandate_sha256 = std::string(64, 'c');
  const auto reference = std::get<MandateResolved>(req.mandate).reference;
  // The oidc leg is needed for the mandate's own workload requirement; without it the gate would
  // refuse before a token exists.
  req.idp_binding = binding(true, false);
  auto out = finalize_token(partial(m), req, m, kResponseKey, kOptOut);
  ASSERT_TRUE(std::holds_alternative<pt::Minted>(out));
  const auto& tok = std::get<pt::Minted>(out).token;

  // Rebuilds the associated data from the token's 104-byte header, first with the binding block
  // and then with the mandate block. The order counts, since the body opens only if every byte
  // matches what the mint used.
  auto with_binding = vesk_core::idp_binding::assemble_aad_for_crypto(std::span(tok).first(104), req.idp_binding);
  ASSERT_TRUE(with_binding);
  auto with_mandate = vesk_core::mandate::fold_aad_mandate_block(*with_binding, reference);
  ASSERT_TRUE(with_mandate);
  const std::string root = hex_encode(m.k_session_root.span());
  // The same token is tried three times: with both blocks, with the binding block alone, and with
  // no associated data named, which leaves the bare header. The answers come back in that order.
  const json opened = brelk_test::run_peer(
      "python3", "aesgcm.py",
      json{{"open_token", json::array({json{{"root", root}, {"token", hex_encode(tok)}, {"aad", hex_encode(*with_mandate)}},
                                       json{{"root", root}, {"token", hex_encode(tok)}, {"aad", hex_encode(*with_binding)}},
                                       json{{"root", root}, {"token", hex_encode(tok)}}})}});
  ASSERT_TRUE(opened["token_bodies"][0].is_string()) << "the body does not open under header, binding and mandate";
  // A null shows that the authentication tag did not match, as it should when a block is left out.
  EXPECT_TRUE(opened["token_bodies"][1].is_null()) << "the body opens without the mandate block";
  EXPECT_TRUE(opened["token_bodies"][2].is_null()) << "the body opens under the bare header";

  // The scope: after the zeroed 32 bytes, the verifier secret and the jti,
  // three texts behind their u32 lengths (audience, client id, scope).
  const auto body = *hex_decode(opened["token_bodies"][0].get<std::string>());
  // The offset comes to 80, where the first length stands.
  std::size_t at = 32 + 32 + 16;
  std::string text;
  // Each pass overwrites text, so after the third it holds the scope, the last of the three.
  for (int field = 0; field < 3; ++field) {
    // Bounds are checked before the length is read and again before the text is, so a malformed
    // body fails the test instead of reading past the end. Length bytes 00 00 00 23 would give 35.
    ASSERT_LE(at + 4, body.size());
    const std::size_t n = (std::size_t{body[at]} << 24) | (std::size_t{body[at + 1]} << 16) |
                          (std::size_t{body[at + 2]} << 8) | body[at + 3];
    ASSERT_LE(at + 4 + n, body.size());
    text.assign(body.begin() + static_cast<std::ptrdiff_t>(at + 4), body.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
    at += 4 + n;
  }
  const auto scope = nlohmann::ordered_json::parse(text);
  // Comparing with the reference copied before the mint shows that the scope carries the whole
  // reference, digest included, and not just its id.
  EXPECT_EQ(scope["org_mandate"], reference.to_value()) << text;
  EXPECT_EQ(scope["idp_binding"], req.idp_binding->to_value()) << text;
}

TEST(BindingRequirement, SatisfiedByLegsAndReadFromMandateText) {
  using R = IdpBindingRequirement;
  // None is met even with no binding at all, while the next line shows that a single required leg
  // already needs one.
  EXPECT_TRUE(binding_satisfies(R::None, std::nullopt));
  EXPECT_FALSE(binding_satisfies(R::Oidc, std::nullopt));
  EXPECT_TRUE(binding_satisfies(R::Oidc, binding(true, false)));
  // A leg of the other kind does not count, and one leg is not enough for Both.
  EXPECT_FALSE(binding_satisfies(R::Spiffe, binding(true, false)));
  EXPECT_TRUE(binding_satisfies(R::Spiffe, binding(false, true)));
  EXPECT_FALSE(binding_satisfies(R::Both, binding(false, true)));
  EXPECT_TRUE(binding_satisfies(R::Both, binding(true, true)));
  EXPECT_EQ(workload_req_from_mandate("oidc"), R::Oidc);
  EXPECT_EQ(workload_req_from_mandate("spiffe"), R::Spiffe);
  EXPECT_EQ(workload_req_from_mandate("both"), R::Both);
  // "none" is a requirement the class may have but not one a mandate may name. The others show
  // that case, an empty text and a trailing space are not forgiven.
  for (const char* t : {"none", "OIDC", "", "both "}) EXPECT_FALSE(workload_req_from_mandate(t)) << t;
}

}  // namespace
