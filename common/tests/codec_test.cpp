/*
 * Pins the hex and base64 codecs from both sides: known bytes must encode to exact text and decode
 * back, and malformed text must be refused. Many refusals are compared with the full error
 * message, so its wording, the offset counted from zero and the order of the decoder's checks are
 * all part of what these tests hold fixed. Both base64 forms accept one spelling per byte string,
 * which is why near misses fill the refusal lists.
 */
#include "common/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brelk::codec;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Hex, RoundTripsAndRefusesMalformedText) {
  // Every byte value once, so the round trip covers each pair of digits; the text ends in "feff"
  // for 254 and 255.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  auto text = hex_encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(hex_decode(text).value(), all);
  EXPECT_EQ(hex_decode("ABcd").value(), (std::vector<std::uint8_t>{0xab, 0xcd}));

  // The last three texts have an even length, so they get past the length check and fail on a
  // digit.
  struct Case { std::string_view text, message; };
  for (auto [text, message] : std::initializer_list<Case>{
           {"abc", "invalid hex length 3: hex text has two digits per byte"},
           {"0g", "invalid hex digit 'g' at offset 1"},
           {" 0a0", "invalid hex digit byte 0x20 at offset 0"},
           {"0x00", "invalid hex digit 'x' at offset 1"},
       }) {
    auto r = hex_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(Hex, DecodeIntoNeedsExactLengthAndWipesOnFailure) {
  std::array<std::uint8_t, 2> out{};
  ASSERT_TRUE(hex_decode_into("beef", out));
  EXPECT_EQ(out[0], 0xbe);
  EXPECT_EQ(hex_decode_into("bee", out).error().message,
            "invalid hex length 3: expected 4 hex digits (2 bytes)");
  // Non-zero filler makes the wipe visible: "ff" is a valid first byte, yet neither it nor the old
  // 1 and 2 may remain after "zz" fails.
  out = {1, 2};
  EXPECT_FALSE(hex_decode_into("ffzz", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0, 0}));
}

TEST(Base64Url, EncodesRfc4648VectorsWithoutPadding) {
  struct Case { std::string_view in, out; };
  for (auto [in, out] : std::initializer_list<Case>{
           {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
           {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64url_encode(bytes(in)), out);
    EXPECT_EQ(base64url_decode(out).value(), bytes(in));
  }
  // 16 bytes are 128 bits, which take 22 symbols of 6 bits; padding would make it 24.
  std::vector<std::uint8_t> jti(16, 0xff);
  EXPECT_EQ(base64url_encode(jti).size(), 22u);
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
}

TEST(Base64Url, RefusesEverySecondSpelling) {
  struct Case { std::string_view text, message; };
  // "Zm9 v" and "Zm9v\n" also have the impossible length 5, but the bad symbol is what gets
  // reported. "Zh" would give the same byte as "Zg": 'h' is 33, binary 100001, and its low four
  // bits belong to no byte.
  for (auto [text, message] : std::initializer_list<Case>{
           {"Zg==", "invalid base64url padding '=' at offset 2: URL-safe base64 is written without padding"},
           {"Zm9v+A", "invalid base64url symbol '+' at offset 4"},
           {"Zm9v/A", "invalid base64url symbol '/' at offset 4"},
           {"Zm9 v", "invalid base64url symbol byte 0x20 at offset 3"},
           {"Zm9v\n", "invalid base64url symbol byte 0x0a at offset 4"},
           {"Zm9vY", "invalid base64url length 5: a length of 1 more than a multiple of 4 cannot encode whole bytes"},
           {"Zh", "invalid base64url last symbol 'h' at offset 1: it carries set bits beyond the encoded bytes"},
           {"Zm9", "invalid base64url last symbol '9' at offset 2: it carries set bits beyond the encoded bytes"},
       }) {
    auto r = base64url_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(Base64Std, PaddedCanonicalFormOnly) {
  struct Case { std::string_view in, out; };
  for (auto [in, out] : std::initializer_list<Case>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64_encode(bytes(in)), out);
    EXPECT_EQ(base64_decode(out).value(), bytes(in));
  }
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(base64_decode_secret("Zm9v").value().view(), "foo");

  // Missing, short, misplaced or excess padding, leftover bits in the last symbol, the URL-safe
  // alphabet and a trailing line break.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zg=a", "=Zg=", "Zh==", "Zm9=", "-_8=", "Zm9v\r\n", "===="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  EXPECT_EQ(base64_decode("Zg").error().message,
            "invalid base64 length 2: padded base64 is a multiple of 4 characters");
}

}  // namespace
