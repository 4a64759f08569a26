/*
 * Checks the wrapped key file codec on bytes alone, without touching a file. The fixture wraps one
 * identity key under one UAK in both versions; the tests then alter copies and look at which error
 * kind unwrap gives. Together they pin which bytes are authenticated, in which order the checks
 * run, and how version 1 differs from version 2.
 */
#include "key_file.hpp"

#include <gtest/gtest.h>

#include "crypto_core/aead.hpp"
#include "crypto_core/kdf.hpp"

namespace {

using namespace vesk_keystore;
using namespace vesk_keystore::key_file;
using K = KeyStoreError::Kind;

class KeyFileTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so both key pairs must stay above the files
  // wrapped from them.
  Keypair uak_ = Keypair::generate();
  Keypair ik_ = Keypair::generate();
  FileBytes v2_ = wrap(uak_.public_point(), ik_).value();
  FileBytes v1_ = wrap(uak_.public_point(), ik_, 1).value();

  // Expects a refusal. If the file unwraps after all, it records a failure and returns Storage, a
  // kind that no case here expects, so the caller's comparison fails as well.
  K kind_of(std::span<const std::uint8_t> file) {
    auto r = unwrap(file, uak_);
    if (r) {
      ADD_FAILURE() << "unwrapped";
      return K::Storage;
    }
    return r.error().kind;
  }
};

TEST_F(KeyFileTest, LayoutAndRoundTrip) {
  EXPECT_EQ(std::string(v2_.begin(), v2_.begin() + 5), std::string("VSIK\x02"));
  EXPECT_TRUE(std::all_of(v2_.begin() + 177, v2_.end(), [](auto b) { return b == 0; }));
  EXPECT_TRUE(std::equal(v2_.begin() + 5, v2_.begin() + 37, uak_.public_point().compress().begin()));
  EXPECT_TRUE(std::equal(v2_.begin() + 145, v2_.begin() + 177, ik_.public_point().compress().begin()));
  for (const auto* file : {&v2_, &v1_}) {
    auto back = unwrap(*file, uak_);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // The recovered secret is compared, not just the success, and it is the same for both
    // versions.
    EXPECT_EQ(back->secret(), ik_.secret());
  }
}

TEST_F(KeyFileTest, EveryAuthenticatedBitOfAVersion2FileIsChecked) {
  // Bytes 37–68 (E) are left out: a flip there may also make E undecodable.
  for (std::size_t byte = 5; byte < kFileLen; ++byte) {
    // Starts at 5 because a change to the magic or version is refused earlier with another kind.
    // That leaves 157 bytes, or 1256 single-bit changes, including the public key and the zero
    // tail.
    if (byte >= 37 && byte < 69) continue;
    for (int bit = 0; bit < 8; ++bit) {
      // A fresh copy for each bit, so exactly one bit differs from a valid file.
      FileBytes f = v2_;
      f[byte] ^= static_cast<std::uint8_t>(1u << bit);
      ASSERT_EQ(kind_of(f), K::UnwrapFailed) << "byte " << byte << " bit " << bit;
    }
  }
}

TEST_F(KeyFileTest, RefusalsByKind) {
  // Returns a changed copy; the fixture's files stay intact for the other rows.
  auto with = [](const FileBytes& src, std::size_t at, std::uint8_t v) {
    std::vector<std::uint8_t> f(src.begin(), src.end());
    f[at] = v;
    return f;
  };
  std::vector<std::uint8_t> short_file(v2_.begin(), v2_.end() - 1);
  std::vector<std::uint8_t> long_file(v2_.begin(), v2_.end());
  long_file.push_back(0);
  FileBytes bad_e = v2_;
  std::fill(bad_e.begin() + 37, bad_e.begin() + 69, 0xff);  // not a canonical encoding

  // The last two rows change only the version byte. It decides whether the header is passed as
  // AAD, so a version 2 file read as 1 lacks the AAD its tag was made with, and a version 1 file
  // read as 2 has AAD its tag never covered.
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
    K kind;
  } cases[] = {
      {"193 bytes", short_file, K::InvalidFormat},
      {"195 bytes", long_file, K::InvalidFormat},
      {"first magic byte", with(v2_, 0, 'v'), K::InvalidFormat},
      {"fourth magic byte", with(v2_, 3, 'J'), K::InvalidFormat},
      {"version 0", with(v2_, 4, 0), K::InvalidFormat},
      {"version 3", with(v2_, 4, 3), K::InvalidFormat},
      {"undecodable E", {bad_e.begin(), bad_e.end()}, K::InvalidFormat},
      {"v2 read as v1", with(v2_, 4, 1), K::UnwrapFailed},
      {"v1 read as v2", with(v1_, 4, 2), K::UnwrapFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(c.file), c.kind) << c.name;

  // Another UAK derives another wrapping key, and the tag cannot tell that from damage, so both
  // share one text.
  const Keypair other = Keypair::generate();
  EXPECT_EQ(unwrap(v2_, other).error().message(), "unwrap failed (wrong UAK or corrupted file)");
}

TEST_F(KeyFileTest, Version1HeaderIsUnauthenticatedButPublicKeyIsCompared) {
  // The UAK field is informational and not covered in version 1.
  FileBytes f = v1_;
  // Byte 10 lies in the UAK field, bytes 5–36. The same change in a version 2 file fails the tag.
  f[10] ^= 1;
  EXPECT_TRUE(unwrap(f, uak_).has_value());
  // A foreign public key decrypts fine but must not pass.
  f = v1_;
  const Keypair other = Keypair::generate();
  std::ranges::copy(other.public_point().compress(), f.begin() + 145);
  // The tag is still valid here, so the refusal comes from comparing the stored point with the one
  // computed from the decrypted secret.
  EXPECT_EQ(kind_of(f), K::InvalidFormat);
}

TEST_F(KeyFileTest, ZeroSecretUnderAValidTagIsInvalidScalar) {
  // Build a version-1 file whose plaintext is 32 zero bytes.
  FileBytes f = v1_;
  // Rebuilds the wrapping key from the reader's side: E times the UAK's secret, then HKDF with the
  // salt at 69. The length 15 leaves out the label's terminating zero.
  const Point shared = Point::decode(std::span(f).subspan<37, 32>())->mul(uak_.secret());
  auto key = qk_crypto_core::kdf::derive_key(std::span<const std::uint8_t>(f).subspan(69, 16), shared.compress(),
                                             std::span<const std::uint8_t>(
                                                 reinterpret_cast<const std::uint8_t*>("vesk-ks-wrap-v1"), 15));
  const std::array<std::uint8_t, 32> zero{};
  // Overwrites ciphertext and tag in place under the file's own nonce, with empty AAD as version 1
  // has it. With a valid tag, the refusal cannot be UnwrapFailed.
  ASSERT_TRUE(qk_crypto_core::aead::seal_detached(key->span(), std::span(f).subspan<85, 12>(), zero, {},
                                                  std::span(f).subspan(97, 32), std::span(f).subspan<129, 16>()));
  // The stored public key does not match this plaintext either, so InvalidScalar also shows that
  // the scalar is checked before the keys are compared.
  EXPECT_EQ(kind_of(f), K::InvalidScalar);
}

}  // namespace
