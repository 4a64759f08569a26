// The session hand-over turned into session material, and the session
// message a JIT seat gets from it.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/codec.hpp"
#include "common/log.hpp"
#include "crypto_signcrypt/ristretto.hpp"
#include "ipc/messages/precompute_jit.hpp"
#include "tqs_precompute_bin/session_build.hpp"

namespace session_build_test {

using brelk::codec::hex_encode;
using vesk_ipc::messages::auth_tqs::SetSessionContext;
using vesk_tqs_precompute_bin::runtime::build_session_material;
using vesk_tqs_precompute_bin::runtime::session_init_message;

// The string_view stops at the first NUL of a literal, which is enough for the texts used here,
// and the result has the byte-vector type that audience and client_id take.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The one hand-over these tests start from. The three secrets are filled with different bytes, 1,
// 2 and 3, so that a mix-up between them would change the pinned values below. The session id is
// text here and becomes the number 42 in the material.
SetSessionContext hand_over() {
  SetSessionContext c;
  c.session_id = "42";
  std::ranges::fill(c.k_session_root.span(), 1);
  c.sek_public = qk_crypto_signcrypt::ristretto::Point::base().compress();
  c.sek_id = 9;
  std::ranges::fill(c.verifier_secret.span(), 2);
  std::ranges::fill(c.tqs_secret.span(), 3);
  c.policy_epoch = 7;
  c.audience = bytes("rs-a");
  c.client_id = bytes("cli-a");
  return c;
}

TEST(SessionBuild, KnownHandOverGivesTheKnownSessionInit) {
  auto m = build_session_material(hand_over());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->session_id, 42u);
  EXPECT_EQ(m->session_id_text, "42");
  EXPECT_EQ(hex_encode(m->aud_hash), "1a25fa42d4934742fc8d9c5dad0b6f3c546b33ab611d945a6932dac8120eccd5");
  EXPECT_EQ(hex_encode(m->k_priv.span()), "c048ad04875fa79ba591b4776ae3a33f03cde1abd102664d526c5fd758347218");
  // The PoP key differs from run to run, so no constant can be pinned; what is checked is that its
  // bytes are the canonical encoding of a scalar.
  EXPECT_TRUE(qk_crypto_signcrypt::scalar::Scalar::from_canonical_bytes(m->pop_priv.span()));

  const auto encoded = *session_init_message(*m).encode();
  EXPECT_EQ(encoded.type, 118);
  // The fixed part is 144 bytes: two 8-byte numbers and four 32-byte values. The three texts
  // follow, each behind a 2-byte length: 6 for "rs-a", 7 for "cli-a" and 4 for "42", which makes
  // 161.
  ASSERT_EQ(encoded.body.size(), 161u);
  const std::string hex = hex_encode(encoded.body.span());
  // Offsets into the hex text are twice the byte offsets. These 32 characters are two big-endian
  // 64-bit numbers, the session id 42 (2a) and the policy epoch 7.
  EXPECT_EQ(hex.substr(0, 32), "000000000000002a0000000000000007");
  EXPECT_EQ(hex.substr(32, 64), "c048ad04875fa79ba591b4776ae3a33f03cde1abd102664d526c5fd758347218");
  EXPECT_EQ(hex.substr(96, 64), hex_encode(std::vector<std::uint8_t>(32, 2)));
  // The compressed ristretto255 base point, which the fixture set as sek_public.
  EXPECT_EQ(hex.substr(160, 64), "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76");
  EXPECT_EQ(hex.substr(224, 64), hex_encode(m->pop_priv.span()));
  // Hex offset 288 is byte 144, where the length-prefixed texts begin. Comparing the whole rest
  // also proves that nothing follows the session id text.
  EXPECT_EQ(hex.substr(288), "0004" + hex_encode(bytes("rs-a")) + "0005" + hex_encode(bytes("cli-a")) + "0002" +
                                 hex_encode(bytes("42")));

  // A second hand-over gets a PoP key of its own.
  EXPECT_NE(build_session_material(hand_over())->pop_priv, m->pop_priv);
}

// The third row leaves both texts blank and expects the audience error, which fixes the order of
// the two checks.
TEST(SessionBuild, BlankTextsRefusedAudienceFirst) {
  const struct {
    const char* audience;
    const char* client_id;
    std::string error;  // empty: accepted
  } rows[] = {
      {"", "cli", "EMPTY_AUDIENCE: audience must be non-empty"},
      {" \t\n\f\r", "cli", "EMPTY_AUDIENCE: audience must be non-empty"},
      {"", "", "EMPTY_AUDIENCE: audience must be non-empty"},
      {"rs", "\r\n", "EMPTY_CLIENT_ID: client_id must be non-empty"},
      {"\v", "cli", ""},         // a vertical tab is content
      {"rs", "\xc2\xa0", ""},    // so is a no-break space
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    auto c = hand_over();
    c.audience = bytes(row.audience);
    c.client_id = bytes(row.client_id);
    // The capture has to exist before the build so that it sees the rejection being logged, and a
    // new one per row keeps the count below at one.
    brelk::log::Capture cap;
    auto m = build_session_material(c);
    if (row.error.empty()) {
      EXPECT_TRUE(m);
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), row.error);
    const auto logged = cap.events();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, brelk::log::Level::Error);
    // The error text splits at its first colon: "EMPTY_AUDIENCE" is logged as the code field, and
    // what follows the colon and space goes into the message.
    EXPECT_EQ(logged[0].message, "SetSessionContext rejected: " + row.error.substr(row.error.find(": ") + 2));
    EXPECT_EQ(logged[0].get("code"), row.error.substr(0, row.error.find(':')));
  }
}

// The hand-over is the first message only when it is a SetSessionContext;
// anything else is refused showing what came instead.
TEST(SessionBuild, AHandOverOfAnotherKindIsRefusedWithItsRendering) {
  namespace at = vesk_ipc::messages::auth_tqs;
  using vesk_tqs_precompute_bin::runtime::take_set_session_context;
  auto taken = take_set_session_context(at::AuthTqsMessage{at::AuthTqsRequest{hand_over()}});
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(taken->session_id, "42");

  std::pair<at::AuthTqsMessage, std::string> refused[] = {
      {at::AuthTqsMessage{at::AuthTqsRequest{at::SuspendSession{"a1", "idle"}}},
       "expected SetSessionContext, got Request(SuspendSession(SuspendSession { agent_instance_id: \"a1\", reason: "
       "\"idle\" }))"},
      {at::AuthTqsMessage{at::AuthTqsResponse{at::SetSessionContextAck{}}},
       "expected SetSessionContext, got Response(SetSessionContextAck)"},
  };
  // The rows are bound by non-const reference because each message is moved out into the call.
  for (auto& [message, want] : refused) {
    auto got = take_set_session_context(std::move(message));
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().message(), want);
  }
}

}  // namespace session_build_test
