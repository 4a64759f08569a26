// Our signatures, tokens, proofs and envelopes against independent
// implementations: @noble/curves (Node) for Ristretto255 Schnorr, python3
// cryptography for HKDF and AES-256-GCM.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "peer_process.hpp"
#include "core/presentation.hpp"
#include "core/request.hpp"
#include "core/response.hpp"
#include "crypto/schnorr_sig.hpp"
#include "crypto/token_schnorr.hpp"
#include "crypto_core/aead.hpp"
#include "wire/token.hpp"

using brelk::codec::hex_decode;
using brelk::codec::hex_encode;
using nlohmann::json;
using qk_crypto_signcrypt::ristretto::Keypair;
using qk_crypto_signcrypt::ristretto::Point;
namespace sig = vesk_crypto::schnorr_sig;

namespace {

using brelk_test::run_peer;

// Makes a view, not a copy: the text behind it must outlive the span. A temporary string is fine
// within one statement.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The test below writes out the size of this list as 7, and its totals of 9 add two controls, so a
// new label means changing those numbers.
const std::string_view kLabels[] = {sig::kPolicyBundleContext, sig::kClassManifestContext, sig::kRsAllowlistContext,
                                    sig::kSpkSigContext,       sig::kEnrollPopContext,     sig::kRenewalPopContext,
                                    sig::kPopTranscriptContext};

TEST(RistrettoPeer, SignaturesCrossBothWaysUnderEveryLabel) {
  // A new key pair on every run, so the checks do not lean on one lucky key.
  auto kp = Keypair::generate();
  const std::string pub = hex_encode(kp.public_point().compress());
  json request = {{"verify", json::array()}, {"sign", json::array()}};
  for (auto label : kLabels) {
    const std::string msg = "message under " + std::string(label);
    auto s = sig::schnorr_sign(kp.secret(), bytes(msg), label);
    // The peer's answers are matched by position, so the order of these pushes matters: 0 to 6 are
    // the valid signatures, 7 and 8 the controls.
    request["verify"].push_back({{"label", label}, {"pub", pub}, {"msg", hex_encode(bytes(msg))},
                                 {"sig", hex_encode(s.to_bytes())}});
    request["sign"].push_back({{"label", label}, {"secret", hex_encode(kp.secret().bytes())},
                               {"msg", hex_encode(bytes(msg))}});
  }
  // Controls the peer must refuse: wrong label, and a forgery under the
  // all-zero key.
  auto s0 = sig::schnorr_sign(kp.secret(), bytes("m"), kLabels[0]);
  request["verify"].push_back(
      {{"label", kLabels[1]}, {"pub", pub}, {"msg", hex_encode(bytes("m"))}, {"sig", hex_encode(s0.to_bytes())}});
  // A small fixed scalar: the array holds 42 in its first byte and zeros after it.
  auto k = *qk_crypto_signcrypt::scalar::Scalar::from_canonical_bytes(std::array<std::uint8_t, 32>{42});
  // R is k times the base point and s is k itself, so no secret key goes into this signature.
  sig::SchnorrSignature forged{Point::mul_base(k).compress(), k.clone()};
  request["verify"].push_back({{"label", kLabels[0]}, {"pub", std::string(64, '0')}, {"msg", "00"},
                               {"sig", hex_encode(forged.to_bytes())}});

  auto answer = run_peer("node", "ristretto.mjs", request);
  // Stops here if the count is off, before the indexing below can read past the end.
  ASSERT_EQ(answer["verified"].size(), 9u);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_TRUE(answer["verified"][i].get<bool>()) << kLabels[i];
  EXPECT_FALSE(answer["verified"][7].get<bool>());
  EXPECT_FALSE(answer["verified"][8].get<bool>());

  ASSERT_EQ(answer["signed"].size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    // The peer was sent only the secret, so equal text means both sides derive and encode the
    // public key alike.
    EXPECT_EQ(answer["signed"][i]["pub"], pub);
    auto raw = hex_decode(answer["signed"][i]["sig"].get<std::string>()).value();
    auto theirs = sig::SchnorrSignature::from_bytes(std::span<const std::uint8_t>(raw));
    ASSERT_TRUE(theirs);
    const std::string msg = "message under " + std::string(kLabels[i]);
    EXPECT_TRUE(sig::schnorr_verify(kp.public_point(), bytes(msg), kLabels[i], *theirs)) << kLabels[i];
    // One added character must break the signature; otherwise the check above would prove little.
    EXPECT_FALSE(sig::schnorr_verify(kp.public_point(), bytes(msg + "!"), kLabels[i], *theirs));
  }
}

TEST(RistrettoPeer, ChecksATokenSignatureAndAPopProof) {
  namespace ts = vesk_crypto::token_schnorr;
  auto signing = Keypair::generate();
  auto sek = Keypair::generate();
  std::array<std::uint8_t, 32> v, response_key, aud;
  v.fill(0x56);
  response_key.fill(0x21);
  aud.fill(0xad);
  std::array<std::uint8_t, 12> iv;
  iv.fill(0x1f);
  std::array<std::uint8_t, 16> jti_raw;
  jti_raw.fill(0x3c);
  // 16 bytes make 22 base64url characters without padding, exactly the size of jti_text. Padded
  // text would have 24 and overrun the copy below.
  const std::string jti = brelk::codec::base64url_encode(jti_raw);
  std::array<std::uint8_t, 22> jti_text;
  std::copy(jti.begin(), jti.end(), jti_text.begin());

  // Mint as the finalize step does: header AAD plus an appended block,
  // encrypt, sign, write; then read it back as the assembler does.
  auto header_aad = vesk_wire::token::build_token_aad(3, 1, 3, 4242, iv, 1700000000, 1700000300, 12, aud, jti_text);
  std::vector<std::uint8_t> full_aad(header_aad.begin(), header_aad.end());
  // The same six bytes that lead a mandate block, here without a hash after them; they serve only
  // to make the signed AAD longer than the header's own.
  full_aad.insert(full_aad.end(), {0x02, 0x01, 0x00, 0x00, 0x00, 0x20});
  const std::string body = "serialized token body";
  std::vector<std::uint8_t> ct(body.size());
  std::array<std::uint8_t, 16> tag;
  // Has to come before signing, because the signature takes in both the tag and the ciphertext.
  ASSERT_TRUE(qk_crypto_core::aead::seal_detached(response_key, iv, bytes(body), full_aad, ct, tag));
  // A Schnorr nonce must serve for one signature only, since a second one with the same k would
  // reveal the signing key. It is moved into the finalize call for that use.
  auto nonce = ts::generate_token_nonce(signing, v, 4242);
  Point r_tok = nonce.r_tok;
  auto sigma = ts::finalize_token_signature(std::move(nonce.k), r_tok, signing, sek.public_point(), v, tag, ct,
                                            1700000000, full_aad);
  // These fields repeat the values given to build_token_aad. The signature covers that AAD, so a
  // token written with other values would no longer match what was signed.
  vesk_wire::token::ParsedToken t;
  t.wire_tag_0 = 3;
  t.wire_tag_1 = 1;
  t.wire_tag_2 = 3;
  t.session_id = 4242;
  t.token_iv = iv;
  t.issued_at = 1700000000;
  t.expires_at = 1700000300;
  t.policy_epoch = 12;
  t.aud_hash = aud;
  t.jti = jti_text;
  t.r_tok = r_tok;
  t.body_tag = tag;
  t.sigma_tok = std::move(sigma);
  t.body = ct;
  // Writes and reads the token once, so the peer judges the values that survived the wire format,
  // not the ones held in memory.
  auto decoded = vesk_wire::token::decode_token(vesk_wire::token::encode_token(t)).value();

  // r_tok, sigma, tag, ciphertext and issued_at come from the decoded token; the AAD is the one
  // that was signed, appended bytes included. issued_at travels as decimal text, which avoids
  // JavaScript numbers, exact only up to 2^53.
  json token = {{"r_tok", hex_encode(decoded.r_tok.compress())},
                {"sigma", hex_encode(decoded.sigma_tok.bytes())},
                {"p_tok", hex_encode(signing.public_point().compress())},
                {"sek", hex_encode(sek.public_point().compress())},
                {"v", hex_encode(v)},
                {"tag", hex_encode(decoded.body_tag)},
                {"ct", hex_encode(decoded.body)},
                {"issued_at", std::to_string(decoded.issued_at)},
                {"aad", hex_encode(full_aad)}};

  std::array<std::uint8_t, 16> request_nonce;
  request_nonce.fill(0x4e);
  // The braces zero args_hash only; body_hash has no defined content until it is filled.
  std::array<std::uint8_t, 32> body_hash, args_hash{};
  body_hash.fill(0xbd);
  auto pop_key = Keypair::generate();
  const std::string method = "POST", url = "https://rs.example/v1/tools/search";
  // Takes the raw 16-byte jti, while the token above carries its 22-character text.
  auto pop = vesk_core::presentation::sign_pop_v2(pop_key.secret(), 4242, jti_raw, aud, method, url, request_nonce,
                                                  body_hash, args_hash)
                 .value();
  json pop_req = {{"pub", hex_encode(pop_key.public_point().compress())},
                  {"session_id", "4242"},
                  {"jti", hex_encode(jti_raw)},
                  {"aud", hex_encode(aud)},
                  {"method", method},
                  {"url", url},
                  {"nonce", hex_encode(request_nonce)},
                  {"body_hash", hex_encode(body_hash)},
                  {"tool_args_hash", hex_encode(args_hash)},
                  {"sig", hex_encode(pop)}};

  // The peer is not a yes-machine: one changed AAD byte, one changed URL.
  json bad_token = token, bad_pop = pop_req;
  // Drops the last byte, 0x20, and puts 0x21 in its place, so the length stays the same.
  bad_token["aad"] = hex_encode(std::span(full_aad).first(full_aad.size() - 1)) + "21";
  bad_pop["url"] = url + "/";
  auto answer = run_peer("node", "ristretto.mjs",
                         {{"tokens", json::array({token, bad_token})}, {"pops", json::array({pop_req, bad_pop})}});
  // Good first, altered second: a peer that accepted everything, or nothing, would fail.
  EXPECT_EQ(answer["token_ok"], json::array({true, false}));
  EXPECT_EQ(answer["pop_ok"], json::array({true, false}));
}

TEST(AesGcmPeer, OpensOurRequestsAndSealsResponsesWeOpen) {
  std::array<std::uint8_t, 32> km;
  km.fill(0x77);
  const std::string aad = "aad-bytes", body = "{\"tool\":\"search\"}";
  json request = {{"open_request", json::array()}, {"seal_response", json::array()}};
  // No blocks, just over one block (17 bytes), and many: 3000 bytes are 187 AES blocks and a half,
  // so a short last block is covered as well.
  for (std::string pt : {std::string(), body, std::string(3000, 'x')}) {
    auto env = vesk_core::request::encrypt_request(km, 99, bytes(pt), bytes(aad)).value();
    request["open_request"].push_back(
        {{"km", hex_encode(km)}, {"n", "99"}, {"aad", hex_encode(bytes(aad))}, {"envelope", hex_encode(env)}});
    // The peer receives only km, n and the plaintext, so it has to derive the response key and
    // nonce by itself.
    request["seal_response"].push_back({{"km", hex_encode(km)}, {"n", "99"}, {"plaintext", hex_encode(bytes(pt))}});
  }
  // Control: the right envelope under another n must not open.
  auto env = vesk_core::request::encrypt_request(km, 99, bytes(body), bytes(aad)).value();
  request["open_request"].push_back(
      {{"km", hex_encode(km)}, {"n", "100"}, {"aad", hex_encode(bytes(aad))}, {"envelope", hex_encode(env)}});

  auto answer = run_peer("python3", "aesgcm.py", request);
  // Three plaintexts plus the control.
  ASSERT_EQ(answer["opened"].size(), 4u);
  // An empty string means the envelope opened to nothing; a refusal is null, as for the control
  // below.
  EXPECT_EQ(answer["opened"][0], "");
  EXPECT_EQ(answer["opened"][1], hex_encode(bytes(body)));
  EXPECT_EQ(answer["opened"][2], hex_encode(bytes(std::string(3000, 'x'))));
  EXPECT_TRUE(answer["opened"][3].is_null());

  // Must list the plaintexts in the order of the loop above, since results are matched by index.
  const std::vector<std::string> expected{std::string(), body, std::string(3000, 'x')};
  for (std::size_t i = 0; i < 3; ++i) {
    auto sealed = hex_decode(answer["sealed"][i].get<std::string>()).value();
    auto opened = vesk_core::response::decrypt_response(km, 99, sealed);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(std::string(opened->begin(), opened->end()), expected[i]);
    // The same bytes under a neighbouring n must fail, as the key and nonce are then different.
    EXPECT_FALSE(vesk_core::response::decrypt_response(km, 98, sealed));
  }
}

}  // namespace
