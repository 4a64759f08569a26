/*
 * Pins the byte layout of the assembler messages and the exact error text for bodies that cannot
 * be decoded or encoded. delivery() and invocation() build valid messages, which the tests send
 * through encode and decode, compare with hand-assembled bytes, or damage to reach one particular
 * check. The decoder table takes its valid bodies from the encoders, so the pinned layouts are
 * what tie both directions to fixed bytes. A change to a field's order, width or length limit
 * shows up here as a changed body, byte count or message.
 */
#include "ipc/messages/assembler.hpp"

#include <gtest/gtest.h>

#include "messages_test_util.hpp"

namespace messages_assembler_test {

using namespace vesk_ipc::messages::assembler;
using namespace msgtest;
using vesk_trust::PendingStatus;

// Fields get different filler values, so bytes that land in the wrong field change the encoded
// body. The envelope is the one optional part.
TokenDelivery delivery(bool envelope) {
  TokenDelivery d;
  d.session_id = 77;
  d.token_bytes = fill(190, 0x42);
  d.response_key[0] = 9;
  d.expected_intent_hash.fill(3);
  d.pop_proof = fill(64, 5);
  if (envelope) d.pop_envelope = PopV2Envelope{{1}, {2}, {3}, "POST", "https://rs.example/x"};
  return d;
}

// Leaves the three optional fields unset, so the encoded body ends in a zero flags byte; the
// decoder table relies on that when it changes the last byte.
PrepareInvocation invocation() {
  PrepareInvocation p;
  p.agent_instance_id = "agent";
  p.session_id = 12;
  p.scope_json = text(R"({"org":"o"})");
  p.http_method = "GET";
  p.target_rs_url = "https://rs/x";
  p.aud_hash.fill(0xA0);
  return p;
}

TEST(AssemblerCodec, RoundTrips) {
  PrepareInvocation full = invocation();
  full.claimed_intent_hash = "ih";
  full.tool_arguments = text("[1]");
  full.content_type = "application/json";
  // Covers both extremes of the optional fields: none present, then all three.
  for (const auto& p : {invocation(), full}) {
    auto e = p.encode();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, type::kPrepareInvocation);
    auto back = PrepareInvocation::decode(e->body);
    ASSERT_TRUE(back) << back.error().message();
    // Encoding the decoded value again compares the whole message at once, including which
    // optional fields are present.
    EXPECT_EQ(vec(back->encode()->body), vec(e->body));
  }
  for (bool env : {false, true}) {
    auto e = delivery(env).encode();
    ASSERT_TRUE(e);
    auto back = TokenDelivery::decode(e->body);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(vec(back->encode()->body), vec(e->body));
    EXPECT_EQ(back->response_key[0], 9);
  }
  PendingReply reply{"pend", 100, 1000, "human approval required"};
  auto r = reply.encode();
  ASSERT_TRUE(r);
  // Strings carry a two-byte length and the two numbers take eight bytes each, all high byte
  // first.
  EXPECT_EQ(vec(r->body), cat({str16("pend"), be64(100), be64(1000), str16("human approval required")}));
  EXPECT_EQ(PendingReply::decode(r->body)->reason, "human approval required");
  auto status = TokenStatus{"pend"}.encode();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->type, type::kTokenStatus);
  EXPECT_EQ(TokenStatus::decode(status->body)->pending_id, "pend");

  // Nests a full delivery, envelope included, inside the poll result, together with a reason.
  PollResult approved{PendingStatus::Approved, delivery(true), "ok"};
  auto poll = approved.encode();
  ASSERT_TRUE(poll);
  auto poll_back = PollResult::decode(poll->body);
  ASSERT_TRUE(poll_back) << poll_back.error().message();
  EXPECT_EQ(vec(poll_back->encode()->body), vec(poll->body));
  // Approved without a bundle is valid too.
  auto bare = PollResult{PendingStatus::Approved, std::nullopt, std::nullopt}.encode();
  // Status 1 is Approved; the two zeros are the bundle flag and the reason flag, both saying
  // absent.
  EXPECT_EQ(vec(bare->body), hex("01 00 00"));
  EXPECT_TRUE(PollResult::decode(bare->body));
}

TEST(AssemblerCodec, PinnedBodies) {
  // pop_proof ends the body when there is no envelope.
  const ByteVec plain = vec(delivery(false).encode()->body);
  // The fixed 78 bytes are session id 8, token length 4, key and intent hash 64 together, and
  // proof length 2. With the 190-byte token and the 64-byte proof the body is 332 bytes.
  EXPECT_EQ(plain.size(), 78u + 190 + 64);
  const ByteVec with_env = vec(delivery(true).encode()->body);
  // The envelope adds its flag, 80 fixed bytes, a one-byte length with "POST", and a two-byte
  // length with the 20-byte URL: 108 more, 440 in all.
  EXPECT_EQ(with_env.size(), plain.size() + 1 + 80 + 1 + 4 + 2 + 20);
  EXPECT_EQ(with_env[plain.size()], 1);  // env_flag
  // ModeSignal's encode hands back the message directly rather than a result to check, unlike the
  // messages with length-prefixed fields.
  EXPECT_EQ(vec(ModeSignal{AssemblerMode::Draining}.encode().body), hex("02"));
  auto note = PendingNotification{"req-1"}.encode();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->type, type::kPendingNotification);
  EXPECT_EQ(vec(note->body), cat({str16("req-1"), hex("00")}));
  const ByteVec prep = vec(invocation().encode()->body);
  // The length prefixes differ in width: two bytes for the agent id and the URL, four for the
  // scope (11 here), one for the method (3 for "GET"). The flags byte comes last.
  EXPECT_EQ(prep, cat({str16("agent"), be64(12), be32(11), text(R"({"org":"o"})"), hex("03"), text("GET"),
                       str16("https://rs/x"), fill(32, 0xA0), hex("00")}));
}

TEST(AssemblerCodec, DecoderTable) {
  // The error is the full text expected from the decoder; an empty one means that the body must be
  // accepted.
  struct Case {
    std::string name;
    std::function<std::string(const ByteVec&)> decode;
    ByteVec body;
    std::string error;
  };
  const auto prep = [](const ByteVec& b) { return err(PrepareInvocation::decode(b)); };
  const auto td = [](const ByteVec& b) { return err(TokenDelivery::decode(b)); };
  // This message, TokenStatus and PollResult refuse trailing bytes, whereas PrepareInvocation
  // ignores them.
  const auto pr = [](const ByteVec& b) { return err(PendingReply::decode(b)); };
  const auto ts = [](const ByteVec& b) { return err(TokenStatus::decode(b)); };
  const auto poll = [](const ByteVec& b) { return err(PollResult::decode(b)); };
  // The number is the total body length needed at the failing check, not the count of missing
  // bytes. It may include fixed fields further on: in "prep scope" 4 + 8 + 4 + 10 = 26 bytes reach
  // the end of the scope, and 36 more cover the method length, URL length, hash and flags, giving
  // 62.
  const std::string short_ = "message too short: expected at least ";
  // Having no envelope is expressed by the body ending after the proof, so a byte added here is
  // read as env_flag and 00 is refused. After a complete envelope an extra byte is ignored.
  const ByteVec td_plain = vec(delivery(false).encode()->body);
  const ByteVec td_env = vec(delivery(true).encode()->body);
  const ByteVec prep_ok = vec(invocation().encode()->body);
  // The last byte of this body is the flags byte. Bits 0, 1 and 2 announce the intent hash, the
  // tool arguments and the content type, in that order.
  ByteVec prep_flags = prep_ok;
  prep_flags.back() = 0xF8;  // bits 3 to 7 are ignored
  // Status, bundle flag, four-byte bundle length, the bundle itself, then the reason flag: 2 + 4 +
  // 332 + 1 = 339 bytes. Dropping the last byte gives the "poll no reason flag" case.
  ByteVec bundle_poll = cat({hex("01 01"), be32(static_cast<std::uint32_t>(td_plain.size())), td_plain, hex("00")});
  ByteVec pending_bundle = bundle_poll;
  // Changing just the status keeps the bundle well formed, so the refusal can come only from
  // pairing a bundle with a status other than Approved.
  pending_bundle[0] = 0;
  // Each UTF-8 case has lengths that add up, so decoding gets as far as the text check. In "poll
  // bundle bad" the outer lengths fit as well, and the 12 bytes asked for are the nested
  // delivery's own minimum, passed on unchanged.
  const std::vector<Case> cases = {
      {"prep ok", prep, prep_ok, ""},
      {"prep flags", prep, prep_flags, ""},
      {"prep extra", prep, cat({prep_ok, hex("99")}), ""},
      {"prep 1", prep, hex("00"), short_ + "2 bytes"},
      {"prep id", prep, cat({str16("ab"), fill(9)}), short_ + "16 bytes"},
      {"prep scope", prep, cat({str16("ab"), be64(0), be32(10), fill(20)}), short_ + "62 bytes"},
      {"prep method", prep, cat({str16("ab"), be64(0), be32(0), hex("30"), fill(35)}), short_ + "67 bytes"},
      {"prep url", prep, cat({str16("ab"), be64(0), be32(0), hex("00"), be16(9), fill(33)}), short_ + "61 bytes"},
      {"prep id utf8", prep, cat({be16(1), hex("ff"), be64(0), be32(0), hex("00"), be16(0), fill(33)}),
       "invalid payload: PrepareInvocation agent_instance_id UTF-8"},
      {"prep method utf8", prep, cat({str16("a"), be64(0), be32(0), hex("01 ff"), be16(0), fill(33)}),
       "invalid payload: PrepareInvocation http_method UTF-8"},
      {"prep intent", prep, cat({str16("a"), be64(0), be32(0), hex("00"), be16(0), fill(32), hex("01"), be16(2)}),
       short_ + "55 bytes"},
      {"prep args", prep, cat({str16("a"), be64(0), be32(0), hex("00"), be16(0), fill(32), hex("02"), be32(1)}),
       short_ + "56 bytes"},
      {"prep ctype utf8", prep,
       cat({str16("a"), be64(0), be32(0), hex("00"), be16(0), fill(32), hex("04"), be16(1), hex("ff")}),
       "invalid payload: PrepareInvocation content_type UTF-8"},
      {"td ok", td, td_plain, ""},
      {"td extra", td, cat({td_env, hex("00")}), ""},
      {"td flag 0", td, cat({td_plain, hex("00")}), "invalid payload: TokenDelivery: unknown env_flag 0x00"},
      {"td 11", td, fill(11), short_ + "12 bytes"},
      {"td token", td, cat({be64(0), be32(10), fill(60)}), short_ + "88 bytes"},
      {"td proof", td, cat({be64(0), be32(0), fill(64), be16(4)}), short_ + "82 bytes"},
      {"td env", td, cat({be64(0), be32(0), fill(64), be16(0), hex("01"), fill(80)}), short_ + "160 bytes"},
      {"td method", td, cat({be64(0), be32(0), fill(64), be16(0), hex("01"), fill(80), hex("04"), text("GET")}),
       short_ + "166 bytes"},
      {"td url", td, cat({be64(0), be32(0), fill(64), be16(0), hex("01"), fill(80), hex("00"), be16(3)}),
       short_ + "165 bytes"},
      {"td method utf8", td, cat({be64(0), be32(0), fill(64), be16(0), hex("01"), fill(80), hex("01 ff"), be16(0)}),
       "invalid payload: TokenDelivery method_upper UTF-8"},
      {"pr trailing", pr, cat({str16("p"), be64(1), be64(2), str16("r"), hex("00")}),
       "invalid payload: PendingReply: 1 trailing byte(s) after decode"},
      {"pr poll missing", pr, cat({str16("p"), be64(1), fill(4)}), short_ + "19 bytes"},
      {"pr id utf8", pr, cat({be16(1), hex("ff")}), "invalid payload: pending_id: invalid UTF-8"},
      {"ts trailing", ts, cat({str16("p"), hex("00")}), "invalid payload: TokenStatus: 1 trailing byte(s) after decode"},
      {"poll empty", poll, {}, short_ + "1 bytes"},
      {"poll status", poll, hex("06 00 00"), "invalid payload: PollResult: unknown PendingStatus discriminant 6"},
      {"poll 1", poll, hex("01"), short_ + "2 bytes"},
      {"poll 2", poll, hex("01 00"), short_ + "3 bytes"},
      {"poll bundle flag", poll, hex("01 02 00"), "invalid payload: PollResult: invalid bundle_flag 2"},
      {"poll bundle len", poll, hex("01 01 00 00"), short_ + "6 bytes"},
      {"poll bundle short", poll, cat({hex("01 01"), be32(5), fill(4)}), short_ + "11 bytes"},
      {"poll bundle bad", poll, cat({hex("01 01"), be32(5), fill(5), hex("00")}), short_ + "12 bytes"},
      {"poll no reason flag", poll, cat({hex("01 01"), be32(static_cast<std::uint32_t>(td_plain.size())), td_plain}),
       short_ + std::to_string(7 + td_plain.size()) + " bytes"},
      {"poll reason flag", poll, hex("00 00 02"), "invalid payload: PollResult: invalid reason_flag 2"},
      {"poll reason utf8", poll, cat({hex("03 00 01"), be16(1), hex("ff")}), "invalid payload: reason: invalid UTF-8"},
      {"poll trailing", poll, hex("00 00 00 00"), "invalid payload: PollResult: 1 trailing byte(s) after decode"},
      {"poll bundle ok", poll, bundle_poll, ""},
      {"poll pending bundle", poll, pending_bundle,
       "invalid payload: PollResult: ready_bundle present with non-Approved status"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.body), c.error) << c.name;
}

// A length too big for its prefix must be refused, since cutting it to the prefix width would make
// the decoder misread what follows.
TEST(AssemblerCodec, EncoderLengthRefusals) {
  struct Case {
    // Holds the text without the "invalid payload: " prefix, which the final loop adds for all
    // cases.
    std::string error;
    std::string got;
  };
  PrepareInvocation p = invocation();
  p.http_method = std::string(256, 'G');
  std::vector<Case> cases;
  cases.push_back({"method: 256 bytes exceeds the 255-byte u8 length prefix", err(p.encode())});
  // 255 is the largest length one byte can hold, so together with the 256 above this checks both
  // sides of the limit.
  p.http_method = std::string(255, 'G');
  EXPECT_TRUE(p.encode());
  // Starting again from a valid message leaves one field too long at a time, so the order of the
  // encoder's checks does not matter.
  p = invocation();
  p.target_rs_url = std::string(65536, 'u');
  cases.push_back({"url: 65536 bytes exceeds the 65535-byte u16 length prefix", err(p.encode())});
  p = invocation();
  p.content_type = std::string(65536, 'c');
  cases.push_back({"content_type: 65536 bytes exceeds the 65535-byte u16 length prefix", err(p.encode())});
  TokenDelivery d = delivery(true);
  d.pop_envelope->method_upper = std::string(300, 'M');
  cases.push_back({"method_upper: 300 bytes exceeds the 255-byte u8 length prefix", err(d.encode())});
  // The bundle's refusal passes through the poll result's encoder.
  cases.push_back({"method_upper: 300 bytes exceeds the 255-byte u8 length prefix",
                   err(PollResult{PendingStatus::Approved, std::move(d), std::nullopt}.encode())});
  // The delivery was moved into the poll result above, so it is built anew before it is used
  // again.
  d = delivery(false);
  d.pop_proof.assign(65536, 0);
  cases.push_back({"pop_proof: 65536 bytes exceeds the 65535-byte u16 length prefix", err(d.encode())});
  cases.push_back({"request_id: 65536 bytes exceeds the 65535-byte u16 length prefix",
                   err(PendingNotification{std::string(65536, 'r')}.encode())});
  cases.push_back({"reason: 65536 bytes exceeds the 65535-byte u16 length prefix",
                   err(PendingReply{"p", 0, 0, std::string(65536, 'r')}.encode())});
  cases.push_back({"pending_id: 65536 bytes exceeds the 65535-byte u16 length prefix",
                   err(TokenStatus{std::string(65536, 'p')}.encode())});
  for (const auto& c : cases) EXPECT_EQ(c.got, "invalid payload: " + c.error);
}

}  // namespace messages_assembler_test
