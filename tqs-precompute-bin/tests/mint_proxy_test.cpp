// Audience mints: the token, the expiry reported for it, the refusals with
// their codes, and the count of error answers that cannot be sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "common/codec.hpp"
#include "common/sha256.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "peer_process.hpp"
#include "tqs_material.hpp"
#include "tqs_common/clock.hpp"
#include "tqs_common/crypto.hpp"
#include "tqs_precompute_bin/mint_proxy.hpp"

namespace {

using namespace vesk_tqs_precompute_bin::mint_proxy;
using brelk::codec::hex_encode;
using nlohmann::json;
using qk_crypto_signcrypt::scalar::Scalar;
using vesk_core::idp_binding::IdpBindingRequirement;
using vesk_tqs_common::session::CachedIntent;
using vesk_tqs_common::session::TqsSessionMaterial;

TqsSessionMaterial material() { return brelk_test::known_tqs_material(); }

// A request that is valid as it stands, so each refusal row below needs to spoil one thing only.
// The default ttl of a day is deliberately longer than a token lives.
MintTokenForAudience request(std::uint32_t ttl = 86400) {
  MintTokenForAudience r;
  r.audience = "rs-a";
  r.agent_instance_id = "agent-1";
  r.ttl_seconds = ttl;
  return r;
}

// Reads bytes 32 to 39 of the token as a big-endian number: six zero bytes followed by 01 2c give
// 1 * 256 + 44 = 300. The token must be at least 40 bytes long.
std::uint64_t header_expiry(const std::vector<std::uint8_t>& tok) {
  std::uint64_t v = 0;
  for (std::size_t i = 32; i < 40; ++i) v = v << 8 | tok[i];
  return v;
}

// Counts the draws, so a test can tell whether a partial token was made.
class CountingRandom final : public qk_crypto_signcrypt::random::RandomSource {
 public:
  // Counts calls, not bytes, and passes each one on to the system's random source, so the mint
  // runs with real randomness.
  void fill(std::span<std::uint8_t> out) noexcept override {
    ++draws;
    qk_crypto_signcrypt::random::os_random().fill(out);
  }
  int draws = 0;
};

TEST(AudienceMint, TokenForTheAudienceAndTheExpiryItReallyHas) {
  const auto m = material();
  const std::uint64_t before = vesk_tqs_common::clock::now_secs();
  // No cached intent and the opt-out set: the token is minted unbound, which is why the intent
  // hash below is all zeros.
  auto got = mint_token_for_audience(request(86400), m, std::nullopt, true);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->token.size(), 390u);
  EXPECT_EQ(got->session_id, 42u);
  EXPECT_EQ(got->intent_hash, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(hex_encode(std::span(got->token).subspan(48, 32)),
            "1a25fa42d4934742fc8d9c5dad0b6f3c546b33ab611d945a6932dac8120eccd5");
  // Asked for a day (clamped to an hour); the token lives 300 s, and that is
  // what is reported.
  EXPECT_EQ(static_cast<std::uint64_t>(got->expires_at), header_expiry(got->token));
  // The clock is read again after the mint. A token made at second T expires by T + 300, and this
  // reading is T or later, so a tick between the two cannot fail the test.
  EXPECT_LE(header_expiry(got->token), vesk_tqs_common::clock::now_secs() + 300);

  // A separate Python process opens the token with the session root, so the body is checked by
  // something other than the code that sealed it.
  const json opened = brelk_test::run_peer(
      "python3", "aesgcm.py",
      json{{"open_token", json::array({json{{"root", hex_encode(m.k_session_root.span())},
                                            {"token", hex_encode(got->token)}}})}});
  // The request names no scope, and the token then carries the single action "*". The text is 35
  // bytes long, hence the four-byte length 00000023 expected before it.
  const std::string scope = R"({"audience":"rs-a","actions":["*"]})";
  const std::string body = opened["token_bodies"][0];
  EXPECT_NE(body.find("00000023" + hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(scope.data()),
                                                        scope.size()))),
            std::string::npos);

  // A shorter ttl than the token's window is reported as asked.
  auto short_lived = mint_token_for_audience(request(60), m, std::nullopt, true);
  // The earlier of two ends is reported: the 60 seconds asked for, not the token's own window of
  // about 300. The header keeps the longer one, so the reported value must be strictly below it.
  ASSERT_TRUE(short_lived);
  EXPECT_GE(static_cast<std::uint64_t>(short_lived->expires_at), before + 60);
  EXPECT_LT(static_cast<std::uint64_t>(short_lived->expires_at), header_expiry(short_lived->token));
}

TEST(AudienceMint, ScopeListAndBoundIntent) {
  const auto m = material();
  auto r = request();
  r.scope = {"read", "write"};
  // The claimed hash and the cached one are both 32 bytes of 0x5a. The opt-out is off in this
  // test, so the mint depends on the claim matching the cached intent.
  r.claimed_intent_hash = std::array<std::uint8_t, 32>{};
  r.claimed_intent_hash->fill(0x5a);
  CachedIntent cached;
  cached.intent_hash.fill(0x5a);
  auto got = mint_token_for_audience(r, m, cached, false);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->intent_hash, cached.intent_hash);
  const json opened = brelk_test::run_peer(
      "python3", "aesgcm.py",
      json{{"open_token", json::array({json{{"root", hex_encode(m.k_session_root.span())},
                                            {"token", hex_encode(got->token)}}})}});
  // The actions appear in the order of the request's scope list, in compact JSON. The search is
  // for these exact bytes, so a space or a swapped key would fail it.
  const std::string scope = R"({"audience":"rs-a","actions":["read","write"]})";
  EXPECT_NE(opened["token_bodies"][0].get<std::string>().find(
                hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(scope.data()), scope.size()))),
            std::string::npos);
}

TEST(AudienceMint, RefusalsWithTheirCodes) {
  const auto m = material();
  auto bad_pop = material();
  // 32 bytes of 0xff lie far above the group order of about 2^252, so they are not a canonical
  // scalar. The request itself stays valid, and the fault shows only when the token is finalized.
  std::ranges::fill(bad_pop.pop_priv.span(), 0xff);
  auto text = [](const char* s) { return std::vector<std::uint8_t>(s, s + std::strlen(s)); };
  // The rows follow the stages of a mint. Field and binding checks refuse before any randomness is
  // drawn; the intent gate and finalization refuse after the partial token exists. A bad request
  // or intent gives code 2, broken session material code 4. The opt-out excuses only a missing
  // claim: a claimed hash that is not cached is refused even with it set.
  const struct {
    const char* name;
    std::function<void(MintTokenForAudience&)> change;
    const TqsSessionMaterial* material;
    bool opt_out;
    std::string message;  // whole text, or its start when it ends in "…"
    std::uint16_t code;
    bool partial_made;
  } rows[] = {
      {"audience", [](auto& r) { r.audience.clear(); }, &m, true, "audience must be non-empty", 2, false},
      {"agent", [](auto& r) { r.agent_instance_id.clear(); }, &m, true, "agent_instance_id must be non-empty", 2,
       false},
      {"ttl", [](auto& r) { r.ttl_seconds = 0; }, &m, true, "ttl_seconds must be > 0", 2, false},
      {"binding not JSON", [&](auto& r) { r.idp_binding = text("{nope"); }, &m, true,
       "staged idp_binding is not valid JSON: …", 2, false},
      {"binding refused", [&](auto& r) { r.idp_binding = text(R"({"v":1})"); }, &m, true,
       "staged idp_binding rejected by strict parser: …", 2, false},
      {"binding required", [](auto& r) { r.idp_binding_requirement = IdpBindingRequirement::Both; }, &m, true,
       "agent_class requires an idp_binding (Both) but none was staged — refusing to mint a no-binding token (CS "
       "§48.7 / §48.4)",
       2, false},
      {"intent required", [](auto&) {}, &m, false, "intent mint-gate: IntentCaptureRequired", 2, true},
      {"intent not cached", [](auto& r) { r.claimed_intent_hash = std::array<std::uint8_t, 32>{1}; }, &m, true,
       "intent mint-gate: IntentClaimedButNotCached", 2, true},
      {"session material broken", [](auto&) {}, &bad_pop, true,
       "finalize rejected (post-crypto): pop_priv: non-canonical scalar (session material malformed)", 4, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = request();
    row.change(r);
    CountingRandom rng;
    auto got = mint_token_for_audience(r, *row.material, std::nullopt, row.opt_out, rng);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, row.code);
    // The ellipsis marks a message whose tail is the parser's own wording. It takes three bytes in
    // UTF-8, so its size is subtracted rather than one character, and the length check then
    // insists that some detail follows the fixed head.
    if (row.message.ends_with("…")) {
      const std::string head = row.message.substr(0, row.message.size() - std::string("…").size());
      EXPECT_TRUE(got.error().message.starts_with(head)) << got.error().message;
      EXPECT_GT(got.error().message.size(), head.size());
    } else {
      EXPECT_EQ(got.error().message, row.message);
    }
    // Shows where the refusal happened: no draws means that it came before a partial token was
    // made.
    EXPECT_EQ(rng.draws > 0, row.partial_made);
  }
}

TEST(AudienceMint, UnencodableErrorAnswerIsCounted) {
  // The counter is shared by the whole process, so the test compares against its starting value
  // instead of zero.
  const auto before = vesk_tqs_precompute_bin::runtime::DROPPED_MINT_ERR_FRAMES.load();
  auto ok = encode_mint_err_counted(MintTokenForAudienceErr{2, "audience must be non-empty"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(vesk_tqs_precompute_bin::runtime::DROPPED_MINT_ERR_FRAMES.load(), before);
  // A message of 70,000 characters is more than the encoder takes. The caller gets the encoding
  // error, and the counter rises by exactly one.
  auto too_long = encode_mint_err_counted(MintTokenForAudienceErr{4, std::string(70000, 'x')});
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().message().starts_with("encode MintTokenForAudienceErr: ")) << too_long.error().message();
  EXPECT_EQ(vesk_tqs_precompute_bin::runtime::DROPPED_MINT_ERR_FRAMES.load(), before + 1);
}

}  // namespace
