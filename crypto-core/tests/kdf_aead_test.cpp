/*
 * Checks HKDF-SHA256 and AES-256-GCM against known vectors, against OpenSSL's own HKDF and at
 * their failure edges. The HKDF tests compare output bytes for chosen salt, input and output
 * lengths and probe the 8160-byte limit. The GCM tests seal, compare with known bytes and open
 * again, then alter one input at a time and expect a refusal. Both halves also prefill an output
 * buffer to prove that a failed call wipes it.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "crypto_core/aead.hpp"
#include "crypto_core/kdf.hpp"

using namespace qk_crypto_core;
using brelk::codec::hex_decode;
using brelk::codec::hex_encode;

namespace {

// Both ends are included, so range(0x00, 0x0c) has 13 bytes; to = from - 1 gives an empty vector,
// which the OpenSSL comparison uses for zero lengths. Values past 255 wrap: 300 bytes starting at
// 7 end at 306 mod 256 = 50.
std::vector<std::uint8_t> range(int from, int to) {
  std::vector<std::uint8_t> v;
  for (int i = from; i <= to; ++i) v.push_back(static_cast<std::uint8_t>(i));
  return v;
}

TEST(Hkdf, Rfc5869Sha256Vectors) {
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    std::string okm;
  };
  const std::vector<std::uint8_t> b22(22, 0x0b);
  for (const auto& c : std::vector<Case>{
           {b22, range(0x00, 0x0c), range(0xf0, 0xf9),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
           {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
            "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
           {b22, {}, {}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
       }) {
    // Two hex digits make a byte, so the 84 digits of the first vector ask for 42 bytes: one full
    // 32-byte block and 10 bytes of the next. The third vector passes a salt that is present but
    // empty, which derive_into handles apart from nullopt.
    auto okm = kdf::derive(kdf::Bytes(c.salt), c.ikm, c.info, c.okm.size() / 2);
    ASSERT_TRUE(okm);
    EXPECT_EQ(hex_encode(okm->span()), c.okm);
  }
}

TEST(Hkdf, AbsentSaltIsThirtyTwoZeroBytesAndLengthLimits) {
  std::vector<std::uint8_t> ikm(32, 7), info{'x'}, zeros(32, 0);
  EXPECT_EQ(kdf::derive(std::nullopt, ikm, info, 32).value(), kdf::derive(kdf::Bytes(zeros), ikm, info, 32).value());
  EXPECT_EQ(kdf::derive(std::nullopt, ikm, info, 0).value().size(), 0u);
  auto longest = kdf::derive(std::nullopt, ikm, info, kdf::kMaxOutput);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 8160u);
  // One byte over 255 * 32 = 8160; HKDF numbers its blocks with a single byte, which sets that
  // limit.
  auto too_long = kdf::derive(std::nullopt, ikm, info, 8161);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "KdfError");
  // A too-long request into a caller's buffer leaves nothing behind in it.
  std::vector<std::uint8_t> buf(8161, 0xaa);
  EXPECT_FALSE(kdf::derive_into(std::nullopt, ikm, info, buf));
  // The buffer started as 0xaa, so 8161 zeros can only come from the wipe.
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 8161);
}

// OpenSSL's HKDF as the reference, over the sizes where an HMAC-based
// construction goes wrong: salts shorter than, equal to and longer than the
// hash's 64-byte block (hashed first), empty inputs, and outputs that end
// inside, at and past a 32-byte block, up to the 255-block limit.
std::vector<std::uint8_t> openssl_hkdf(const std::vector<std::uint8_t>& salt, const std::vector<std::uint8_t>& ikm,
                                       const std::vector<std::uint8_t>& info, std::size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // An empty vector may have a null data(), so empty inputs point at this byte and pass length 0.
  std::uint8_t none = 0;
  auto octets = [&](const std::vector<std::uint8_t>& v) { return v.empty() ? &none : const_cast<std::uint8_t*>(v.data()); };
  char digest[] = "SHA256";
  // The params store pointers, not copies, so digest, none and the input vectors must stay alive
  // until the derive call has returned.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::vector<std::uint8_t> out(n);
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  // An empty result marks failure; the caller's size check catches it because n is at least 1
  // there.
  if (!ok) out.clear();
  return out;
}

TEST(Hkdf, SameBytesAsOpenSslAcrossBlockBoundaries) {
  for (std::size_t salt_len : {0u, 1u, 32u, 63u, 64u, 65u, 200u}) {
    for (std::size_t ikm_len : {0u, 22u, 96u, 300u}) {
      for (std::size_t n : {1u, 12u, 31u, 32u, 33u, 64u, 65u, 100u, 8160u}) {
        const auto salt = range(1, static_cast<int>(salt_len));
        const auto ikm = range(7, 6 + static_cast<int>(ikm_len));
        // Between 1 and 40 bytes, varying with the case: salt 65 and output 100 give 165 mod 40 =
        // 5, hence 6 bytes.
        const auto info = range(0x30, 0x30 + static_cast<int>((salt_len + n) % 40));
        auto ours = kdf::derive(kdf::Bytes(salt), ikm, info, n);
        ASSERT_TRUE(ours);
        const auto theirs = openssl_hkdf(salt, ikm, info, n);
        ASSERT_EQ(theirs.size(), n);
        EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), ours->span().begin()))
            << "salt " << salt_len << " ikm " << ikm_len << " out " << n;
      }
    }
  }
}

const std::array<std::uint8_t, 32> kKey{};
const std::array<std::uint8_t, 12> kNonce{};

TEST(Gcm, ZeroKeyEmptyPlaintextKnownTag) {
  auto sealed = aead::encrypt(kKey, kNonce, {}, {});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex_encode(*sealed), "530f8afbc74536b9a963b4f1c4cb738b");
  auto opened = aead::decrypt(kKey, kNonce, *sealed, {});
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  // 15 bytes cannot hold a tag, so decrypt refuses by length before OpenSSL is called.
  EXPECT_FALSE(aead::decrypt(kKey, kNonce, std::span(*sealed).first(15), {}));
}

// AES-256 test cases 14 and 16 of the GCM specification (NIST): a zero
// block under the zero key, and a 60-byte plaintext with 20 bytes of AAD.
TEST(Gcm, NistAes256Vectors) {
  struct Case {
    std::string key, iv, plain, aad, sealed;  // sealed = ciphertext then tag
  };
  const std::string k16 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  // The second plaintext is three full AES blocks and 12 bytes, so it also covers a partial last
  // block.
  for (const auto& c : std::vector<Case>{
           {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
           {k16, "cafebabefacedbaddecaf888",
            "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
            "feedfacedeadbeeffeedfacedeadbeefabaddad2",
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
            "76fc6ece0f4e1768cddf8853bb2d551b"},
       }) {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 12> iv{};
    auto kb = hex_decode(c.key).value();
    auto ivb = hex_decode(c.iv).value();
    // aead::Key and aead::Nonce are spans of fixed size, so the decoded bytes are copied into
    // arrays whose length is part of their type.
    std::copy(kb.begin(), kb.end(), key.begin());
    std::copy(ivb.begin(), ivb.end(), iv.begin());
    const auto plain = hex_decode(c.plain).value();
    const auto aad = hex_decode(c.aad).value();
    auto sealed = aead::encrypt(key, iv, plain, aad);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex_encode(*sealed), c.sealed);
    auto opened = aead::decrypt(key, iv, *sealed, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(hex_encode(opened->span()), c.plain);
  }
}

TEST(Gcm, EveryFlippedBitIsRefused) {
  std::array<std::uint8_t, 32> key;
  key.fill(0x42);
  const std::string text = "the quick brown fox";
  std::vector<std::uint8_t> pt(text.begin(), text.end()), aad{1, 2, 3, 4, 5};
  const auto sealed = aead::encrypt(key, kNonce, pt, aad).value();
  ASSERT_EQ(sealed.size(), pt.size() + 16);
  // The untouched message must open first; otherwise the refusals below would prove nothing.
  EXPECT_EQ(aead::decrypt(key, kNonce, sealed, aad).value().view(), text);

  struct Case { const char* what; std::size_t at; bool in_aad; std::uint8_t mask; };
  // Samples the ends of each part. With 19 bytes of text the tag fills offsets 19 to 34, so flips
  // at 0 and 18 hit ciphertext and flips at 19 and 34 hit the tag.
  for (auto c : std::initializer_list<Case>{
           {"first ciphertext bit", 0, false, 0x01},
           {"last ciphertext bit", pt.size() - 1, false, 0x80},
           {"first tag bit", pt.size(), false, 0x01},
           {"last tag bit", pt.size() + 15, false, 0x80},
           {"first aad bit", 0, true, 0x01},
           {"last aad bit", 4, true, 0x80},
       }) {
    // Fresh copies, so each round carries exactly one flipped bit.
    auto ct = sealed;
    auto a = aad;
    (c.in_aad ? a[c.at] : ct[c.at]) ^= c.mask;
    EXPECT_FALSE(aead::decrypt(key, kNonce, ct, a)) << c.what;
  }
  auto other_nonce = kNonce;
  other_nonce[11] ^= 1;
  EXPECT_FALSE(aead::decrypt(key, other_nonce, sealed, aad));
  auto other_key = key;
  other_key[0] ^= 1;
  EXPECT_FALSE(aead::decrypt(other_key, kNonce, sealed, aad));
}

TEST(Gcm, FailedOpenWipesTheOutputBuffer) {
  std::vector<std::uint8_t> pt(64, 0x5a);
  std::array<std::uint8_t, 16> tag{};
  std::vector<std::uint8_t> ct(64);
  ASSERT_TRUE(aead::seal_detached(kKey, kNonce, pt, {}, ct, tag));
  // Only the tag is wrong, so decryption runs over the whole input and writes plaintext before the
  // check fails. Zeros in out, which is filled with 0xee beforehand, therefore show the wipe.
  tag[0] ^= 1;
  std::vector<std::uint8_t> out(64, 0xee);
  EXPECT_FALSE(aead::open_detached(kKey, kNonce, ct, tag, {}, out));
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 64);
}

}  // namespace
