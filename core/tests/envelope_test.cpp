/*
 * Pins the byte layout and key derivation of encrypted requests and responses. Both directions
 * start from a 32-byte km and a number n. A request carries its own nonce: 4 leading bytes, 12 of
 * nonce, 16 of tag, then ciphertext. A response derives its nonce, so only 4 magic bytes and the
 * tag precede the ciphertext. The tests play the resource server with bare AEAD calls, opening
 * what encrypt_request produced and sealing what decrypt_response has to read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/codec.hpp"
#include "core/request.hpp"
#include "core/response.hpp"
#include "crypto_core/aead.hpp"

using namespace vesk_core;
using brelk::codec::hex_encode;
using error::RequestError;
using error::ResponseError;

namespace {

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return a;
}

// Seals a response the way a resource server does: derived key and nonce,
// the magic as the whole AAD, tag before ciphertext.
std::vector<std::uint8_t> seal_response(std::span<const std::uint8_t, 32> km, std::uint64_t n,
                                        std::span<const std::uint8_t> plaintext) {
  auto keys = response::derive_response_keys(km, n).value();
  // Overhead is 4 magic bytes plus a 16-byte tag; the nonce is derived from km and n and is not
  // sent.
  std::vector<std::uint8_t> out(20 + plaintext.size());
  std::copy(std::begin(response::kResponseMagic), std::end(response::kResponseMagic), out.begin());
  auto whole = std::span<std::uint8_t>(out);
  // The magic must already be in place, because whole.first(4) is read here as the AAD.
  EXPECT_TRUE(qk_crypto_core::aead::seal_detached(keys.key.span(), keys.nonce.span(), plaintext, whole.first(4),
                                                  whole.subspan(20), whole.subspan<4, 16>()));
  return out;
}

TEST(EnvelopeKeys, KnownAnswersAndSeparation) {
  const auto km = filled(0x01);
  EXPECT_EQ(hex_encode(request::derive_request_key(km, 42).value().span()),
            "c77534b4a254765626538101abc8e8b0b214a42950ee6e7bc6345274bf4b8db4");
  auto keys = response::derive_response_keys(km, 42).value();
  EXPECT_EQ(hex_encode(keys.nonce.span()), "54074ea89aac643dbd01c2e0");
  EXPECT_NE(keys.key, request::derive_request_key(km, 42).value());
  // The response nonce is not random, so a new n has to change it as well as the key.
  auto other = response::derive_response_keys(km, 43).value();
  EXPECT_NE(other.key, keys.key);
  EXPECT_NE(other.nonce, keys.nonce);
  EXPECT_NE(request::derive_request_key(km, 43).value(), request::derive_request_key(km, 42).value());
}

TEST(RequestEnvelope, LayoutAndFreshNonces) {
  const auto km = filled(0x07);
  const std::vector<std::uint8_t> aad{'a', 'a', 'd'};
  auto empty = request::encrypt_request(km, 5, {}, aad).value();
  // Nothing but overhead: 4 + 12 + 16 = 32 bytes.
  EXPECT_EQ(empty.size(), 32u);
  EXPECT_EQ(hex_encode(std::span(empty).first(4)), "03010700");

  const std::string body = "{\"q\":1}";
  const auto pt = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  auto a = request::encrypt_request(km, 5, pt, aad).value();
  auto b = request::encrypt_request(km, 5, pt, aad).value();
  ASSERT_EQ(a.size(), 32 + body.size());
  // Same km, n, plaintext and AAD twice: a nonce that depended only on those inputs would make
  // these slices equal.
  EXPECT_NE(std::vector(a.begin() + 4, a.begin() + 16), std::vector(b.begin() + 4, b.begin() + 16));
  EXPECT_NE(std::vector(a.begin() + 16, a.end()), std::vector(b.begin() + 16, b.end()));

  // The resource server's view: request key, nonce from bytes 4..15.
  auto key = request::derive_request_key(km, 5).value();
  std::vector<std::uint8_t> opened(body.size());
  auto env = std::span<const std::uint8_t>(a);
  // The caller's aad goes in unchanged; if encrypt_request mixed anything else into it, this open
  // would fail.
  ASSERT_TRUE(qk_crypto_core::aead::open_detached(key.span(), env.subspan<4, 12>(), env.subspan(32),
                                                  env.subspan<16, 16>(), aad, opened));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), body);
}

TEST(ResponseEnvelope, OpensAuthenticResponsesAndRefusesTheRest) {
  const auto km = filled(0x09);
  const std::string text = "answer";
  const auto pt = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto sealed = seal_response(km, 11, pt);
  auto opened = response::decrypt_response(km, 11, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
  // An empty plaintext gives a 20-byte envelope, the shortest accepted; the 19-byte case below is
  // one short of it.
  EXPECT_TRUE(response::decrypt_response(km, 11, seal_response(km, 11, {})).value().empty());

  // Works on a copy, so each case differs from the good envelope in a single bit.
  auto flipped = [&](std::size_t at) {
    auto b = sealed;
    b[at] ^= 0x01;
    return b;
  };
  // Same km and n as the response and 38 bytes long, so a length check alone would not turn it
  // away.
  auto request_envelope = request::encrypt_request(km, 11, pt, {}).value();
  struct Case { const char* what; std::vector<std::uint8_t> bytes; std::uint64_t n; };
  for (const auto& c : std::vector<Case>{
           {"19 bytes", std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 19), 11},
           {"request envelope", request_envelope, 11},
           {"magic byte", flipped(2), 11},
           {"first tag byte", flipped(4), 11},
           {"last tag byte", flipped(19), 11},
           {"ciphertext byte", flipped(sealed.size() - 1), 11},
           {"other n", sealed, 12},
       }) {
    auto r = response::decrypt_response(km, c.n, c.bytes);
    ASSERT_FALSE(r) << c.what;
    // Every cause yields the same error and text, so callers cannot tell a short input from a bad
    // tag.
    EXPECT_EQ(r.error(), ResponseError::Decryption) << c.what;
    EXPECT_EQ(error::message(r.error()), "response decryption failed") << c.what;
  }
}

TEST(EnvelopeErrors, DisplayTexts) {
  struct Case { RequestError e; std::string_view text; };
  for (auto [e, text] : std::initializer_list<Case>{
           {RequestError::KeyDerivation, "request key derivation failed"},
           {RequestError::Encryption, "request encryption failed"},
           {RequestError::Decryption, "request decryption failed"},
           {RequestError::InvalidWireFormat, "invalid request wire format"},
           {RequestError::CiphertextTooShort, "request ciphertext too short"}}) {
    EXPECT_EQ(error::message(e), text);
  }
  // The response Decryption text is checked in the refusal test above.
  EXPECT_EQ(error::message(ResponseError::KeyDerivation), "response key derivation failed");
  EXPECT_EQ(error::message(ResponseError::Encryption), "response encryption failed");
}

}  // namespace
