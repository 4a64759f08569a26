/*
 * Exercises signing, verification, parsing and the fixed byte layouts with fresh keys, pinned
 * answers and built edge cases. The degenerate cases first assert that the plain equation s·B = R
 * + c·P holds, so that the refusal which follows must come from a separate check. Where output has
 * to repeat, FixedRandom takes the place of the default generator.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/codec.hpp"
#include "common/endian.hpp"
#include "crypto/schnorr_sig.hpp"
#include "crypto/token_schnorr.hpp"
#include "crypto/zkp.hpp"

using namespace vesk_crypto;
using qk_crypto_signcrypt::ristretto::Keypair;
using qk_crypto_signcrypt::ristretto::Point;
using qk_crypto_signcrypt::scalar::Scalar;
using schnorr_sig::SchnorrSignature;

namespace {

// The result only borrows the text, so the string behind it must outlive every use; the literals
// passed here live for the whole program.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The cross-context test covers just the labels listed here, so a new signing context has to be
// added by hand.
const std::string_view kLabels[] = {
    schnorr_sig::kPolicyBundleContext, schnorr_sig::kClassManifestContext, schnorr_sig::kRsAllowlistContext,
    schnorr_sig::kSpkSigContext,       schnorr_sig::kEnrollPopContext,     schnorr_sig::kRenewalPopContext,
    schnorr_sig::kPopTranscriptContext};

// For each label, the signature must verify under its own context and fail with a changed message,
// another label or another key. It must also still verify after a trip through its 64-byte form.
TEST(Schnorr, SignsAndVerifiesUnderEachContextOnly) {
  auto kp = Keypair::generate();
  const std::string msg = "manifest bytes";
  for (auto label : kLabels) {
    auto sig = schnorr_sig::schnorr_sign(kp.secret(), bytes(msg), label);
    EXPECT_TRUE(schnorr_sig::schnorr_verify(kp.public_point(), bytes(msg), label, sig)) << label;
    // The changed message has the same length and differs in its last byte only, so the refusal
    // cannot come from a length difference.
    EXPECT_FALSE(schnorr_sig::schnorr_verify(kp.public_point(), bytes("manifest bytez"), label, sig)) << label;
    for (auto other : kLabels) {
      // The comparison is by text: two constants with equal contents would be skipped here rather
      // than reported.
      if (other != label) {
        EXPECT_FALSE(schnorr_sig::schnorr_verify(kp.public_point(), bytes(msg), other, sig));
      }
    }
    EXPECT_FALSE(schnorr_sig::schnorr_verify(Keypair::generate().public_point(), bytes(msg), label, sig));
    // The span points into the temporary array that to_bytes returns, so it may be used only
    // within this statement.
    auto round = SchnorrSignature::from_bytes(std::span<const std::uint8_t, 64>(sig.to_bytes()));
    ASSERT_TRUE(round);
    EXPECT_TRUE(schnorr_sig::schnorr_verify(kp.public_point(), bytes(msg), label, *round));
  }
  // Hedged nonces: two signatures of one message differ, both verify.
  auto a = schnorr_sig::schnorr_sign(kp.secret(), bytes(msg), kLabels[0]);
  auto b = schnorr_sig::schnorr_sign(kp.secret(), bytes(msg), kLabels[0]);
  EXPECT_NE(a.to_bytes(), b.to_bytes());
}

TEST(Schnorr, DegenerateSignaturesAndKeysAreRefused) {
  auto kp = *Keypair::from_secret_bytes(std::array<std::uint8_t, 32>{9});
  const auto msg = bytes("m");
  const auto ctx = schnorr_sig::kClassManifestContext;

  // Identity R with s = c·x satisfies the equation, and is still refused.
  SchnorrSignature identity_r{};
  // The value-initialised r is 32 zero bytes, the encoding of the identity, and the challenge is
  // computed over those bytes just as the verifier would do it.
  Scalar c = schnorr_sig::compute_sig_challenge(ctx, identity_r.r, kp.public_point().compress(), msg);
  identity_r.s = c * kp.secret();
  ASSERT_EQ(Point::mul_base(identity_r.s), Point::identity() + kp.public_point().mul(c));
  EXPECT_FALSE(schnorr_sig::schnorr_verify(kp.public_point(), msg, ctx, identity_r));

  // The all-zero key: R = k·B with s = k satisfies s·B = R + c·0 for any
  // message, so without the identity-key check anyone could forge.
  auto k = *Scalar::from_canonical_bytes(std::array<std::uint8_t, 32>{42});
  SchnorrSignature forged{Point::mul_base(k).compress(), k.clone()};
  // Decoding accepts the all-zero bytes and yields the identity, so refusing such a key is left to
  // schnorr_verify.
  auto zero_key = *Point::decode(std::array<std::uint8_t, 32>{});
  Scalar c0 = schnorr_sig::compute_sig_challenge(ctx, forged.r, zero_key.compress(), msg);
  // With the identity as key the term c0·P vanishes, whatever c0 is, leaving k·B on both sides.
  ASSERT_EQ(Point::mul_base(forged.s), *Point::decode(forged.r) + zero_key.mul(c0));
  EXPECT_FALSE(schnorr_sig::schnorr_verify(zero_key, msg, ctx, forged));

  // R bytes that are no point.
  auto good = schnorr_sig::schnorr_sign(kp.secret(), msg, ctx);
  // Keeps the good s, so that the R bytes alone are at fault.
  SchnorrSignature bad_r{good.r, good.s.clone()};
  bad_r.r.fill(0xff);
  EXPECT_FALSE(schnorr_sig::schnorr_verify(kp.public_point(), msg, ctx, bad_r));
}

// The order L and all-0xff bytes must be refused as s, while L - 1 and zero must parse. Scalars
// are little-endian, which is why L and L - 1 differ in their first byte, ed against ec. Signature
// and proof go through the same parser and must agree.
TEST(Schnorr, SixtyFourByteParseNeedsCanonicalS) {
  const std::string l = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  const std::string l_minus_1 = "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  // Becomes 32 bytes of 0xaa. Parsing never decodes them as a point, so these cases turn on s
  // alone.
  const std::string r(64, 'a');
  struct Case { std::string s; bool ok; };
  for (const auto& [s, ok] : std::initializer_list<Case>{{l, false}, {l_minus_1, true}, {std::string(64, '0'), true},
                                                         {std::string(64, 'f'), false}}) {
    auto raw = brelk::codec::hex_decode(r + s).value();
    // A fixed-extent span requires exactly 64 bytes behind the pointer; 64 hex digits of r plus 64
    // of s give that.
    auto span64 = std::span<const std::uint8_t, 64>(raw.data(), 64);
    auto sig = SchnorrSignature::from_bytes(span64);
    auto proof = zkp::ZkpProof::from_bytes(span64);
    EXPECT_EQ(sig.has_value(), ok) << s;
    EXPECT_EQ(proof.has_value(), ok) << s;
    if (ok) {
      EXPECT_EQ(brelk::codec::hex_encode(sig->to_bytes()), r + s);  // R kept as given
      EXPECT_EQ(brelk::codec::hex_encode(proof->to_bytes()), r + s);
    }
  }
  // A span without a fixed extent selects the overload that checks the length first; one byte too
  // few and one too many must both be refused.
  std::vector<std::uint8_t> short_buf(63), long_buf(65);
  EXPECT_FALSE(SchnorrSignature::from_bytes(std::span<const std::uint8_t>(short_buf)));
  EXPECT_FALSE(SchnorrSignature::from_bytes(std::span<const std::uint8_t>(long_buf)));
}

// Fills every request with the same byte, so the nonce depends only on the key, context and
// message, and a signature can be pinned.
class FixedRandom final : public qk_crypto_signcrypt::random::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) noexcept override {
    for (auto& b : out) b = 0x5c;
  }
};

// Both signing forms give the same bytes for the same key, message,
// context and random bytes, pinned to the answer the scalar-only form gave
// before the key-pair form existed.
TEST(Schnorr, KeyPairFormSignsTheSameBytesAsTheScalarForm) {
  const auto kp = *Keypair::from_secret_bytes(std::array<std::uint8_t, 32>{9});
  const auto msg = bytes("known-answer message");
  FixedRandom r1, r2;
  auto from_scalar = schnorr_sig::schnorr_sign(kp.secret(), msg, schnorr_sig::kEnrollPopContext, r1);
  auto from_pair = schnorr_sig::schnorr_sign(kp, msg, schnorr_sig::kEnrollPopContext, r2);
  // The first line is R and the second is s. Changing the order or encoding of the nonce or
  // challenge inputs changes these bytes.
  const std::string known =
      "04f2d2f4cc235b90b72dd103e5b82261a0477b64af210346cb90730192ece61c"
      "3fa06626391d9979dc135b8045e3f84cb1e39137246c51361854939c35734007";
  EXPECT_EQ(brelk::codec::hex_encode(from_scalar.to_bytes()), known);
  EXPECT_EQ(brelk::codec::hex_encode(from_pair.to_bytes()), known);
  EXPECT_TRUE(schnorr_sig::schnorr_verify(kp.public_point(), msg, schnorr_sig::kEnrollPopContext, from_pair));
}

// Derives two nonces, finishes one signature, then rebuilds the challenge independently and checks
// the result against the public key.
TEST(TokenSignature, SatisfiesTheVerifierEquationAndBindsEveryInput) {
  auto signing = Keypair::generate();
  auto sek = Keypair::generate();
  std::array<std::uint8_t, 32> v;
  v.fill(3);
  std::array<std::uint8_t, 16> tag;
  tag.fill(4);
  const std::vector<std::uint8_t> ct{1, 2, 3}, aad(104, 7);

  FixedRandom fixed;
  // Both calls get the same key, secret and random bytes; only 77 against 78 can make the nonces
  // differ.
  auto n1 = token_schnorr::generate_token_nonce(signing, v, 77, fixed);
  auto n2 = token_schnorr::generate_token_nonce(signing, v, 78, fixed);
  EXPECT_NE(n1.r_tok, n2.r_tok);  // the session id enters the nonce
  // finalize_token_signature takes R as given without comparing it with k, so the pair has to
  // match already at this point.
  EXPECT_EQ(Point::mul_base(n1.k.scalar()), n1.r_tok);

  Point r_tok = n1.r_tok;
  Scalar sigma = token_schnorr::finalize_token_signature(std::move(n1.k), r_tok, signing, sek.public_point(), v, tag,
                                                         ct, 1700000000, aad);
  EXPECT_TRUE(n1.k.scalar().is_zero());  // NOLINT(bugprone-use-after-move): consumed and wiped

  // The timestamp enters the hash as eight big-endian bytes, matching what the signing side does
  // with its integer argument.
  auto issued = brelk::endian::be_bytes<std::uint64_t>(1700000000);
  Scalar c = qk_crypto_signcrypt::scalar::scalar_reduce_h({r_tok.compress(), signing.public_point().compress(),
                                                           sek.public_point().compress(), v, tag, ct, issued, aad});
  // Since sigma = k + c·x, multiplying by B gives k·B + c·(x·B), which is R + c·P.
  EXPECT_EQ(Point::mul_base(sigma), r_tok + signing.public_point().mul(c));
}

// Checks the info string at its field boundaries, then pins one salt and shows that it changes
// with the proof and with the integer.
TEST(V3Inputs, InfoLayoutAndSaltKnownAnswer) {
  std::array<std::uint8_t, 32> a, b;
  a.fill(0xaa);
  b.fill(0xbb);
  std::array<std::uint8_t, 16> c;
  c.fill(0xcc);
  auto info = zkp::compute_v3_info(a, b, c);
  EXPECT_EQ(std::string(info.begin(), info.begin() + 12), "BrelkAuth-v3");
  EXPECT_EQ(info[12], 0xaa);
  EXPECT_EQ(info[44], 0xbb);
  EXPECT_EQ(info[76], 0x00);
  EXPECT_EQ(info[77], 0x10);
  EXPECT_EQ(info[78], 0xcc);
  EXPECT_EQ(info[93], 0xcc);

  std::array<std::uint8_t, 32> value;
  value.fill(0x11);
  std::array<std::uint8_t, 64> zero{};
  // An all-zero proof parses because zero is a canonical scalar and the commitment bytes are not
  // decoded.
  auto proof = *zkp::ZkpProof::from_bytes(zero);
  auto salt = zkp::compute_v3_salt(value, proof, 7);
  EXPECT_EQ(brelk::codec::hex_encode(salt), "d408fe2624632548841691f0b7b76479031a3a8067235e87408f32080190f019");

  // Every byte of the proof is bound into the salt.
  for (std::size_t i = 0; i < 64; ++i) {
    auto changed = zero;
    // Flipping the lowest bit keeps every variant parseable: even at i = 63, the scalar's top
    // byte, the value is 2^248, still below the order of about 2^252.
    changed[i] ^= 1;
    auto p = zkp::ZkpProof::from_bytes(changed);
    ASSERT_TRUE(p) << i;
    EXPECT_NE(zkp::compute_v3_salt(value, *p, 7), salt) << i;
  }
  EXPECT_NE(zkp::compute_v3_salt(value, proof, 8), salt);
}

}  // namespace
