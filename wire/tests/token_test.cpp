/*
 * Checks the token codec against fixed offsets, exact messages and its own round trip. The tests
 * share one builder of a valid token, encode it, and mostly overwrite chosen bytes before
 * decoding, so a refusal can be traced to the change made. They cover agreement between the
 * encoder and the AAD builder, bytes that are accepted unchecked, point encodings that must be
 * refused, and which fault wins when two are present.
 */
#include "wire/token.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/codec.hpp"
#include "crypto_signcrypt/ristretto.hpp"

using namespace vesk_wire::token;
using vesk_wire::error::WireErrorKind;
using qk_crypto_signcrypt::ristretto::Point;
using qk_crypto_signcrypt::scalar::Scalar;

namespace {

// Must be 22 characters: sample copies the whole string into the fixed jti array without a bounds
// check.
const std::string_view kJti = "AAECAwQFBgcICQoLDA0ODw";

// A well-formed token with a 5-byte body.
ParsedToken sample() {
  ParsedToken t;
  t.wire_tag_0 = 3;
  t.wire_tag_1 = 1;
  t.wire_tag_2 = 3;
  // Eight different bytes, so a swapped byte order shows up in the hex comparison of the layout
  // test.
  t.session_id = 0x0102030405060708;
  t.token_iv.fill(0x11);
  t.issued_at = 1700000000;
  t.expires_at = 1700000300;
  t.policy_epoch = 9;
  t.aud_hash.fill(0x22);
  std::copy(kJti.begin(), kJti.end(), t.jti.begin());
  // The initialiser sets the first byte and zeroes the rest, giving the little-endian scalar 5. It
  // is below the group order, so dereferencing the result is valid, and multiplying the base point
  // yields an encoding that decode_token accepts.
  t.r_tok = Point::mul_base(*Scalar::from_canonical_bytes(std::array<std::uint8_t, 32>{5}));
  t.body_tag.fill(0x33);
  t.sigma_tok = *Scalar::from_canonical_bytes(std::array<std::uint8_t, 32>{6});
  t.body = {1, 2, 3, 4, 5};
  return t;
}

TEST(Token, LayoutRoundTripAndAadAgreement) {
  const auto t = sample();
  const auto bytes = encode_token(t);
  ASSERT_EQ(bytes.size(), 189u);
  // Three tags, the zero byte, then session_id from byte 4 with its highest byte first.
  EXPECT_EQ(brelk::codec::hex_encode(std::span(bytes).first(12)), "030103000102030405060708");
  EXPECT_EQ(std::string(bytes.begin() + 80, bytes.begin() + 102), kJti);
  EXPECT_EQ(bytes[102], 0);
  EXPECT_EQ(bytes[103], 0);
  EXPECT_EQ(bytes[136], 0x33);
  // sigma_tok is little-endian, unlike the header integers, so its 6 comes first.
  EXPECT_EQ(bytes[152], 6);

  auto decoded = decode_token(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->session_id, t.session_id);
  EXPECT_EQ(decoded->expires_at, t.expires_at);
  EXPECT_EQ(decoded->r_tok, t.r_tok);
  EXPECT_EQ(decoded->body, t.body);
  EXPECT_EQ(decoded->aad, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 104));
  // Holds byte for byte because byte 3 of the sample is already zero.
  EXPECT_EQ(encode_token(*decoded), bytes);

  // The finalize step signs over build_token_aad and writes with
  // encode_token: both must give the same 104 bytes.
  auto aad = build_token_aad(3, 1, 3, t.session_id, t.token_iv, t.issued_at, t.expires_at, t.policy_epoch, t.aud_hash,
                             t.jti);
  // The length comes from aad, so only the first 104 of the 189 bytes are compared.
  EXPECT_TRUE(std::equal(aad.begin(), aad.end(), bytes.begin()));

  // A bare header decodes with an empty body.
  auto header_only = decode_token(std::span(bytes).first(184));
  ASSERT_TRUE(header_only);
  EXPECT_TRUE(header_only->body.empty());
}

TEST(Token, OddByteThreeAndTagsAreReadAsTheyAre) {
  auto bytes = encode_token(sample());
  bytes[0] = 9;
  // Outside the reserved field, so this value is not refused.
  bytes[3] = 0x7f;
  auto decoded = decode_token(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->wire_tag_0, 9);
  EXPECT_EQ(decoded->aad[3], 0x7f);
  auto again = encode_token(*decoded);
  EXPECT_EQ(again[3], 0);  // rebuilt from the fields, not from aad
  EXPECT_EQ(again[0], 9);
}

// RFC 9496 A.2: encodings that are not canonical encodings of a point.
constexpr std::string_view kBadEncodings[] = {
    "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "f3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "ed57ffd8c914fb201471d1c3d245ce3c746fcbe63a3679d51b6a516ebebe0e20",
    "c34c4e1826e5d403b78e246e88aa051c36ccf0aafebffe137d148a2bf9104562",
    "c940e5a4404157cfb1628b108db051a8d439e1a421394ec4ebccb9ec92a8ac78",
    "47cfc5497c53dc8e61c91d17fd626ffb1c49e2bca94eed052281b510b1117a24",
    "f1c6165d33367351b0da8f6e4511010c68174a03b6581212c71c0e1d026c3c72",
    "87260f7a2f12495118360f02c26a470f450dadf34a413d21042b43b9d93e1309",
    "26948d35ca62e643e26a83177332e6b6afeb9d08e4268b650f1f5bbd8d81d371",
    "4eac077a713c57b4f4397629a4145982c661f48044dd3f96427d40b147d9742f",
    "de6a7b00deadc788eb6b6c8d20c0ae96c2f2019078fa604fee5b87d6e989ad7b",
    "bcab477be20861e01e4a0e295284146a510150d9817763caf1a6f4b422d67042",
    "2a292df7e32cababbd9de088d1d1abec9fc0440f637ed2fba145094dc14bea08",
    "f4a9e534fc0d216c44b218fa0c42d99635a0127ee2e53c712f70609649fdff22",
    "8268436f8c4126196cf64b3c7ddbda90746a378625f9813dd9b8457077256731",
    "2810e5cbc2cc4d4eece54f61c6f69758e289aa7ab440b3cbeaa21995c2f4232b",
    "3eb858e78f5a7254d8c9731174a94f76755fd3941c0ac93735c07ba14579630e",
    "a45fdc55c76448c049a1ab33f17023edfb2be3581e9c7aade8a6125215e04220",
    "d483fe813c6ba647ebbfd3ec41adca1c6130c2beeee9d9bf065c8d151c5f396e",
    "8a2e1d30050198c65a54483123960ccc38aef6848e1ec8f5f780e8523769ba32",
    "32888462f8b486c68ad7dd9610be5192bbeaf3b443951ac1a8118419d9fa097b",
    "227142501b9d4355ccba290404bde41575b037693cef1f438c47f8fbf35d1165",
    "5c37cc491da847cfeb9281d407efc41e15144c876e0170b499a96a22ed31e01e",
    "445425117cb8c90edcbc7c1cc0e74f747f2c1efa5630a967c64f287792a48a4b",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

TEST(Token, EveryInvalidPointEncodingIsRefusedAsRTok) {
  const auto good = encode_token(sample());
  for (auto hex : kBadEncodings) {
    // A fresh copy each time, with only bytes 104..135 replaced: the length and reserved checks
    // still pass, so the refusal must come from R_tok.
    auto bytes = good;
    ASSERT_TRUE(brelk::codec::hex_decode_into(hex, std::span(bytes).subspan(104, 32)));
    auto r = decode_token(bytes);
    // Must stop here if decoding succeeds, since error() may be called only when no value is held.
    ASSERT_FALSE(r) << hex;
    EXPECT_EQ(r.error().message(), "invalid R_tok: not a valid compressed Ristretto255 point") << hex;
  }
}

TEST(Token, RefusalsComeInTheirOrder) {
  const auto good = encode_token(sample());
  // Returns a copy of the good token with hex.size() / 2 bytes replaced at off. The check inside
  // is EXPECT because ASSERT returns void and would not compile in a lambda that returns a value.
  auto with = [&](std::size_t off, std::string_view hex) {
    auto b = good;
    EXPECT_TRUE(brelk::codec::hex_decode_into(hex, std::span(b).subspan(off, hex.size() / 2)));
    return b;
  };
  // Little-endian group order, the smallest value that is not a canonical scalar; one less changes
  // only the first byte, ed to ec.
  const std::string order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  const std::string order_minus_1 = "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  auto bad_r_and_reserved = with(104, kBadEncodings[0]);
  bad_r_and_reserved[103] = 1;
  auto bad_r_and_sigma = with(104, kBadEncodings[0]);
  std::copy_n(with(152, order).begin() + 152, 32, bad_r_and_sigma.begin() + 152);

  struct Case { const char* what; std::vector<std::uint8_t> bytes; std::string message; };
  // The two reserved-field cases set byte 102 and byte 103 in turn, so each half of that check is
  // exercised.
  for (const auto& c : std::vector<Case>{
           {"empty", {}, "token too short: need at least 184 bytes, got 0"},
           {"183 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 183),
            "token too short: need at least 184 bytes, got 183"},
           {"reserved high byte", with(102, "01"),
            "invalid token header: reserved field (bytes 102\u2013103) is non-zero"},
           {"reserved before R_tok", bad_r_and_reserved,
            "invalid token header: reserved field (bytes 102\u2013103) is non-zero"},
           {"R_tok before sigma_tok", bad_r_and_sigma, "invalid R_tok: not a valid compressed Ristretto255 point"},
           {"sigma_tok = order", with(152, order), "invalid sigma_tok: not a canonical scalar"},
       }) {
    auto r = decode_token(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // The largest canonical value, then zero: both ends of the range are accepted.
  EXPECT_TRUE(decode_token(with(152, order_minus_1)));
  EXPECT_TRUE(decode_token(with(152, std::string(64, '0'))));
  EXPECT_EQ(decode_token(std::vector<std::uint8_t>{}).error().kind, WireErrorKind::TooShort);
}

}  // namespace
