// Partial tokens: the order of the random draws, the window, and every key
// recomputed by independent peers from the session root and the identifier
// (python3 cryptography for HKDF, @noble/curves for the base multiples).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/codec.hpp"
#include "crypto_signcrypt/scalar.hpp"
#include "peer_process.hpp"
#include "tqs_common/clock.hpp"
#include "tqs_common/partial_token.hpp"
#include "tqs_common/precompute.hpp"

namespace {

namespace pt = vesk_tqs_common::partial_token;
using brelk::codec::hex_encode;
using nlohmann::json;
using vesk_tqs_common::precompute::precompute_partial_token;

// Hands out 0, 1, 2, … across calls, so each draw's bytes show which draw
// they came from.
class CountingRandom final : public qk_crypto_signcrypt::random::RandomSource {
 public:
  // The counter carries on from one call to the next and wraps after 255. One token draws 16 + 64
  // + 12 = 92 bytes, so no value repeats within it and each byte names its position in the stream.
  void fill(std::span<std::uint8_t> out) noexcept override {
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_ = 0;
};

// Sets just the root, session id and epoch, with the id's text and number kept in step by hand.
// The root is non-zero so that it differs from a default one.
vesk_tqs_common::session::TqsSessionMaterial material() {
  vesk_tqs_common::session::TqsSessionMaterial m;
  std::ranges::fill(m.k_session_root.span(), 1);
  m.session_id = 42;
  m.session_id_text = "42";
  m.policy_epoch = 7;
  return m;
}

std::string text_of(const pt::PartialToken& t) {
  const auto chars = pt::jti_text(t.jti);
  return std::string(chars.begin(), chars.end());
}

TEST(Precompute, DrawsIdentifierThenNonceScalarThenBodyNonce) {
  CountingRandom rng;
  // Read before the call, so issued_at can be bounded from below without a fixed clock.
  const std::uint64_t before = vesk_tqs_common::clock::now_secs();
  auto t = precompute_partial_token(material(), rng);
  ASSERT_TRUE(t);
  std::array<std::uint8_t, 64> wide{};
  // The identifier takes stream bytes 0 to 15, the scalar's wide input 16 to 79 and the body nonce
  // 80 to 91. Swapping two draws would shift these ranges and fail the checks below.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(t->jti[i], i);
  for (std::size_t i = 0; i < 64; ++i) wide[i] = static_cast<std::uint8_t>(16 + i);
  // The 64 drawn bytes are reduced modulo the group order, so the expected scalar is computed by
  // the same reduction rather than compared with the raw bytes. Wrapping it in a Secret gives both
  // sides the same array type.
  EXPECT_EQ(t->r_tok_scalar_bytes.array(),
            brelk::Secret<32>(qk_crypto_signcrypt::scalar::Scalar::reduce_wide(wide).bytes()).array());
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(t->token_iv[i], 80 + i);
  // This is unpadded URL-safe base64 of the bytes 0 to 15: 128 bits at six per character need 22
  // characters.
  EXPECT_EQ(text_of(*t), "AAECAwQFBgcICQoLDA0ODw");
  EXPECT_EQ(t->session_id, 42u);
  EXPECT_EQ(t->policy_epoch, 7u);
  EXPECT_GE(t->issued_at, before);
  EXPECT_EQ(t->expires_at - t->issued_at, 300u);
}

TEST(Precompute, KeysRecomputeFromRootAndIdentifierAlone) {
  const auto m = material();
  json keys_req = {{"token_keys", json::array()}};
  json points_req = {{"mul_base", json::array()}};
  std::vector<pt::PartialToken> tokens;
  for (int i = 0; i < 3; ++i) {
    // Called without a random source here, so the identifiers are not predictable and the peers
    // must work from whatever was drawn.
    auto t = precompute_partial_token(m);
    ASSERT_TRUE(t);
    const std::string text = text_of(*t);
    ASSERT_EQ(text.size(), 22u);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The peer gets the identifier in its text form, not as raw bytes, along with the root and
    // nothing else.
    keys_req["token_keys"].push_back({{"root", hex_encode(m.k_session_root.span())}, {"jti_text", text}});
    // Each token adds two scalars, the secret key and then the nonce scalar, so token i owns
    // results 2i and 2i + 1; token 1 has points 2 and 3.
    points_req["mul_base"].push_back(hex_encode(t->tqs_sk_bytes.span()));
    points_req["mul_base"].push_back(hex_encode(t->r_tok_scalar_bytes.span()));
    // The move comes last because it zeroes the secrets in the source, which the requests above
    // still had to read.
    tokens.push_back(std::move(*t));
  }
  // All tokens share one root, so differing keys must come from their identifiers.
  EXPECT_NE(tokens[0].k_tok, tokens[1].k_tok);
  EXPECT_NE(tokens[0].tqs_sk_bytes, tokens[1].tqs_sk_bytes);

  const json keys = brelk_test::run_peer("python3", "aesgcm.py", keys_req);
  const json points = brelk_test::run_peer("node", "ristretto.mjs", points_req);
  // The counts are asserted first, since the loop below indexes both replies by position.
  ASSERT_EQ(keys["token_keys"].size(), 3u);
  ASSERT_EQ(points["points"].size(), 6u);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(keys["token_keys"][i]["k_tok"], hex_encode(tokens[i].k_tok.span()));
    EXPECT_EQ(keys["token_keys"][i]["x"], hex_encode(tokens[i].tqs_sk_bytes.span()));
    EXPECT_EQ(points["points"][2 * i], hex_encode(tokens[i].tqs_pk_bytes));
    EXPECT_EQ(points["points"][2 * i + 1], hex_encode(tokens[i].r_tok_bytes));
  }
}

}  // namespace
