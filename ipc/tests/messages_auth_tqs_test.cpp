/*
 * Pins the wire format of the auth_tqs messages from both sides: the bytes the encoders write and
 * the bodies the parser accepts or refuses. Records are encoded, parsed by parse_auth_tqs_message
 * and encoded again, and the two bodies are compared. A mistake made alike in reader and writer
 * would survive that trip, so other tests compare with bodies built by hand from the byte helpers.
 * The refusal tables compare whole error strings, so a changed field name, size or order of checks
 * shows up. The tests share no state, and session_context builds a fresh record on each call.
 */
#include "ipc/messages/auth_tqs.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "ipc/framing.hpp"
#include "messages_test_util.hpp"

namespace messages_auth_tqs_test {

using namespace vesk_ipc::messages::auth_tqs;
using namespace msgtest;
using vesk_ipc::messages::Body;

// The record of type R inside a variant, or null.
template <typename R, typename V>
const R* find(const V& v) {
  // std::visit needs the same return type for every alternative, so the lambda names it instead of
  // letting one branch yield a pointer and the other nullptr_t. The pointer refers into v and is
  // valid only while that variant lives unchanged.
  return std::visit(
      [](const auto& x) -> const R* {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, R>) return &x;
        else return nullptr;
      },
      v);
}

// Encodes, parses under `type` and re-encodes: the two bodies must match.
template <typename Record, typename Enc>
void expect_round_trip(std::uint8_t type, const Record& record, Enc encode_fn) {
  // Bytes are compared rather than records, so the record types need no equality operator. A field
  // the parser drops or swaps still shows, because the second encoding then differs from this one.
  const ByteVec first = vec(encode_fn(record));
  auto parsed = parse_auth_tqs_message(type, first);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Stays null when the type byte led to a different record, which the check below reports before
  // anything is dereferenced.
  const Record* back = nullptr;
  // A parsed message holds either a request or a response, so at most one of these two lookups
  // runs find. The caller therefore need not say which side a record belongs to.
  if (auto* req = std::get_if<AuthTqsRequest>(&parsed->value)) back = find<Record>(req->value);
  if (auto* resp = std::get_if<AuthTqsResponse>(&parsed->value)) back = find<Record>(resp->value);
  // A fatal assertion returns from this helper only. The calling test goes on with its next
  // record, so one run can report several broken types.
  ASSERT_NE(back, nullptr) << "type " << int(type) << " parsed into another record";
  EXPECT_EQ(vec(encode_fn(*back)), first) << "type " << int(type);
}

// Unwraps the result of an encoder that can refuse. The check is non-fatal because ASSERT macros
// need a function returning void; after a failure the caller gets an empty body, and the test is
// already marked as failed.
Body must(std::expected<Body, vesk_ipc::IpcError> b) {
  EXPECT_TRUE(b) << b.error().message();
  return b ? std::move(*b) : Body{};
}

// Fills each 32-byte field from its own range of values (0 to 31, 100 to 131, 200 to 215, 50 to
// 81), so a decoder that mixes up two of them changes the re-encoded bytes. Other tests rely on
// k_session_root[i] being i.
SetSessionContext session_context() {
  SetSessionContext s;
  s.session_id = "sess-1";
  for (std::uint8_t i = 0; i < 32; ++i) {
    s.k_session_root[i] = i;
    s.sek_public[i] = static_cast<std::uint8_t>(100 + i);
    s.verifier_secret[i] = static_cast<std::uint8_t>(200 + i / 2);
    s.tqs_secret[i] = static_cast<std::uint8_t>(50 + i);
  }
  s.sek_id = 0x0102030405060708;
  s.policy_epoch = 9;
  s.audience = {0xff, 0xfe, 'a'};  // not UTF-8, carried as is
  s.client_id = text("client");
  return s;
}

// Runs records through the trip in several shapes where optional fields exist, since a present or
// absent field moves the offsets of what follows it.
TEST(AuthTqsCodec, RoundTripsEveryEncodableRecord) {
  // Two adapters are needed because encoders come in two kinds: those that check u16 lengths
  // return an expected value and go through must, the others return the body directly.
  const auto enc = [](const auto& r) { return must(r.encode()); };
  expect_round_trip(type::kSetSessionContext, session_context(), enc);
  const auto plain = [](const auto& r) { return r.encode(); };
  SetMintPolicy policy{7, text(R"({"agent_instance_id":"a"})")};
  expect_round_trip(type::kSetMintPolicy, policy, plain);
  expect_round_trip(type::kSuspendSession, SuspendSession{"agent-1", "operator said so"}, enc);
  SetIntent intent{1, std::nullopt, "book a flight", "abc", 2, 3, 4};
  expect_round_trip(type::kSetIntent, intent, plain);
  // The same intent with an id: the presence byte becomes 1 and 16 more bytes stand before the
  // strings, so the fixed part grows from 41 to 57 bytes.
  intent.txn_id = std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  expect_round_trip(type::kSetIntent, intent, plain);
  ClearIntent clear{5, std::nullopt, 6, 7, 8};
  expect_round_trip(type::kClearIntent, clear, plain);
  // An id of sixteen zero bytes is still a present id. A codec that took zeros for absence would
  // shrink the body from 49 to 33 bytes and fail here.
  clear.txn_id = std::array<std::uint8_t, 16>{};
  expect_round_trip(type::kClearIntent, clear, plain);
  CibaApproval approval{"p-1", "agent-1", {}, 100, 200};
  // Gives 0x07, 0x0f, 0x17 and so on up to 31 * 8 + 7 = 255, which still fits a byte. The digest
  // travels as hex text, so the first two values also cover bytes that need a leading zero digit.
  for (std::uint8_t i = 0; i < 32; ++i) approval.approved_digest[i] = static_cast<std::uint8_t>(i * 8 + 7);
  expect_round_trip(type::kCibaApproval, approval, enc);
  expect_round_trip(type::kCibaDenied, CibaDenied{"p-1", "agent-1", "no", 300}, enc);
  MintTokenForAudience mint{"https://rs", "agent-1", 60, {"read", "write"}, std::nullopt,
                            IdpBindingRequirement::None, std::nullopt};
  expect_round_trip(type::kMintTokenForAudience, mint, enc);
  mint.idp_binding = text(R"({"v":1})");
  mint.idp_binding_requirement = IdpBindingRequirement::Spiffe;
  mint.claimed_intent_hash = std::array<std::uint8_t, 32>{9};
  expect_round_trip(type::kMintTokenForAudience, mint, enc);
  // Leaves the requirement and the intent hash set with no binding between the flags and the hash,
  // so the hash must be located from the flags and not from a fixed position.
  mint.idp_binding.reset();
  expect_round_trip(type::kMintTokenForAudience, mint, enc);
  expect_round_trip(type::kMintTokenForAudienceOk, MintTokenForAudienceOk{1, 2, fill(200, 0xAB)}, plain);
  expect_round_trip(type::kMintTokenForAudienceErr, MintTokenForAudienceErr{7, "no session"}, enc);
}

TEST(AuthTqsCodec, UpdateMintPolicySharesTheSetLayout) {
  // There is no separate encoding for the update: the body written by SetMintPolicy is parsed
  // under the other type byte. It is 8 bytes of sequence number, a u32 length and the JSON text,
  // 14 bytes here.
  const ByteVec body = vec(SetMintPolicy{3, text("{}")}.encode());
  EXPECT_EQ(body, cat({be64(3), be32(2), text("{}")}));
  auto parsed = parse_auth_tqs_message(type::kUpdateMintPolicy, body);
  ASSERT_TRUE(parsed);
  const auto& req = std::get<AuthTqsRequest>(parsed->value);
  const auto& update = std::get<UpdateMintPolicy>(req.value);
  EXPECT_EQ(update.policy.policy_seq, 3u);
  EXPECT_EQ(update.policy.policy_json, text("{}"));
}

// Compares encoder output with literal bytes, which catches changes that reader and writer share,
// such as a reordered field or a different byte order.
TEST(AuthTqsCodec, PinnedBodies) {
  // The acknowledgement travels as a frame with an empty body.
  auto ack = AuthTqsResponse{SetSessionContextAck{}}.encode();
  ASSERT_TRUE(ack);
  auto frame = vesk_ipc::framing::encode_frame(ack->type, ack->body);
  ASSERT_TRUE(frame);
  // The four-byte big-endian length counts the type byte as well as the body, so an empty body
  // gives 1, followed by type 0x11.
  EXPECT_EQ(vec(*frame), hex("00 00 00 01 11"));

  CibaApproval approval{"pid", "ag", {}, 1, 2};
  approval.approved_digest.fill(0xAB);
  const ByteVec body = vec(must(approval.encode()));
  // The 86 bytes are three u16 prefixes (6), the 64 hex digits of the digest and two u64 numbers
  // (16). The two ids add 3 and 2, for 91 in all.
  ASSERT_EQ(body.size(), 86u + 3 + 2);
  std::string digest_hex;
  for (int i = 0; i < 32; ++i) digest_hex += "ab";
  // The digest prefix is 0x0040 because it counts the 64 hex characters, not the 32 raw bytes.
  EXPECT_EQ(body, cat({str16("pid"), str16("ag"), hex("00 40"), text(digest_hex), be64(1), be64(2)}));

  // Only the requirement set: the tail is the single flags byte 0x06.
  MintTokenForAudience mint{"a", "b", 1, {}, std::nullopt, IdpBindingRequirement::Both, std::nullopt};
  // In the flags byte, bit 0 announces a binding, bits 1 and 2 hold the requirement and bit 3
  // announces an intent hash. Both is 3 in those two bits, and 3 shifted left by one is 0x06.
  EXPECT_EQ(vec(must(mint.encode())), cat({str16("a"), str16("b"), be32(1), be16(0), hex("06")}));

  auto err_resp = AuthTqsResponse{SessionError{0x0102, "x"}}.encode();
  ASSERT_TRUE(err_resp);
  EXPECT_EQ(err_resp->type, type::kSessionError);
  EXPECT_EQ(vec(err_resp->body), hex("01 02 00 01 78"));
}

// Type bytes outside this family are refused with the byte in hex, so 27 reads as 0x1b. The empty
// bodies make sure that the type is judged and not the length.
TEST(AuthTqsCodec, ParserDispatch) {
  EXPECT_EQ(err(parse_auth_tqs_message(27, {})), "unknown message type: 0x1b");
  EXPECT_EQ(err(parse_auth_tqs_message(28, {})), "unknown message type: 0x1c");
  EXPECT_EQ(err(parse_auth_tqs_message(87, {})), "unknown message type: 0x57");
  // An acknowledgement ignores whatever payload it carries.
  auto ack = parse_auth_tqs_message(type::kSetSessionContextAck, fill(5, 1));
  ASSERT_TRUE(ack);
  EXPECT_TRUE(std::holds_alternative<SetSessionContextAck>(std::get<AuthTqsResponse>(ack->value).value));
  for (std::uint8_t t : {type::kSetMintPolicyAck, type::kSetIntentAck, type::kClearIntentAck}) {
    EXPECT_TRUE(parse_auth_tqs_message(t, {})) << int(t);
  }
  auto session_error = parse_auth_tqs_message(type::kSessionError, cat({be16(4), str16("bad")}));
  ASSERT_TRUE(session_error);
  const auto& e = std::get<SessionError>(std::get<AuthTqsResponse>(session_error->value).value);
  EXPECT_EQ(e.code, 4);
  EXPECT_EQ(e.message, "bad");
}

// Audience and client id may each be missing from the end of the body, and then decode as empty.
// Once a single byte of such a field is there, its prefix and its contents must be complete.
TEST(AuthTqsCodec, SessionContextTrailingFields) {
  const std::string sid = "s";
  // The 144 bytes are four 32-byte arrays and two u64 numbers. With the 2-byte prefix and the
  // one-character id the body is 147 bytes, the base for the sizes expected below.
  const ByteVec fixed = cat({str16(sid), fill(144, 1)});  // n + 146 bytes
  auto only_fixed = SetSessionContext::decode(fixed);
  ASSERT_TRUE(only_fixed) << only_fixed.error().message();
  EXPECT_TRUE(only_fixed->audience.empty());
  EXPECT_TRUE(only_fixed->client_id.empty());

  auto audience_only = SetSessionContext::decode(cat({fixed, be16(2), hex("c3 28")}));
  ASSERT_TRUE(audience_only);
  EXPECT_EQ(audience_only->audience, hex("c3 28"));  // invalid UTF-8 is fine here
  EXPECT_TRUE(audience_only->client_id.empty());

  // Extra bytes after the client id are ignored.
  auto both = SetSessionContext::decode(cat({fixed, str16("aud"), str16("cid"), hex("ff")}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->client_id, text("cid"));

  struct Case {
    ByteVec body;
    std::string error;
  };
  // Each size in a message is the total body length needed to finish the field being read. An
  // audience length of 10 after the 147 fixed bytes gives 147 + 2 + 10 = 159.
  const std::vector<Case> refusals = {
      {hex("00"), "message too short: expected at least 2 bytes"},
      {cat({str16(sid), fill(143)}), "message too short: expected at least 147 bytes"},
      {cat({be16(1), hex("ff"), fill(144)}), "invalid payload: session_id: invalid UTF-8"},
      // A cut audience prefix, and an audience that runs past the body, are
      // refused rather than read as an empty audience.
      {cat({fixed, hex("00")}), "message too short: expected at least 149 bytes"},
      {cat({fixed, be16(10), str16("x")}), "message too short: expected at least 159 bytes"},
      {cat({fixed, str16("aud"), hex("00")}), "message too short: expected at least 154 bytes"},
      {cat({fixed, str16("aud"), be16(5), text("ab")}), "message too short: expected at least 159 bytes"},
  };
  for (const auto& c : refusals) EXPECT_EQ(err(SetSessionContext::decode(c.body)), c.error);
}

// Cuts bodies at a prefix, inside a field or before the closing numbers, and pins the size that
// the parser then asks for.
TEST(AuthTqsCodec, MessageTooShortTable) {
  struct Case {
    std::uint8_t type;
    ByteVec body;
    std::string error;
  };
  const std::string short_ = "message too short: expected at least ";
  // Some bodies are long enough for the smallest layout but not for the one they announce. A
  // ClearIntent of 33 bytes would do without an id; its presence byte is 1, so 8 + 1 + 16 + 24 =
  // 49 are required. The mint case with flags 0x09 has a binding of length 0 and a hash: 12 + 1 +
  // 4 + 32 = 49.
  const std::vector<Case> cases = {
      {type::kEpochRotation, fill(39), short_ + "40 bytes"},
      {type::kSetMintPolicy, fill(11), short_ + "12 bytes"},
      {type::kUpdateMintPolicy, cat({be64(0), be32(5), text("abc")}), short_ + "17 bytes"},
      // A u32 length near its maximum is summed without wrapping.
      {type::kSetMintPolicy, cat({be64(0), be32(0xFFFFFFFF)}), short_ + "4294967307 bytes"},
      {type::kSuspendSession, hex("00"), short_ + "2 bytes"},
      {type::kSuspendSession, str16("abc"), short_ + "7 bytes"},
      {type::kSuspendSession, cat({str16("abc"), be16(4), text("x")}), short_ + "11 bytes"},
      {type::kResumeSession, cat({be16(3), text("a")}), short_ + "5 bytes"},
      {type::kSetIntent, fill(40), short_ + "41 bytes"},
      {type::kSetIntent, cat({be64(0), hex("00"), be32(100), fill(28)}), short_ + "113 bytes"},
      {type::kSetIntent, cat({be64(0), hex("01"), fill(16), be32(0), be32(0), fill(12)}), short_ + "57 bytes"},
      {type::kClearIntent, fill(32), short_ + "33 bytes"},
      {type::kClearIntent, cat({be64(0), hex("01"), fill(24)}), short_ + "49 bytes"},
      {type::kCibaApproval, cat({str16("p"), str16("a"), hex("00")}), short_ + "8 bytes"},
      {type::kCibaApproval, cat({str16("p"), str16("a"), be16(64), fill(10, 'a')}), short_ + "72 bytes"},
      {type::kCibaApproval, cat({str16("p"), str16("a"), be16(64), fill(64, 'a'), be64(1)}), short_ + "88 bytes"},
      {type::kCibaDenied, cat({str16("p"), str16("a"), str16("r"), fill(7)}), short_ + "17 bytes"},
      {type::kMintTokenForAudience, hex("00"), short_ + "2 bytes"},
      {type::kMintTokenForAudience, cat({be16(3), text("a")}), short_ + "5 bytes"},
      {type::kMintTokenForAudience, cat({str16("a")}), short_ + "5 bytes"},
      {type::kMintTokenForAudience, cat({str16("a"), be16(2)}), short_ + "7 bytes"},
      {type::kMintTokenForAudience, cat({str16("a"), str16("b"), be32(1)}), short_ + "12 bytes"},
      {type::kMintTokenForAudience, cat({str16("a"), str16("b"), be32(1), be16(1)}), short_ + "14 bytes"},
      {type::kMintTokenForAudience, cat({str16("a"), str16("b"), be32(1), be16(1), be16(3)}), short_ + "17 bytes"},
      {type::kMintTokenForAudience, cat({str16("a"), str16("b"), be32(1), be16(0), hex("01"), be16(0)}),
       short_ + "17 bytes"},
      {type::kMintTokenForAudience, cat({str16("a"), str16("b"), be32(1), be16(0), hex("01"), be32(4)}),
       short_ + "21 bytes"},
      {type::kMintTokenForAudience, cat({str16("a"), str16("b"), be32(1), be16(0), hex("09"), be32(0), fill(31)}),
       short_ + "49 bytes"},
      {type::kMintTokenForAudienceOk, fill(19), short_ + "20 bytes"},
      {type::kMintTokenForAudienceOk, cat({fill(16), be32(3), fill(2)}), short_ + "23 bytes"},
      {type::kMintTokenForAudienceErr, fill(3), short_ + "4 bytes"},
      {type::kSessionError, cat({be16(0), be16(9), text("abc")}), short_ + "13 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(parse_auth_tqs_message(c.type, c.body)), c.error) << "type " << int(c.type);
  }
}

// Covers bodies whose lengths add up but whose contents are refused. The error names the field at
// fault, or the record when bytes are left over.
TEST(AuthTqsCodec, InvalidPayloadTable) {
  struct Case {
    std::uint8_t type;
    ByteVec body;
    std::string error;
  };
  std::string digest(64, 'a');
  std::string upper = digest;
  // A single capital among 64 otherwise valid digits must be refused, and the message gives the
  // byte itself, 0x41 for 'A'. Accepting both cases would give one digest several spellings on the
  // wire.
  upper[10] = 'A';
  const ByteVec bad = hex("ff");
  // The two CIBA records refuse leftover bytes, unlike the session context and the records in
  // LenientLayouts. The body with 1025 scopes stops right after the count, so a ceiling checked
  // later would surface as a length error instead.
  const std::vector<Case> cases = {
      {type::kCibaApproval, cat({str16("p"), str16("a"), str16(upper), be64(1), be64(2)}),
       "invalid payload: approved_digest: non-lowercase-hex byte 0x41"},
      {type::kCibaApproval, cat({str16("p"), str16("a"), str16(std::string(62, 'a')), be64(1), be64(2)}),
       "invalid payload: approved_digest: expected 64 lowercase hex chars, got 62"},
      {type::kCibaApproval, cat({str16("p"), str16("a"), str16(digest), be64(1), be64(2), hex("00")}),
       "invalid payload: CibaApproval: 1 trailing byte(s) after decode"},
      {type::kCibaApproval, cat({be16(1), bad, str16("a"), str16(digest), be64(1), be64(2)}),
       "invalid payload: pending_id: invalid UTF-8"},
      {type::kCibaDenied, cat({str16("p"), str16("a"), str16("r"), be64(1), hex("00 00")}),
       "invalid payload: CibaDenied: 2 trailing byte(s) after decode"},
      {type::kCibaDenied, cat({str16("p"), str16("a"), be16(1), bad, be64(1)}),
       "invalid payload: reason: invalid UTF-8"},
      {type::kSuspendSession, cat({be16(1), bad, be16(0)}), "invalid payload: agent_instance_id: invalid UTF-8"},
      {type::kSuspendSession, cat({str16("a"), be16(1), bad}), "invalid payload: reason: invalid UTF-8"},
      {type::kResumeSession, cat({be16(1), bad}), "invalid payload: agent_instance_id: invalid UTF-8"},
      {type::kSetIntent, cat({be64(0), hex("00"), be32(1), bad, be32(0), fill(24)}),
       "invalid payload: user_raw_intent: invalid UTF-8"},
      {type::kSetIntent, cat({be64(0), hex("00"), be32(0), be32(1), bad, fill(24)}),
       "invalid payload: intent_hash: invalid UTF-8"},
      {type::kMintTokenForAudience, cat({be16(1), bad, str16("b"), be32(0), be16(0)}),
       "invalid payload: audience: invalid UTF-8"},
      {type::kMintTokenForAudience, cat({str16("a"), be16(1), bad, be32(0), be16(0)}),
       "invalid payload: agent_instance_id: invalid UTF-8"},
      {type::kMintTokenForAudience, cat({str16("a"), str16("b"), be32(0), be16(1), be16(1), bad}),
       "invalid payload: scope entry: invalid UTF-8"},
      // The ceiling is checked before any entry is read.
      {type::kMintTokenForAudience, cat({str16("a"), str16("b"), be32(0), be16(1025)}),
       "invalid payload: scope_count 1025 exceeds backstop ceiling 1024"},
      {type::kMintTokenForAudienceErr, cat({be16(0), be16(1), bad}), "invalid payload: error message: invalid UTF-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(parse_auth_tqs_message(c.type, c.body)), c.error) << "type " << int(c.type);
  }
}

// Pins what the readers tolerate. Tightening any of these cases would refuse bodies that are
// accepted today.
TEST(AuthTqsCodec, LenientLayouts) {
  // One extra byte after the fixed 40 is ignored.
  auto rotation = EpochRotation::decode(cat({be64(7), fill(32, 3), hex("ee")}));
  ASSERT_TRUE(rotation);
  EXPECT_EQ(rotation->new_policy_epoch, 7u);
  EXPECT_EQ(rotation->new_k_priv[31], 3);

  // Presence byte 2 means absent: the numbers start at offset 9.
  auto clear = ClearIntent::decode(cat({be64(1), hex("02"), be64(2), be64(3), be64(4)}));
  ASSERT_TRUE(clear);
  EXPECT_FALSE(clear->txn_id);
  EXPECT_EQ(clear->policy_epoch, 2u);
  EXPECT_EQ(clear->cleared_at, 4u);

  // Scope of exactly 1,024 entries, body ending after the last one.
  ByteVec body = cat({str16("a"), str16("b"), be32(5), be16(1024)});
  // The count sits exactly on the ceiling, where 1025 is refused. The body has no flags byte
  // either, so the checks below also show that a missing tail means no binding, no requirement and
  // no hash.
  for (int i = 0; i < 1024; ++i) body = cat({body, str16("s")});
  auto mint = MintTokenForAudience::decode(body);
  ASSERT_TRUE(mint) << mint.error().message();
  EXPECT_EQ(mint->scope.size(), 1024u);
  EXPECT_EQ(mint->idp_binding_requirement, IdpBindingRequirement::None);
  EXPECT_FALSE(mint->idp_binding);
  EXPECT_FALSE(mint->claimed_intent_hash);

  // Flag bits 4 to 7 are ignored, as are bytes after the tail.
  auto tail = MintTokenForAudience::decode(cat({str16("a"), str16("b"), be32(5), be16(0), hex("f4"), hex("aa")}));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->idp_binding_requirement, IdpBindingRequirement::Spiffe);
}

// A u16 prefix holds at most 65535. Without the refusal a length of 65536 would wrap to 0 and the
// reader would take the text for the next fields.
TEST(AuthTqsCodec, EncoderLengthRefusals) {
  const std::string big(65536, 'x');
  const std::string max(65535, 'x');
  EXPECT_EQ(err(SuspendSession{big, "r"}.encode()),
            "invalid payload: agent_instance_id: 65536 bytes exceeds the 65535-byte u16 length prefix");
  // The extra parentheses are required: the preprocessor does not treat braces as grouping, so the
  // comma in the initialiser would split the macro argument.
  EXPECT_TRUE((SuspendSession{max, "r"}.encode()));
  EXPECT_EQ(err(SuspendSession{"a", big}.encode()),
            "invalid payload: reason: 65536 bytes exceeds the 65535-byte u16 length prefix");
  SetSessionContext ctx = session_context();
  ctx.client_id.assign(70000, 1);
  EXPECT_EQ(err(ctx.encode()), "invalid payload: client_id: 70000 bytes exceeds the 65535-byte u16 length prefix");
  EXPECT_EQ(err(CibaDenied{"p", "a", big, 0}.encode()),
            "invalid payload: reason: 65536 bytes exceeds the 65535-byte u16 length prefix");
  EXPECT_EQ(err(CibaApproval{big, "a", {}, 0, 0}.encode()),
            "invalid payload: pending_id: 65536 bytes exceeds the 65535-byte u16 length prefix");
  MintTokenForAudience mint{"a", "b", 1, {big}, std::nullopt, IdpBindingRequirement::None, std::nullopt};
  EXPECT_EQ(err(mint.encode()), "invalid payload: scope_entry: 65536 bytes exceeds the 65535-byte u16 length prefix");
  // Now the entries are empty and their number is too large. The count has its own u16, so the
  // error names scope instead of scope_entry, and 65536 here is the number of entries.
  mint.scope.assign(65536, "");
  EXPECT_EQ(err(mint.encode()), "invalid payload: scope: 65536 bytes exceeds the 65535-byte u16 length prefix");
  EXPECT_EQ(err(MintTokenForAudienceErr{1, big}.encode()),
            "invalid payload: message: 65536 bytes exceeds the 65535-byte u16 length prefix");
  // Encodes through the response wrapper, which must pass on the refusal of the record inside it.
  EXPECT_EQ(err(AuthTqsResponse{SessionError{1, big}}.encode()),
            "invalid payload: message: 65536 bytes exceeds the 65535-byte u16 length prefix");
  // u32-length fields are not checked here; the frame codec bounds them.
  SetIntent intent;
  intent.user_raw_intent.assign(70000, 'i');
  // With no id and an empty hash text the intent takes 41 bytes plus its raw text.
  EXPECT_EQ(intent.encode().size(), 41u + 70000);
  // The encoder does not apply the reader's scope ceiling.
  mint.scope.assign(1025, "s");
  EXPECT_TRUE(mint.encode());
}

// Moving a session context must wipe the secrets in the source, so that no second copy stays in
// memory. Reading the moved-from object is the point of the test.
TEST(AuthTqsCodec, ReleasedSessionContextLeavesNoSecrets) {
  SetSessionContext a = session_context();
  SetSessionContext b = std::move(a);
  const std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(a.k_session_root.array(), zero);
  EXPECT_EQ(a.verifier_secret.array(), zero);
  EXPECT_EQ(a.tqs_secret.array(), zero);
  // Guards against a move that wipes both sides. Index 5 is used because element 0 is zero in the
  // fixture and would prove nothing.
  EXPECT_EQ(b.k_session_root[5], 5);
}

}  // namespace messages_auth_tqs_test
