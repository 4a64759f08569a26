/*
 * Tests points, scalars and key pairs against published encodings and at the edges of the scalar
 * range. Known multiples of the base point check that decoding, both multiplications and addition
 * agree with one another. The order ℓ and its neighbours check the canonical parse, on which the
 * key pair tests then build. Key generation is driven both by the system's random source and by a
 * scripted one that forces a second draw.
 */
#include "crypto_signcrypt/ristretto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/codec.hpp"

using namespace qk_crypto_signcrypt;
using ristretto::Keypair;
using ristretto::Point;
using scalar::Scalar;

namespace {

// Uses EXPECT_TRUE because gtest's fatal ASSERT macros need a function returning void; a bad
// literal therefore marks the test failed but execution goes on with whatever out holds.
std::array<std::uint8_t, 32> h32(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  EXPECT_TRUE(brelk::codec::hex_decode_into(hex, out)) << hex;
  return out;
}

// The encoding is little-endian, so v lands in the lowest byte and the other 31 are zero: small(7)
// encodes the scalar 7.
std::array<std::uint8_t, 32> small(std::uint8_t v) { return {v}; }

const std::string kOrderHex = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
// Being little-endian, ℓ−1 differs from ℓ in the first byte, 0xec against 0xed, with no borrow
// into the next.
const std::string kOrderMinusOneHex = "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// RFC 9496 A.1: encodings of 0·B … 15·B.
constexpr std::string_view kMultiples[16] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76",
    "6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b919",
    "94741f5d5d52755ece4f23f044ee27d5d1ea1e2bd196b462166b16152a9d0259",
    "da80862773358b466ffadfe0b3293ab3d9fd53c5ea6c955358f568322daf6a57",
    "e882b131016b52c1d3337080187cf768423efccbb517bb495ab812c4160ff44e",
    "f64746d3c92b13050ed8d80236a7f0007c3b3f962f5ba793d19a601ebb1df403",
    "44f53520926ec81fbd5a387845beb7df85a96a24ece18738bdcfa6a7822a176d",
    "903293d8f2287ebe10e2374dc1a53e0bc887e592699f02d077d5263cdd55601c",
    "02622ace8f7303a31cafc63f8fc48fdc16e1c8c8d234b2f0d6685282a9076031",
    "20706fd788b2720a1ed2a5dad4952b01f413bcf0e7564de8cdc816689e2db95f",
    "bce83f8ba5dd2fa572864c24ba1810f9522bc6004afe95877ac73241cafdab42",
    "e4549ee16b9aa03099ca208c67adafcafa4c3f3e4e5303de6026e3ca8ff84460",
    "aa52e000df2e16f55fb1032fc33bc42742dad6bd5a8fc0be0167436c5948501f",
    "46376b80f409b29dc2b5f6f0c52591990896e5716f41477cd30085ab7f10301e",
    "e0c418f7c8d9c4cdd7395b93ea124f3ad99021bb681dfc3302a9d99a2e53e64e",
};

TEST(Ristretto, SmallMultiplesOfTheBaseRoundTrip) {
  Point sum;  // identity
  // At the top of round i, sum holds i·B, as it starts at the identity and gains one B at the end
  // of each round. Round 0 thus covers the zero scalar and the identity encoding on every route.
  for (std::uint8_t i = 0; i < 16; ++i) {
    auto enc = h32(kMultiples[i]);
    auto decoded = Point::decode(enc);
    // A failed decode must stop the test here, since the lines below dereference the result. The
    // index is cast to int because a uint8_t would print as a character.
    ASSERT_TRUE(decoded) << int(i);
    EXPECT_EQ(decoded->compress(), enc) << int(i);
    EXPECT_EQ(Point::mul_base(*Scalar::from_canonical_bytes(small(i))), *decoded) << int(i);
    EXPECT_EQ(Point::base().mul(*Scalar::from_canonical_bytes(small(i))), *decoded) << int(i);
    EXPECT_EQ(sum, *decoded) << int(i);
    sum = sum + Point::base();
  }
  EXPECT_TRUE(Point::decode(h32(kMultiples[0]))->is_identity());
}

TEST(Ristretto, ProductsEqualToTheIdentityAreTheIdentityValue) {
  // ℓ−1 times B plus B wraps to the identity; ℓ−1 times the identity too.
  auto l_minus_1 = *Scalar::from_canonical_bytes(h32(kOrderMinusOneHex));
  EXPECT_TRUE((Point::mul_base(l_minus_1) + Point::base()).is_identity());
  // libsodium reports an identity product as a failure, so this and the next line exercise the
  // zero fill in mul() and mul_base().
  EXPECT_TRUE(Point::identity().mul(l_minus_1).is_identity());
  EXPECT_TRUE(Point::mul_base(Scalar{}).is_identity());
}

TEST(Scalar, CanonicalCheckAtTheOrderBoundary) {
  struct Case { std::string hex; bool canonical; };
  // The cases make the comparison settle at different bytes. ℓ−1 and ℓ+1 differ from ℓ at the
  // lowest byte, the 0x15 case at byte 15, and the one ending in 0x0f at the top byte, where the
  // larger bytes below must not overturn the result.
  for (const auto& [hex, canonical] : std::initializer_list<Case>{
           {std::string(64, '0'), true},
           {kOrderMinusOneHex, true},
           {kOrderHex, false},
           {"eed3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010", false},  // ℓ+1
           {"edd3f55c1a631258d69cf7a2def9de1500000000000000000000000000000010", false},
           {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff0f", true},  // < 2^252
           {std::string(64, 'f'), false},
       }) {
    EXPECT_EQ(scalar::is_canonical(h32(hex)), canonical) << hex;
    EXPECT_EQ(Scalar::from_canonical_bytes(h32(hex)).has_value(), canonical) << hex;
  }
}

TEST(Scalar, ReduceHashHasNoLengthFraming) {
  auto b = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // Both sides hash the same three bytes "abc", so where the parts are split leaves no trace; a
  // caller needing distinct splits must fix the lengths itself.
  EXPECT_EQ(scalar::scalar_reduce_h({b("ab"), b("c")}), scalar::scalar_reduce_h({b("a"), b("bc")}));
  EXPECT_FALSE(scalar::scalar_reduce_h({b("ab"), b("c")}) == scalar::scalar_reduce_h({b("ab"), b("d")}));
  // The wide reduction of 64 bytes of 0xff is canonical.
  std::array<std::uint8_t, 64> wide;
  wide.fill(0xff);
  // bytes() views the temporary Scalar, which lives until the end of this full expression, so the
  // span must not be stored for later use.
  EXPECT_TRUE(scalar::is_canonical(Scalar::reduce_wide(wide).bytes()));
}

TEST(Keypair, FromSecretBytesRefusesZeroAndOutOfRangeScalars) {
  auto one = Keypair::from_secret_bytes(small(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(brelk::codec::hex_encode(one->public_point().compress()),
            "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76");
  // Zero passes the canonical check and is refused by the separate zero test, whereas ℓ in the
  // next line already fails the parse.
  EXPECT_FALSE(Keypair::from_secret_bytes(small(0)));
  EXPECT_FALSE(Keypair::from_secret_bytes(h32(kOrderHex)));
  EXPECT_FALSE(Keypair::from_secret_bytes(h32(std::string(64, 'f'))));
  EXPECT_TRUE(Keypair::from_secret_bytes(h32(kOrderMinusOneHex)));
}

TEST(Keypair, SecretIsWipedOnMoveAndZeroize) {
  auto kp = *Keypair::from_secret_bytes(small(7));
  Keypair moved = std::move(kp);
  // Keypair's move is defaulted, so this wipe has to come from the move of the Secret inside its
  // Scalar.
  EXPECT_TRUE(kp.secret().is_zero());  // NOLINT(bugprone-use-after-move): checking the wipe
  EXPECT_EQ(moved.secret().bytes()[0], 7);
  moved.zeroize();
  EXPECT_TRUE(moved.secret().is_zero());

  auto generated = Keypair::generate();
  EXPECT_FALSE(generated.secret().is_zero());
  // Recomputes x·B to check the pairing of secret and public point, which signing with a key pair
  // relies on.
  EXPECT_EQ(Point::mul_base(generated.secret()), generated.public_point());
}

// A source that yields zeros first: generation must draw again, never
// return the zero key.
class ZeroThenCounting final : public random::RandomSource {
 public:
  // Call 0 fills with 0x00 and call 1 with 0x01. The count rises once per fill, not per byte, so
  // it equals the number of draws.
  void fill(std::span<std::uint8_t> out) noexcept override {
    for (auto& b : out) b = calls_ == 0 ? 0 : static_cast<std::uint8_t>(calls_);
    ++calls_;
  }
  int calls_ = 0;
};

TEST(Keypair, GenerationDrawsAgainOnZero) {
  ZeroThenCounting rng;
  auto kp = Keypair::generate(rng);
  // Two calls mean one rejected zero draw and one accepted draw, as random_nonzero() asks for its
  // 64 bytes in a single fill.
  EXPECT_EQ(rng.calls_, 2);
  EXPECT_FALSE(kp.secret().is_zero());
}

}  // namespace
