// Session ids, the SipHash under them, the privilege-signature key, the
// intent-hash reader and the wiping of session material.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "common/codec.hpp"
#include "tqs_common/crypto.hpp"
#include "tqs_common/session.hpp"
#include "tqs_common/siphash.hpp"

namespace {

using vesk_tqs_common::session::CachedIntent;
using vesk_tqs_common::session::session_id_number;
using vesk_tqs_common::session::TqsSessionMaterial;
namespace siphash = vesk_tqs_common::siphash;

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The round function is checked through SipHash-2-4, whose vectors are
// published: the paper's example, and libsodium's implementation for every
// message length 0..63 (all block/tail splits and the length byte).
TEST(SipHash, RoundFunctionMatchesSipHash24) {
  std::array<std::uint8_t, 16> key{};
  std::iota(key.begin(), key.end(), 0);
  std::array<std::uint8_t, 64> msg{};
  std::iota(msg.begin(), msg.end(), 0);
  const std::uint64_t k0 = le64(key.data()), k1 = le64(key.data() + 8);
  EXPECT_EQ(siphash::siphash(2, 4, k0, k1, std::span(msg).first(15)), 0xa129ca6149be45e5ULL);
  ASSERT_EQ(sodium_init() >= 0, true);
  for (std::size_t n = 0; n < msg.size(); ++n) {
    std::array<std::uint8_t, crypto_shorthash_BYTES> out{};
    crypto_shorthash(out.data(), msg.data(), n, key.data());
    EXPECT_EQ(siphash::siphash(2, 4, k0, k1, std::span(msg).first(n)), le64(out.data())) << "length " << n;
  }
}

// Decimal texts are the number; everything else is SipHash-1-3 (keys 0, 0)
// of the text and 0xFF. The hashed values agree with CPython's siphash13
// (hash(b"<text>\xff") % 2**64 under PYTHONHASHSEED=0).
TEST(SessionId, NumberOfText) {
  const struct {
    const char* text;
    std::uint64_t want;
  } rows[] = {
      {"42", 42},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ULL},
      {"sess-abc", 8224647128577398598ULL},
      {"", 3476900567878811119ULL},
      {"-42", 7539696152478957741ULL},
  };
  for (const auto& row : rows) EXPECT_EQ(session_id_number(row.text), row.want) << '"' << row.text << '"';
  // Past u64, a lone "+" and blanks are not numbers: they hash, like any text.
  for (const char* text : {"18446744073709551616", "+", " 42", "42 "}) {
    std::vector<std::uint8_t> bytes(text, text + std::strlen(text));
    bytes.push_back(0xff);
    EXPECT_EQ(session_id_number(text), siphash::siphash13(0, 0, bytes)) << '"' << text << '"';
  }
}

// The known answer of `openssl kdf -keylen 32 -kdfopt digest:SHA256
// -kdfopt hexkey:01…01 -kdfopt hexsalt:0000000000000007 -kdfopt
// hexinfo:6272656c6b2d707269762d7369672d7634000000000000002a HKDF`.
TEST(KeySchedule, PrivilegeSignatureKeyKnownAnswer) {
  std::array<std::uint8_t, 32> root;
  root.fill(1);
  auto k = vesk_tqs_common::crypto::derive_k_priv(root, 7, 42);
  ASSERT_TRUE(k);
  EXPECT_EQ(brelk::codec::hex_encode(k->span()), "c048ad04875fa79ba591b4776ae3a33f03cde1abd102664d526c5fd758347218");
  // Epoch and session id each change the key.
  EXPECT_NE(brelk::codec::hex_encode(vesk_tqs_common::crypto::derive_k_priv(root, 8, 42)->span()),
            brelk::codec::hex_encode(k->span()));
  EXPECT_NE(brelk::codec::hex_encode(vesk_tqs_common::crypto::derive_k_priv(root, 7, 43)->span()),
            brelk::codec::hex_encode(k->span()));
}

TEST(IntentHash, ReaderRules) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  ASSERT_TRUE(CachedIntent::parse_intent_hash(lower));
  EXPECT_EQ(*CachedIntent::parse_intent_hash(upper), *CachedIntent::parse_intent_hash(lower));
  EXPECT_EQ((*CachedIntent::parse_intent_hash(lower))[0], 0xaa);
  const std::string hex_only = "expected hex digits only in intent hash";
  std::string non_ascii;
  for (int i = 0; i < 32; ++i) non_ascii += "\xc3\xa9";  // 32 two-byte characters: 64 bytes
  const struct {
    std::string text;
    std::string error;
  } rows[] = {
      {std::string(63, 'a'), "expected 64-char hex intent hash, got 63 chars"},
      {"", "expected 64-char hex intent hash, got 0 chars"},
      {std::string(65, '0'), "expected 64-char hex intent hash, got 65 chars"},
      {std::string(63, 'a') + "g", hex_only},
      {"+" + std::string(63, 'a'), hex_only},
      {non_ascii, hex_only},
  };
  for (const auto& row : rows) {
    auto got = CachedIntent::parse_intent_hash(row.text);
    ASSERT_FALSE(got) << row.text;
    EXPECT_EQ(got.error().message(), row.error);
  }
}

TEST(SessionMaterial, SecretsWipedOnZeroizeAndMove) {
  TqsSessionMaterial m;
  m.k_session_root.span()[0] = 1;
  m.verifier_secret.span()[0] = 2;
  m.k_priv.span()[0] = 3;
  m.pop_priv.span()[0] = 4;
  m.audience = "rs-a";
  TqsSessionMaterial moved = std::move(m);
  EXPECT_EQ(moved.k_priv[0], 3);
  const std::array<std::uint8_t, 32> zero{};
  for (auto* s : {&m.k_session_root, &m.verifier_secret, &m.k_priv, &m.pop_priv}) EXPECT_EQ(s->array(), zero);
  moved.zeroize();
  for (auto* s : {&moved.k_session_root, &moved.verifier_secret, &moved.k_priv, &moved.pop_priv})
    EXPECT_EQ(s->array(), zero);
  EXPECT_EQ(moved.audience, "rs-a");  // only the secrets are wiped
}

}  // namespace
