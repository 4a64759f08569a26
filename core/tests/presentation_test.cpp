/*
 * Pins the byte formats and refusals of the presentation code: the PoP transcript, the signature
 * over it, the HMAC behind priv_sig and the text form of a 64-byte signature. The transcript and
 * signature tests start from one Fields value and change a few members, so a moved offset, a
 * reordered check or an unsigned input shows up. Signatures use fresh key pairs and are checked by
 * relation (sign, then verify), while layouts and MACs are compared with fixed bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sodium.h>

#include "common/codec.hpp"
#include "core/lineage_attestation.hpp"
#include "core/presentation.hpp"
#include "core/priv_sig.hpp"
#include "crypto/schnorr_sig.hpp"

using namespace vesk_core;
using error::PresentationError;
using qk_crypto_signcrypt::ristretto::Keypair;

namespace {

// Default inputs whose variable parts jti, method and url are 16, 4 and 30 bytes long; the offsets
// in the Layout test depend on these lengths.
struct Fields {
  std::vector<std::uint8_t> jti = std::vector<std::uint8_t>(16, 0x6a);
  std::array<std::uint8_t, 32> aud{};
  std::string method = "POST";
  std::string url = "https://rs.example/tools/run?x";  // 30 bytes
  std::array<std::uint8_t, 16> nonce{};
  std::array<std::uint8_t, 32> body{};
  std::array<std::uint8_t, 32> args{};
};

// Hands the result on unopened, so a test can read either value() or error().
auto transcript(const Fields& f) {
  return presentation::build_pop_transcript_v2(0x1122334455667788, f.jti, f.aud, f.method, f.url, f.nonce, f.body,
                                               f.args);
}

TEST(PopTranscript, Layout) {
  Fields f;
  ASSERT_EQ(f.url.size(), 30u);
  f.aud.fill(0xa0);
  f.nonce.fill(0xb0);
  f.args.fill(0xc0);
  auto t = transcript(f).value();
  // The fixed parts take 23 + 1 + 8 + 2 + 32 + 2 + 2 + 16 + 32 + 32 = 150 bytes; jti, method and
  // url add 16 + 4 + 30.
  ASSERT_EQ(t.size(), 200u);
  EXPECT_EQ(std::string(t.begin(), t.begin() + 23), "brelk-pop-transcript-v2");
  EXPECT_EQ(t[23], 0x00);
  EXPECT_EQ(brelk::codec::hex_encode(std::span(t).subspan(24, 8)), "1122334455667788");
  EXPECT_EQ(t[32], 0x00);
  EXPECT_EQ(t[33], 0x10);
  EXPECT_EQ(t[50], 0xa0);                           // aud_hash at 34 + J
  EXPECT_EQ(brelk::codec::hex_encode(std::span(t).subspan(82, 2)), "0004");  // M at 66 + J
  EXPECT_EQ(std::string(t.begin() + 84, t.begin() + 88), "POST");
  EXPECT_EQ(brelk::codec::hex_encode(std::span(t).subspan(88, 2)), "001e");  // U
  EXPECT_EQ(t[120], 0xb0);                          // request_nonce at 70 + J + M + U
  EXPECT_EQ(t[199], 0xc0);
}

TEST(PopTranscript, LengthLimitsInOrder) {
  // 65535 is the largest length a two-byte prefix can hold, so 65536 is the first that must be
  // refused.
  const std::string max(65535, 'u'), over(65536, 'u');
  Fields f;
  f.url = max;
  EXPECT_EQ(transcript(f).value().size(), 150 + 16 + 4 + 65535u);
  // The faults pile up from here: url stays too long when method becomes too long, and both stay
  // when jti does. The reported error therefore shows that jti is checked before method, and
  // method before url.
  f.url = over;
  EXPECT_EQ(transcript(f).error(), PresentationError::UrlTooLong);
  f.method = over;
  EXPECT_EQ(transcript(f).error(), PresentationError::MethodTooLong);
  f.jti.assign(65536, 1);
  EXPECT_EQ(transcript(f).error(), PresentationError::JtiTooLong);
  EXPECT_EQ(error::name(PresentationError::UrlTooLong), "UrlTooLong");
}

TEST(PopSignature, VerifiesOverTheTranscriptDigestAndBindsEachInput) {
  auto kp = Keypair::generate();
  Fields f;
  auto sign = [&](const Fields& g) {
    return presentation::sign_pop_v2(kp.secret(), 7, g.jti, g.aud, g.method, g.url, g.nonce, g.body, g.args).value();
  };
  // Rebuilds the transcript from g and checks the signature over its SHA-512 digest, so this
  // succeeds only if sign_pop_v2 signed that same digest under the same context.
  auto verifies = [&](const std::array<std::uint8_t, 64>& sig, const Fields& g) {
    auto t = presentation::build_pop_transcript_v2(7, g.jti, g.aud, g.method, g.url, g.nonce, g.body, g.args).value();
    std::array<std::uint8_t, 64> d{};
    crypto_hash_sha512(d.data(), t.data(), t.size());
    auto parsed = vesk_crypto::schnorr_sig::SchnorrSignature::from_bytes(std::span<const std::uint8_t, 64>(sig));
    return parsed && vesk_crypto::schnorr_sig::schnorr_verify(kp.public_point(), d,
                                                              vesk_crypto::schnorr_sig::kPopTranscriptContext, *parsed);
  };
  auto sig = sign(f);
  EXPECT_TRUE(verifies(sig, f));
  Fields g = f;
  g.body[31] ^= 1;
  EXPECT_FALSE(verifies(sig, g));
  g = f;
  // Changing only the letter case must break the signature, so the method is signed without case
  // folding.
  g.method = "post";
  EXPECT_FALSE(verifies(sig, g));
  g = f;
  g.url += "/";
  EXPECT_FALSE(verifies(sig, g));
  Fields too_long = f;
  too_long.url.assign(65536, 'u');
  // Called directly because value() in the sign helper would throw on the expected error.
  EXPECT_EQ(presentation::sign_pop_v2(kp.secret(), 7, too_long.jti, too_long.aud, too_long.method, too_long.url,
                                      too_long.nonce, too_long.body, too_long.args)
                .error(),
            PresentationError::UrlTooLong);
}

TEST(PrivSig, HmacSha256) {
  // Known answers computed with Python's hmac module (RFC 4231's "Hi There"
  // message under a 32-byte key of 0x0b, and the empty message).
  std::array<std::uint8_t, 32> key{};
  EXPECT_EQ(brelk::codec::hex_encode(priv_sig::compute_priv_sig(key, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  key.fill(0x0b);
  const std::string hi = "Hi There";
  auto a = priv_sig::compute_priv_sig(key, std::span(reinterpret_cast<const std::uint8_t*>(hi.data()), hi.size()));
  EXPECT_EQ(brelk::codec::hex_encode(a), "198a607eb44bfbc69903a0f1cf2bbdc5ba0aa3f3d9ae3c1c7a3b1696a0b68cf7");
}

TEST(DecodeSchnorr64, AcceptsOnlyTheCanonicalTextOf64Bytes) {
  auto kp = Keypair::generate();
  auto sig = vesk_crypto::schnorr_sig::schnorr_sign(kp.secret(), {}, "ctx");
  auto raw = sig.to_bytes();
  const std::string text = brelk::codec::base64url_encode(raw);
  ASSERT_EQ(text.size(), 86u);
  auto decoded = lineage_attestation::decode_schnorr_64(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->to_bytes(), raw);

  std::string with_plus = text, with_slash = text, trailing_bits = text;
  with_plus[10] = '+';
  with_slash[10] = '/';
  // 86 characters carry 516 bits for 512: the last character's low 4 bits
  // must be zero.
  trailing_bits.back() = text.back() == 'B' ? 'C' : 'B';
  // 32 bytes of 0xff exceed the group order in either byte order. The text stays well-formed
  // base64url of the right length, so the refusal has to come from the bytes, not the encoding.
  std::array<std::uint8_t, 64> high_s = raw;
  std::fill(high_s.begin() + 32, high_s.end(), 0xff);
  // The text length changes too: 63 bytes give 84 characters and 65 give 87, instead of 86.
  std::vector<std::uint8_t> v63(raw.begin(), raw.end() - 1), v65(raw.begin(), raw.end());
  v65.push_back(0);
  for (const auto& bad : {text + "==", with_plus, with_slash, trailing_bits, brelk::codec::base64url_encode(high_s),
                          brelk::codec::base64url_encode(v63), brelk::codec::base64url_encode(v65),
                          brelk::codec::base64_encode(raw), std::string()}) {
    EXPECT_FALSE(lineage_attestation::decode_schnorr_64(bad)) << bad;
  }
}

}  // namespace
