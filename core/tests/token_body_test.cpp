/*
 * Pins the byte layout of token bodies, where big-endian 32-bit lengths precede three variable
 * strings, and of the optional signature extension behind them. sample() builds a body with a
 * different fill byte per field, to_bytes() serialises it, and read_be and all_of inspect the
 * result at computed offsets. A further test covers what a move leaves in its source.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/extended_token_body.hpp"
#include "core/types.hpp"

namespace {

using vesk_core::extended_token_body::ExtendedTokenBody;
using vesk_core::extended_token_body::UserSignatureExtension;
using vesk_core::types::TokenBody;

template <std::size_t N>
brelk::Secret<N> filled(std::uint8_t b) {
  std::array<std::uint8_t, N> a;
  a.fill(b);
  return brelk::Secret<N>(a);
}

// Big-endian read of n bytes; n must be at most 8, or the leading bytes are shifted out. The bytes
// 01 2c give 1 * 256 + 44 = 300.
std::uint64_t read_be(const brelk::SecretBytes& b, std::size_t off, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[off + static_cast<std::size_t>(i)];
  return v;
}

// True for n = 0, so empty strings pass here and are checked through their length words.
bool all_of(const brelk::SecretBytes& b, std::size_t off, std::size_t n, std::uint8_t x) {
  for (std::size_t i = 0; i < n; ++i)
    if (b[off + i] != x) return false;
  return true;
}

// a, b and c are the byte lengths of session_id, client_id and scope.
TokenBody sample(std::size_t a, std::size_t b, std::size_t c) {
  TokenBody t;
  t.verifier_secret = filled<32>(0x11);
  t.jti = filled<16>(0x22);
  t.session_id = brelk::SecretBytes::from_string(std::string(a, 's'));
  t.client_id = brelk::SecretBytes::from_string(std::string(b, 'c'));
  t.scope = brelk::SecretBytes::from_string(std::string(c, '{'));
  t.priv_sig = filled<32>(0x33);
  t.policy_epoch = 0x0102030405060708;
  t.response_key = filled<32>(0x44);
  return t;
}

TEST(TokenBody, EmptyStringsGive164Bytes) {
  const auto bytes = TokenBody{}.to_bytes();
  // The fixed parts are 32 zero bytes, 32 + 16, three 4-byte lengths, then 32 + 8 + 32, together
  // 164.
  ASSERT_EQ(bytes.size(), 164u);
  EXPECT_TRUE(all_of(bytes, 0, 164, 0));
}

TEST(TokenBody, LayoutFollowsTheFieldOrder) {
  struct Case {
    std::size_t a, b, c;
  };
  // 300 needs two bytes of the length word and 70000 needs three, while the zeros put an empty
  // string at each of the three positions.
  for (const auto [a, b, c] : {Case{5, 7, 100}, Case{0, 3, 0}, Case{300, 0, 70000}}) {
    const auto bytes = sample(a, b, c).to_bytes();
    ASSERT_EQ(bytes.size(), 164 + a + b + c);
    EXPECT_TRUE(all_of(bytes, 0, 32, 0x00));
    EXPECT_TRUE(all_of(bytes, 32, 32, 0x11));
    EXPECT_TRUE(all_of(bytes, 64, 16, 0x22));
    EXPECT_EQ(read_be(bytes, 80, 4), a);
    EXPECT_TRUE(all_of(bytes, 84, a, 's'));
    EXPECT_EQ(read_be(bytes, 84 + a, 4), b);
    EXPECT_TRUE(all_of(bytes, 88 + a, b, 'c'));
    EXPECT_EQ(read_be(bytes, 88 + a + b, 4), c);
    EXPECT_TRUE(all_of(bytes, 92 + a + b, c, '{'));
    EXPECT_TRUE(all_of(bytes, 92 + a + b + c, 32, 0x33));
    EXPECT_EQ(read_be(bytes, 124 + a + b + c, 8), 0x0102030405060708u);
    EXPECT_TRUE(all_of(bytes, 132 + a + b + c, 32, 0x44));
  }
  // The 5/7/100 body: 276 bytes, the client-id length word at offset 89.
  const auto bytes = sample(5, 7, 100).to_bytes();
  EXPECT_EQ(bytes.size(), 276u);
  EXPECT_EQ(read_be(bytes, 89, 4), 7u);
}

TEST(TokenBody, SessionIdIsStoredAsGiven) {
  TokenBody t;
  t.session_id = brelk::SecretBytes::from_string("aud:https://rs.example");
  const auto bytes = t.to_bytes();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 84, 22), "aud:https://rs.example");
}

TEST(TokenBody, MovingLeavesNoSecretBehind) {
  auto t = sample(5, 7, 100);
  TokenBody moved = std::move(t);
  EXPECT_EQ(moved.to_bytes().size(), 276u);
  // Reading t after the move is intended: the source must be emptied and its keys zeroed, not just
  // left valid.
  EXPECT_TRUE(t.session_id.empty());
  EXPECT_TRUE(t.scope.empty());
  EXPECT_EQ(t.verifier_secret, (brelk::Secret<32>{}));
  EXPECT_EQ(t.response_key, (brelk::Secret<32>{}));
}

TEST(ExtendedTokenBody, ExtensionOnlyWhenPresentAndOn) {
  ExtendedTokenBody e;
  e.body = sample(5, 7, 100);
  const auto plain = e.body.to_bytes();
  EXPECT_EQ(e.to_bytes(), plain);

  UserSignatureExtension ext;
  ext.user_policy_sig.fill(0xAA);
  ext.user_sign_pk.fill(0xBB);
  ext.enabled = false;
  e.extension = ext;
  EXPECT_EQ(e.to_bytes(), plain);

  e.extension->enabled = true;
  const auto bytes = e.to_bytes();
  // The extension adds 64 + 32 = 96 bytes; the enabled flag decides whether they appear but is not
  // written itself.
  ASSERT_EQ(bytes.size(), plain.size() + 96);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), bytes.begin()));
  EXPECT_TRUE(all_of(bytes, plain.size(), 64, 0xAA));
  EXPECT_TRUE(all_of(bytes, plain.size() + 64, 32, 0xBB));
}

}  // namespace
