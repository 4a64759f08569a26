/*
 * Checks the little-endian wire form of the register-agent messages. Requests and tokens are
 * encoded and compared with golden bytes; tokens, responses and rejections are decoded from golden
 * or hand-assembled bytes and compared field by field. The golden file and token() must hold the
 * same field values, so a change to one needs the same change in the other. Refusals are compared
 * by full error text, where the byte count shows which length check stopped the decoder.
 */
#include "ipc/network/register_agent.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "messages_test_util.hpp"

namespace messages_register_agent_test {

using namespace vesk_ipc::network::register_agent;
using namespace msgtest;

// The golden bodies built by tests/data/register_agent_golden.py.
std::map<std::string, ByteVec> golden() {
  // Each entry is two whitespace-separated words, so a body's hex must be written without spaces.
  // A file that can't be opened gives an empty map, which the size check in the first test
  // catches.
  std::ifstream in(BRELK_SOURCE_DIR "/ipc/tests/data/register_agent_golden.txt");
  std::map<std::string, ByteVec> out;
  std::string name, hexdigits;
  while (in >> name >> hexdigits) out[name] = hex(hexdigits);
  return out;
}

// Braces forbid narrowing, so each byte needs its cast. le16(0x0130) gives 30 01, and the wider
// helpers put the low half first.
ByteVec le16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
ByteVec le32(std::uint32_t v) { return cat({le16(static_cast<std::uint16_t>(v)), le16(static_cast<std::uint16_t>(v >> 16))}); }
ByteVec le64(std::uint64_t v) { return cat({le32(static_cast<std::uint32_t>(v)), le32(static_cast<std::uint32_t>(v >> 32))}); }

// Everything but the payload is constant, and token_ref counts up so that shifted bytes show. An
// empty payload makes 124 encoded bytes: 60 up to and including the payload length, then 64 for
// zkp_r and zkp_s.
OrgToken token(ByteVec payload) {
  OrgToken t;
  for (std::uint8_t i = 0; i < 16; ++i) t.token_ref[i] = i;
  t.salt_context = 0x0102030405060708;
  t.salt_key.fill(0x11);
  t.payload = std::move(payload);
  t.zkp_r.fill(0x22);
  t.zkp_s.fill(0x33);
  return t;
}

TEST(RegisterAgentBody, MatchesIndependentGoldenBodies) {
  const auto g = golden();
  ASSERT_EQ(g.size(), 4u) << "golden file missing";

  EXPECT_EQ(token(text("payload")).encode(), g.at("org_token"));
  auto decoded = OrgToken::decode(g.at("org_token"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->salt_context, 0x0102030405060708u);
  EXPECT_EQ(decoded->payload, text("payload"));
  EXPECT_EQ(decoded->encode(), g.at("org_token"));

  RegisterAgentRequest req;
  req.org_token = token({});
  req.ik_i_pub.fill(0xA1);
  req.ek_pub.fill(0xA2);
  req.mutual_auth_nonce.fill(0xA3);
  req.subject_user_id.fill(0xA4);
  req.registration_uuid.fill(0xA5);
  req.agent_class = "c";
  req.issued_at = 1234567890;
  auto body = req.encode();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, g.at("request"));
  ASSERT_EQ(body->size(), 272u);
  // Version 0x30, then 1, then the token length as 32 bits: 0x7c is 124, a token with no payload.
  EXPECT_EQ(ByteVec(body->begin(), body->begin() + 8), hex("30 00 01 00 7c 00 00 00"));
  // Offset 260 is 8 header bytes, 124 of token and 128 for the five array fields filled above. The
  // class takes a 2-byte length, the letter c (63) and a zero byte, which puts issued_at at 264,
  // eight bytes before the end.
  EXPECT_EQ(ByteVec(body->begin() + 260, body->begin() + 264), hex("01 00 63 00"));
  EXPECT_EQ(ByteVec(body->begin() + 264, body->end()), le64(1234567890));

  auto resp = RegisterAgentResponse::decode(g.at("response"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->spk_timestamp, 1700000000u);
  EXPECT_EQ(resp->current_epoch_id, 5666666u);
  EXPECT_EQ(resp->encrypted_session, fill(40, 0x5A));
  EXPECT_EQ(resp->billing_context.tag, 2);
  EXPECT_EQ(resp->billing_context.first_text, "plan");
  EXPECT_EQ(resp->billing_context.second_text, "acct");
  EXPECT_EQ(resp->trailing_value, 0xDEADBEEFu);

  auto rej = RegisterAgentRejection::decode(g.at("rejection"));
  ASSERT_TRUE(rej) << rej.error().message();
  EXPECT_EQ(rej->reason, RejectionReason::RegisteredScopeExceedsCeiling);
  EXPECT_EQ(rej->message, "scope too wide");
  EXPECT_EQ(rej->trailing_value, 99u);
}

TEST(RegisterAgentBody, RequestTrailer) {
  RegisterAgentRequest req;
  req.agent_class = "c";
  const std::size_t base = req.encode()->size();
  req.trailer_block32 = std::array<std::uint8_t, 32>{};
  EXPECT_EQ(req.encode()->size(), base + 1);  // a lone 0 byte: no trailer bytes
  req.trailer_block64 = std::array<std::uint8_t, 64>{};
  // The blocks are written only as a pair: 97 is one byte of value 1 plus 32 and 64. The 0 at base
  // still says there are no trailer bytes.
  auto pair = req.encode();
  EXPECT_EQ(pair->size(), base + 1 + 97);
  EXPECT_EQ((*pair)[base], 0);
  EXPECT_EQ((*pair)[base + 1], 1);
  req.trailer_bytes = text("xy");
  auto both = req.encode();
  EXPECT_EQ(ByteVec(both->begin() + static_cast<long>(base), both->begin() + static_cast<long>(base) + 7),
            cat({hex("01"), le32(2), text("xy")}));
  RegisterAgentRequest only64;
  only64.trailer_block64 = std::array<std::uint8_t, 64>{};
  // One block alone is dropped again. 147 is 8 header bytes, 128 of array fields, 2 for the empty
  // class's length, 8 for issued_at and the lone zero byte; 124 is the empty token.
  EXPECT_EQ(only64.encode()->size(), 147u + 124);

  req.agent_class.assign(65535, 'a');
  EXPECT_TRUE(req.encode());
  req.agent_class.assign(65536, 'a');
  EXPECT_EQ(err(req.encode()), "invalid payload: agent_class: 65536 bytes exceeds the 65535-byte u16 length prefix");
}

TEST(RegisterAgentBody, Refusals) {
  const auto g = golden();
  const ByteVec resp = g.at("response");
  ByteVec be_version = resp;
  be_version[0] = 0x00;
  be_version[1] = 0x30;
  ByteVec kind_any = resp;
  kind_any[2] = 0xFF;
  kind_any[3] = 0xEE;
  // S is the last four bytes. At least a 2-byte billing length and the 8-byte trailing value must
  // follow, hence the 194 wanted when nothing does.
  const ByteVec empty_parts = cat({le16(0x30), le16(2), fill(176), le32(0)});  // 184 bytes, S = 0
  // Claims 200 billing bytes but brings one: 184 + 2 + 200 + 8 is the 394 in the error.
  ByteVec billing_past = cat({empty_parts, le16(200), hex("01"), le64(0)});
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  const std::string short_ = "message too short: expected at least ";
  // Counts in a nested part are relative to that part: the one-byte billing row reports 2 bytes
  // although its body has 195. For the token with length 0xFFFFFFFF the need is 4294967295 + 124 =
  // 4294967419; a 32-bit sum would wrap to 123 and let the 124-byte body pass.
  const std::vector<Case> cases = {
      {"resp 183", err(RegisterAgentResponse::decode(ByteVec(resp.begin(), resp.begin() + 183))), short_ + "184 bytes"},
      {"resp S=0 B=0", err(RegisterAgentResponse::decode(empty_parts)), short_ + "194 bytes"},
      {"resp be version", err(RegisterAgentResponse::decode(be_version)), "invalid payload: unsupported version: 0x3000"},
      {"resp kind any", err(RegisterAgentResponse::decode(kind_any)), ""},
      {"resp billing past end", err(RegisterAgentResponse::decode(billing_past)), short_ + "394 bytes"},
      {"resp billing tag", err(RegisterAgentResponse::decode(cat({empty_parts, le16(1), hex("03"), le64(0)}))),
       "invalid payload: unknown BillingContext variant: 0x03"},
      {"resp billing one byte", err(RegisterAgentResponse::decode(cat({empty_parts, le16(1), hex("01"), le64(0)}))),
       short_ + "2 bytes"},
      {"rej 7", err(RegisterAgentRejection::decode(fill(7))), short_ + "8 bytes"},
      {"rej version", err(RegisterAgentRejection::decode(cat({le16(0x31), le16(0), le16(1), le16(0), le64(0)}))),
       "invalid payload: unsupported version: 0x0031"},
      {"rej 16", err(RegisterAgentRejection::decode(cat({le16(0x30), le16(0), le16(16), le16(0), le64(0)}))),
       "invalid payload: unknown reason code: 0x0010"},
      {"rej 8 bytes", err(RegisterAgentRejection::decode(cat({le16(0x30), le16(0), le16(1), le16(0)}))),
       short_ + "16 bytes"},
      {"rej utf8", err(RegisterAgentRejection::decode(cat({le16(0x30), le16(0), le16(1), le16(1), hex("ff"), le64(0)}))),
       "invalid payload: varstring: invalid UTF-8"},
      {"org 59", err(OrgToken::decode(fill(59))), short_ + "60 bytes"},
      {"org 123", err(OrgToken::decode(fill(123))), short_ + "124 bytes"},
      {"org 124", err(OrgToken::decode(fill(124))), ""},
      {"org big L", err(OrgToken::decode(cat({fill(56), le32(0xFFFFFFFF), fill(64)}))), short_ + "4294967419 bytes"},
      {"billing empty", err(BillingContext::decode({})), short_ + "1 bytes"},
      {"varstring", err(decode_varstring(cat({le16(3), text("ab")}))), short_ + "5 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RegisterAgentBody, RejectionReasonTable) {
  // Codes 0, 16 to 32, 36 and everything above 37 are absent and must be refused.
  const std::map<std::uint16_t, std::string> table = {
      {1, "UnknownKID"},           {2, "ZKPVerificationFailed"}, {3, "PayloadDecryptionFailed"},
      {4, "BindingMismatch"},      {5, "NonceReplay"},           {6, "TokenExpired"},
      {7, "EpochOutOfWindow"},     {8, "PolicyDenied"},          {9, "UnsupportedTrustLevel"},
      {10, "InvalidPublicKey"},    {11, "OPKExhaustion"},        {12, "UnsupportedAgentClass"},
      {13, "RateLimited"},         {14, "InternalError"},        {15, "InvalidAgentInstanceId"},
      {33, "RegisteredScopeEmpty"}, {34, "RegisteredScopeExceedsCeiling"}, {35, "KAdminSessionUnknown"},
      {37, "NoCedarPolicyForAgentClass"},
  };
  // The counter is wider than a code, since a 16-bit one would wrap from 0xFFFF to 0 and loop
  // forever.
  for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
    const auto reason = rejection_reason_from_code(static_cast<std::uint16_t>(code));
    const auto it = table.find(static_cast<std::uint16_t>(code));
    // Has to end the test on a mismatch, because the name check dereferences the iterator.
    ASSERT_EQ(reason.has_value(), it != table.end()) << code;
    if (reason) {
      EXPECT_EQ(rejection_reason_name(*reason), it->second);
    }
  }
}

TEST(RegisterAgentBody, OrgTokenReencodesItsBytes) {
  const ByteVec raw = cat({token(text("abc")).encode(), hex("ee ee")});  // extra bytes ignored
  auto t = OrgToken::decode(raw);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->encode(), ByteVec(raw.begin(), raw.end() - 2));
}

}  // namespace messages_register_agent_test
