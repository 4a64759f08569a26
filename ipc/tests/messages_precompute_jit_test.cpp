/*
 * Pins the wire format between the precompute and JIT sides, which has one parser for each
 * direction. Messages are encoded, parsed and encoded again, while hand-built bodies fix offsets,
 * optional tails and exact error texts. The two CIBA relays towards the JIT carry auth_tqs records
 * and keep their byte layout, so a change to those codecs shows here too. Policy updates are
 * treated more leniently than the rest: bad UTF-8 is replaced and overlong fields are cut. A type
 * sent in the wrong direction must be refused and logged.
 */
#include "ipc/messages/precompute_jit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "messages_test_util.hpp"

namespace messages_precompute_jit_test {

using namespace vesk_ipc::messages::precompute_jit;
using namespace msgtest;
using vesk_ipc::messages::Encoded;

// The five arrays hold the values 0 to 159 in the order in which they are encoded, so in the first
// 160 bytes of the body each byte equals its own offset. The layout test relies on this.
PartialTokenPushMessage partial_token() {
  PartialTokenPushMessage m;
  for (std::uint8_t i = 0; i < 32; ++i) {
    m.k_tok[i] = i;
    m.tqs_sk_bytes[i] = static_cast<std::uint8_t>(32 + i);
    m.tqs_pk_bytes[i] = static_cast<std::uint8_t>(64 + i);
    m.r_tok_bytes[i] = static_cast<std::uint8_t>(96 + i);
    m.r_tok_scalar_bytes[i] = static_cast<std::uint8_t>(128 + i);
  }
  m.token_iv.fill(0xEE);
  m.jti.fill(0xDD);
  m.session_id = 0x1122334455667788;
  m.policy_epoch = 2;
  m.issued_at = 3;
  m.expires_at = 4;
  return m;
}

// Re-encodes a parsed precompute-to-JIT message.
ByteVec reencode(const PrecomputeToJitMessage& m) {
  // Encoders differ in what they return: a plain body for the records inside the CIBA relays, an
  // expected value for the session init, an Encoded for the others. The results are dereferenced
  // unchecked, so pass only messages that were just parsed; their strings came from u16 prefixes
  // and fit again.
  return std::visit(
      [](const auto& r) -> ByteVec {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, CibaApprovalRelay>) return vec(*r.approval.encode());
        else if constexpr (std::is_same_v<R, CibaDeniedRelay>) return vec(*r.denied.encode());
        else if constexpr (std::is_same_v<R, SessionInitMessage>) return vec(r.encode()->body);
        else return vec(r.encode().body);
      },
      m.value);
}

TEST(PrecomputeJitCodec, RoundTripsPrecomputeToJit) {
  SessionInitMessage init;
  init.session_id = 5;
  // Marks the first byte of one key and the last byte of the other, so a shifted or swapped key
  // field changes the re-encoded body.
  init.k_priv[0] = 1;
  init.pop_priv[31] = 2;
  init.audience = {0xff, 0x00};
  init.client_id = text("cid");
  // The full update and the bare one below cover both ends of the layout: with lists, binding and
  // requirement, and with neither lists nor a flags byte.
  PolicyUpdateMessage policy{1, true, 2, {"read", "write"}, true, {"pay"}, text("{}"),
                             IdpBindingRequirement::Oidc};
  PolicyUpdateMessage bare{1, false, 2, {}, false, {}, std::nullopt, IdpBindingRequirement::None};
  std::vector<Encoded> encoded;
  encoded.push_back(*init.encode());
  encoded.push_back(partial_token().encode());
  encoded.push_back(KPrivUpdateMessage{9, {}}.encode());
  encoded.push_back(DrainPoolMessage{7}.encode());
  encoded.push_back(ResumePoolMessage{8}.encode());
  encoded.push_back(policy.encode());
  encoded.push_back(bare.encode());
  encoded.push_back(IntentUpdateMessage{1, std::nullopt, {7}, 9}.encode());
  encoded.push_back(IntentUpdateMessage{1, std::array<std::uint8_t, 16>{1}, {7}, 9}.encode());
  encoded.push_back(IntentClearMessage{1, std::nullopt}.encode());
  encoded.push_back(IntentClearMessage{1, std::array<std::uint8_t, 16>{2}}.encode());
  vesk_ipc::messages::auth_tqs::CibaApproval approval{"p", "a", {}, 1, 2};
  // The relay types have no encoder call here. The body of the auth_tqs record is paired by hand
  // with the relay type byte, which shows that relaying adds no bytes of its own.
  encoded.push_back({type::kCibaApprovalRelay, *approval.encode()});
  vesk_ipc::messages::auth_tqs::CibaDenied denied{"p", "a", "r", 3};
  encoded.push_back({type::kCibaDeniedRelay, *denied.encode()});
  for (const auto& e : encoded) {
    auto parsed = parse_precompute_to_jit(e.type, e.body);
    // Ends the whole test at the first body that does not parse, since there is nothing to
    // re-encode.
    ASSERT_TRUE(parsed) << int(e.type) << ": " << parsed.error().message();
    EXPECT_EQ(reencode(*parsed), vec(e.body)) << int(e.type);
  }
}

TEST(PrecomputeJitCodec, PinnedLayouts) {
  const ByteVec push = vec(partial_token().encode().body);
  // 160 bytes of arrays, 28 for token_iv and jti together, then four u64 numbers: 160 + 28 + 32 =
  // 220. This puts session_id at offset 188.
  ASSERT_EQ(push.size(), 220u);
  EXPECT_EQ(ByteVec(push.begin() + 188, push.begin() + 196), hex("11 22 33 44 55 66 77 88"));
  // Offset 128 is the first byte of r_tok_scalar_bytes, the fifth array, and offset 160 is where
  // token_iv begins.
  EXPECT_EQ(push[128], 128);
  EXPECT_EQ(push[160], 0xEE);

  PolicyUpdateMessage both{1, false, 2, {}, false, {}, std::nullopt, IdpBindingRequirement::Both};
  const ByteVec body = vec(both.encode().body);
  // In order: u64, capture byte, u64, action count, CIBA byte, CIBA action count, flags. That is
  // 23 bytes; the flags use the same bits as in the mint request, so Both is again 0x06.
  EXPECT_EQ(body, cat({be64(1), hex("00"), be64(2), be16(0), hex("00"), be16(0), hex("06")}));
  PolicyUpdateMessage none = both;
  none.idp_binding_requirement = IdpBindingRequirement::None;
  // With no binding and no requirement the flags byte is left out altogether instead of being
  // written as 0, which makes the body one byte shorter.
  EXPECT_EQ(vec(none.encode().body).size(), 22u);  // ends after ciba_actions

  const ByteVec ack = vec(DrainAcknowledgedMessage{3, 0x0102}.encode().body);
  EXPECT_EQ(ack, hex("03 01 02"));
}

// A policy update may end after its first 17 bytes, and whatever is missing takes its default. The
// capture byte is read loosely, whereas the intent messages refuse a presence byte of 2.
TEST(PrecomputeJitCodec, PolicyUpdateReading) {
  auto seventeen = PolicyUpdateMessage::decode(cat({be64(1), hex("02"), be64(9)}));
  ASSERT_TRUE(seventeen);
  EXPECT_TRUE(seventeen->require_intent_capture);  // any byte but 0
  EXPECT_TRUE(seventeen->allowed_actions.empty());
  EXPECT_FALSE(seventeen->require_ciba);
  EXPECT_EQ(seventeen->idp_binding_requirement, IdpBindingRequirement::None);

  // Invalid UTF-8 in an action is replaced, never refused.
  auto lossy = PolicyUpdateMessage::decode(cat({be64(1), hex("00"), be64(9), be16(1), be16(4), hex("61 ff 62 e2")}));
  ASSERT_TRUE(lossy);
  // The 0xff and the cut lead byte 0xe2 each become U+FFFD. The literal is split before the b
  // because a hex escape takes in every hex digit that follows it, and b is one.
  EXPECT_EQ(lossy->allowed_actions.at(0), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");

  // The flags 0x03 combine bit 0, a binding follows, with the value 1 in bits 1 and 2, which is
  // Oidc. The final 0xff lies beyond the tail and is ignored.
  auto binding = PolicyUpdateMessage::decode(
      cat({be64(1), hex("00"), be64(9), be16(0), hex("01"), be16(0), hex("03"), be32(2), text("{}"), hex("ff")}));
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->idp_binding, text("{}"));
  EXPECT_EQ(binding->idp_binding_requirement, IdpBindingRequirement::Oidc);
}

// One replacement stands for the longest run that could still have begun a valid character, and
// reading resumes at the byte that broke it. So e2 82 41 gives one replacement and keeps the A,
// while in ed a0 80 the second byte cannot follow ed and all three are replaced separately.
TEST(PrecomputeJitCodec, Utf8LossyReplacesMaximalSubparts) {
  struct Case {
    ByteVec in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {hex("e2 82 ac"), "\xE2\x82\xAC"},       // valid three-byte sequence kept
      {hex("e2 82"), r},                          // cut sequence: one replacement
      {hex("e2 82 41"), r + "A"},
      {hex("c0 af"), r + r},                      // overlong lead is invalid on its own
      {hex("ed a0 80"), r + r + r},               // surrogate
      {hex("f4 90 80 80"), r + r + r + r},        // above U+10FFFF
      {hex("f0 9f 98 80"), "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    // The conversion is reached through an action name, the second length being that of the raw
    // input. The decoded text may be longer, since one bad byte becomes three.
    auto m = PolicyUpdateMessage::decode(
        cat({be64(0), hex("00"), be64(0), be16(1), be16(static_cast<std::uint16_t>(c.in.size())), c.in}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->allowed_actions.at(0), c.out);
  }
}

// This encoder returns its message without an error path, so it shortens what does not fit a u16,
// where the session init and the CIBA request relay refuse.
TEST(PrecomputeJitCodec, PolicyUpdateEncoderCutsOverlongFields) {
  PolicyUpdateMessage m{0, false, 0, {std::string(70000, 'a')}, false, {}, std::nullopt,
                        IdpBindingRequirement::None};
  const ByteVec body = vec(m.encode().body);
  // 17 fixed bytes, the action count, the entry prefix, 65535 of the 70000 characters, the CIBA
  // byte and an empty CIBA list. The prefix must match the cut text, or the reader would lose its
  // place.
  ASSERT_EQ(body.size(), 17u + 2 + 2 + 65535 + 1 + 2);
  EXPECT_EQ(ByteVec(body.begin() + 19, body.begin() + 21), hex("ff ff"));
  // Now the number of entries is over the limit: 65536 would wrap to a count of 0. One entry is
  // dropped, and the 65535 left take 2 bytes each because they are empty.
  m.allowed_actions.assign(65536, "");
  const ByteVec many = vec(m.encode().body);
  EXPECT_EQ(ByteVec(many.begin() + 17, many.begin() + 19), hex("ff ff"));
  EXPECT_EQ(many.size(), 17u + 2 + 65535 * 2 + 1 + 2);
}

// Pins which bodies are refused and with what text. Records of fixed size are matched exactly, so
// a body that is one byte too long gets the same message as a short one, with the exact size in
// it.
TEST(PrecomputeJitCodec, RefusalTable) {
  struct Case {
    std::uint8_t type;
    ByteVec body;
    std::string error;
  };
  const std::string short_ = "message too short: expected at least ";
  // The 17 bytes every policy update starts with. The expected sizes count on from here: an action
  // of length 3 needs 17 + 2 + 2 + 3 = 24.
  const ByteVec head = cat({be64(1), hex("00"), be64(2)});
  // For a session init the size asked for by the audience already includes the client id prefix,
  // which is mandatory: 144 + 2 + 3 + 2 = 151. After the client id the body may end, but a lone
  // extra byte counts as a cut prefix.
  const std::vector<Case> cases = {
      {type::kPartialTokenPush, fill(221), short_ + "220 bytes"},
      {type::kPartialTokenPush, fill(219), short_ + "220 bytes"},
      {type::kKPrivUpdate, fill(41), short_ + "40 bytes"},
      {type::kDrainPool, fill(7), short_ + "8 bytes"},
      {type::kResumePool, fill(9), short_ + "8 bytes"},
      {type::kSessionInit, fill(145), short_ + "146 bytes"},
      {type::kSessionInit, cat({fill(144), be16(3), text("ab")}), short_ + "151 bytes"},
      {type::kSessionInit, cat({fill(144), str16("ab"), be16(3)}), short_ + "153 bytes"},
      {type::kSessionInit, cat({fill(144), str16("a"), str16("c"), be16(3), text("4")}), short_ + "155 bytes"},
      {type::kSessionInit, cat({fill(144), str16("a"), str16("c"), hex("00")}), short_ + "152 bytes"},
      {type::kSessionInit, cat({fill(144), str16("a"), str16("c"), hex("0001ff")}),
       "invalid payload: session_id_text: invalid UTF-8"},
      {type::kIntentUpdate, fill(48), short_ + "49 bytes"},
      {type::kIntentUpdate, cat({be64(0), hex("01"), fill(50)}), short_ + "65 bytes"},
      {type::kIntentUpdate, cat({be64(0), hex("02"), fill(60)}),
       "invalid payload: IntentUpdate has_txn_id must be 0 or 1, got 2"},
      {type::kIntentClear, fill(8), short_ + "9 bytes"},
      {type::kIntentClear, cat({be64(0), hex("00"), hex("00")}), short_ + "9 bytes"},
      {type::kIntentClear, cat({be64(0), hex("01"), fill(15)}), short_ + "25 bytes"},
      {type::kIntentClear, cat({be64(0), hex("02")}), "invalid payload: IntentClear has_txn_id must be 0 or 1, got 2"},
      {type::kPolicyUpdate, fill(16), short_ + "17 bytes"},
      {type::kPolicyUpdate, fill(18), short_ + "19 bytes"},
      {type::kPolicyUpdate, cat({head, be16(1), hex("00")}), short_ + "21 bytes"},
      {type::kPolicyUpdate, cat({head, be16(1), be16(3), text("a")}), short_ + "24 bytes"},
      {type::kPolicyUpdate, cat({head, be16(0), hex("01"), hex("00")}), short_ + "22 bytes"},
      {type::kPolicyUpdate, cat({head, be16(0), hex("01"), be16(0), hex("01"), be16(0)}), short_ + "27 bytes"},
      {type::kPolicyUpdate, cat({head, be16(0), hex("01"), be16(0), hex("01"), be32(5)}), short_ + "32 bytes"},
      {type::kCibaApprovalRelay, cat({str16("p"), str16("a"), str16(std::string(64, 'a')), be64(1), be64(2), hex("00")}),
       "invalid payload: CibaApproval: 1 trailing byte(s) after decode"},
      {type::kCibaDeniedRelay, cat({str16("p")}), short_ + "5 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(parse_precompute_to_jit(c.type, c.body)), c.error) << "type " << int(c.type);
  }
  // Extra bytes after an intent update are ignored.
  EXPECT_TRUE(parse_precompute_to_jit(type::kIntentUpdate, cat({be64(0), hex("00"), fill(41)})));
}

// Reports from the JIT are short records of fixed size with big-endian numbers, so 01 00 reads as
// 256 and not as 1. Both a missing and a surplus byte are refused.
TEST(PrecomputeJitCodec, JitToPrecompute) {
  auto credit = parse_jit_to_precompute(type::kCreditReturn, hex("02 01 00"));
  ASSERT_TRUE(credit);
  EXPECT_EQ(std::get<CreditReturnMessage>(credit->value).count, 256);
  auto pool = parse_jit_to_precompute(type::kPoolState, hex("01 00 05 00 10"));
  ASSERT_TRUE(pool);
  EXPECT_EQ(std::get<PoolStateMessage>(pool->value).capacity, 16);
  // A JIT's own report reads back field for field, big-endian.
  const auto state = PoolStateMessage{2, 0x0102, 0x0304}.encode();
  EXPECT_EQ(state.type, type::kPoolState);
  EXPECT_EQ(vec(state.body), hex("02 01 02 03 04"));
  auto drained = parse_jit_to_precompute(type::kDrainAcknowledged, hex("01 00 07"));
  ASSERT_TRUE(drained);
  EXPECT_EQ(std::get<DrainAcknowledgedMessage>(drained->value).drained_count, 7);
  EXPECT_EQ(err(parse_jit_to_precompute(type::kCreditReturn, hex("01 00"))),
            "message too short: expected at least 3 bytes");
  EXPECT_EQ(err(parse_jit_to_precompute(type::kPoolState, hex("01 00 00 00 00 00"))),
            "message too short: expected at least 5 bytes");
}

TEST(PrecomputeJitCodec, UnknownTypesWarnPerDirection) {
  // Must exist before the first parse, since the warnings are looked up in it afterwards.
  brelk::log::Capture capture;
  // The named types are ones the other parser handles or the opposite direction carries. A valid
  // type on the wrong channel has to be refused just like an unknown one, and the error must keep
  // the byte.
  for (std::uint8_t t : {type::kCreditReturn, type::kPoolState, type::kDrainAcknowledged, type::kCibaRequestRelay,
                         std::uint8_t{88}}) {
    EXPECT_EQ(parse_precompute_to_jit(t, {}).error().type_byte(), t);
  }
  EXPECT_EQ(err(parse_jit_to_precompute(type::kPartialTokenPush, fill(220))), "unknown message type: 0x70");
  const auto to_jit = capture.find("rejected unknown message on Precompute→JIT channel");
  // One warning for each of the five refused types. The log gives the type in decimal, while the
  // error text gives it in hex: 112 in the log is 0x70 in the message.
  ASSERT_EQ(to_jit.size(), 5u);
  EXPECT_EQ(to_jit[0].level, brelk::log::Level::Warn);
  EXPECT_EQ(to_jit[0].get("msg_type"), "115");
  const auto to_pre = capture.find("rejected unknown message on JIT→Precompute channel");
  ASSERT_EQ(to_pre.size(), 1u);
  EXPECT_EQ(to_pre[0].get("msg_type"), "112");
}

// A relay with its mandatory fields only. The digest is held as 64 hex characters here, not as 32
// raw bytes as in CibaApproval. Keep the values in step with relay_head, which spells out the same
// fields as bytes.
CibaRequestRelay relay() {
  CibaRequestRelay r;
  r.pending_id = "p-1";
  r.agent_instance_id = "agent";
  r.session_id = 42;
  r.tool = "t";
  r.action = "a";
  r.resource = "res";
  r.org_id = "org";
  r.approval_context_digest = std::string(64, 'c');
  return r;
}

// The encoding of relay() up to but not including the flags byte, 102 bytes long. Tests append
// flags and optional fields, so the first size missing after it is 103.
ByteVec relay_head() {
  return cat({str16("p-1"), str16("agent"), be64(42), str16("t"), str16("a"), str16("res"), str16("org"),
              str16(std::string(64, 'c'))});
}

TEST(PrecomputeJitCodec, CibaRequestRelay) {
  CibaRequestRelay full = relay();
  // Held as a JSON value and written out as text again, so the byte comparison below also requires
  // that this compact form is reproduced unchanged.
  full.constraints = vesk_json::Value::parse(R"({"max_requests":3})");
  full.purpose = "audit";
  full.txn_id = "tx";
  full.intent_hash = "ih";
  for (const CibaRequestRelay& r : {relay(), full}) {
    auto enc = r.encode();
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->type, type::kCibaRequestRelay);
    auto parsed = parse_jit_to_precompute(enc->type, enc->body);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(vec(std::get<CibaRequestRelay>(parsed->value).encode()->body), vec(enc->body));
  }
  // Optional fields follow the flags in bit order.
  const std::string json = R"({"max_requests":3})";
  // 0x0f sets all four bits: constraints, purpose, txn_id and intent_hash, from bit 0 upwards. The
  // constraints have a u32 length, the three texts a u16.
  EXPECT_EQ(vec(full.encode()->body),
            cat({relay_head(), hex("0f"), be32(static_cast<std::uint32_t>(json.size())), text(json), str16("audit"),
                 str16("tx"), str16("ih")}));

  std::string upper(64, 'c');
  upper[0] = 'C';
  struct Case {
    ByteVec body;
    std::string error;
  };
  // The flags decide how the rest is read. With 0x01 and a length of 3 the body must reach 103 + 4
  // + 3 = 110 bytes. With 0xf0 no optional field is announced, so the body is complete, and an
  // empty error text stands for success.
  const std::vector<Case> cases = {
      {cat({relay_head(), hex("00 00")}), "invalid payload: CibaRequestRelay: 1 trailing byte(s) after decode"},
      {cat({str16("p-1"), str16("agent"), be64(42), str16("t"), str16("a"), str16("res"), str16("org"), str16(upper),
            hex("00")}),
       "invalid payload: approval_context_digest: non-lowercase-hex byte 0x43"},
      {cat({str16("p"), str16("a"), fill(7)}), "message too short: expected at least 14 bytes"},
      {relay_head(), "message too short: expected at least 103 bytes"},
      {cat({relay_head(), hex("01"), be32(3), text("{}")}), "message too short: expected at least 110 bytes"},
      {cat({relay_head(), hex("02"), be16(1), hex("ff")}), "invalid payload: purpose: invalid UTF-8"},
      {cat({relay_head(), hex("f0")}), ""},  // bits 4 to 7 are ignored
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(CibaRequestRelay::decode(c.body)), c.error);
  }
  // The constraints are one JSON value read by the strict reader.
  EXPECT_EQ(err(CibaRequestRelay::decode(cat({relay_head(), hex("01"), be32(3), text("{x}")}))),
            "invalid payload: constraints JSON: key must be a string at line 1 column 2");
  EXPECT_EQ(err(CibaRequestRelay::decode(cat({relay_head(), hex("01"), be32(3), text("1 2")}))),
            "invalid payload: constraints JSON: trailing characters at line 1 column 3");
  CibaRequestRelay big = relay();
  big.txn_id = std::string(65536, 't');
  EXPECT_EQ(err(big.encode()), "invalid payload: txn_id: 65536 bytes exceeds the 65535-byte u16 length prefix");
}

// The session-id text follows client_id; without it the body ends there,
// as an older precompute writes it.
TEST(PrecomputeJitCodec, SessionInitCarriesTheSessionIdText) {
  // The numeric id and the text are separate fields on the wire, and the text is read back as
  // written, not derived from the number.
  SessionInitMessage init;
  init.session_id = 42;
  init.policy_epoch = 7;
  init.audience = text("rs-a");
  init.client_id = text("cli-a");
  init.session_id_text = "42";
  const ByteVec body = vec(init.encode()->body);
  // 144 fixed bytes, then 6 for the audience, 7 for the client id and 4 for the id text. The last
  // three make up the 17 bytes compared below.
  ASSERT_EQ(body.size(), 161u);
  EXPECT_EQ(ByteVec(body.end() - 17, body.end()), cat({str16("rs-a"), str16("cli-a"), str16("42")}));
  auto back = parse_precompute_to_jit(type::kSessionInit, body);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<SessionInitMessage>(back->value).session_id_text, "42");

  // An unset text writes nothing, not even a zero length, hence 157 bytes instead of 161. The
  // reader must then report it as absent and not as an empty string.
  init.session_id_text.reset();
  const ByteVec older = vec(init.encode()->body);
  EXPECT_EQ(older.size(), 157u);
  back = parse_precompute_to_jit(type::kSessionInit, older);
  ASSERT_TRUE(back);
  EXPECT_FALSE(std::get<SessionInitMessage>(back->value).session_id_text);
}

TEST(PrecomputeJitCodec, EncoderRefusalsAndPushStr) {
  SessionInitMessage init;
  init.client_id.assign(65536, 0);
  EXPECT_EQ(err(init.encode()), "invalid payload: client_id: 65536 bytes exceeds the 65535-byte u16 length prefix");
  // The oversized client id has to go first, or its refusal would hide the one for the id text.
  init.client_id.clear();
  init.session_id_text = std::string(65536, '4');
  EXPECT_EQ(err(init.encode()),
            "invalid payload: session_id_text: 65536 bytes exceeds the 65535-byte u16 length prefix");
  vesk_ipc::messages::Body buf;
  // The last argument appears only in the error text; the bytes written are the length prefix and
  // the string.
  ASSERT_TRUE(push_str_u16(buf, "hi", "f"));
  EXPECT_EQ(vec(buf), str16("hi"));
  EXPECT_EQ(err(push_str_u16(buf, std::string(65536, 'x'), "field")),
            "invalid payload: field: 65536 bytes exceeds the 65535-byte u16 length prefix");
  // The 4 bytes are the earlier "hi" with its prefix. The length has to be checked before the
  // first write, or a refused string would leave a stray prefix in a body that is still being
  // built.
  EXPECT_EQ(buf.size(), 4u);  // nothing appended on refusal
}

}  // namespace messages_precompute_jit_test
