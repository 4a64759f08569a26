// The TQS precompute's JSON events and the control socket's registration
// records.
#include "ipc/messages/v070.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "ipc/framing.hpp"
#include "refusal_text.hpp"
#include "socket_pair.hpp"

namespace messages_v070_test {

using namespace vesk_ipc::messages::v070;
using test_support::refusal;
using test_support::without_position;

// Sets seven fields and leaves five at their defaults: constraints, txn_id and intent_hash are
// absent, purpose and org_id are empty strings. Tests that need more add it to a copy.
CibaRequest relayed() {
  CibaRequest c;
  c.pending_id = "p-1";
  c.agent_instance_id = "agent";
  c.session_id = 42;
  c.tool = "files";
  c.action = "write";
  c.resource = "doc";
  c.approval_context_digest = std::string(64, 'a');
  return c;
}

TEST(TqsToAuthMessage, CibaRequestWritesTenMembersAndReadsBack) {
  const TqsToAuthMessage m{relayed()};
  const auto text = m.to_json();
  ASSERT_TRUE(text);
  // Ten members, the type tag included. The two empty strings are written, but the three absent
  // optionals are left out altogether, unlike in SessionHeartbeat below, where they become null.
  EXPECT_EQ(*text, R"({"type":"CibaRequest","pending_id":"p-1","agent_instance_id":"agent","session_id":42,)"
                   R"("tool":"files","action":"write","resource":"doc","purpose":"","org_id":"",)"
                   R"("approval_context_digest":")" +
                       std::string(64, 'a') + R"("})");
  // Nulls read as none, and give the same text back.
  auto nulls = TqsToAuthMessage::from_json(
      R"({"constraints":null,"txn_id":null,"intent_hash":null,"pending_id":"p-1","agent_instance_id":"agent",)"
      R"("session_id":42,"tool":"files","action":"write","resource":"doc","purpose":"","org_id":"",)"
      R"("approval_context_digest":")" +
      std::string(64, 'a') + R"(","type":"CibaRequest","extra":[{}]})");
  ASSERT_TRUE(nulls) << nulls.error().message();
  // The result is compared with the string directly, so this holds only if writing succeeded and
  // gave that text. The unknown member extra and the tag's place near the end leave no mark on it.
  EXPECT_EQ(nulls->to_json(), *text);

  CibaRequest full = relayed();
  // The null inside this object is content and must be kept, whereas null in place of the whole
  // object means that there are no constraints. z before a digit-free array also stays where it
  // was put.
  full.constraints = vesk_json::Value::parse(R"({"max_requests":null,"z":[1,"x"]})");
  full.txn_id = "t";
  full.intent_hash = "h";
  full.purpose = "why";
  const auto full_text = TqsToAuthMessage{full}.to_json();
  ASSERT_TRUE(full_text);
  // Searches the middle of the text, since what matters is where the optional members go:
  // constraints between resource and purpose, txn_id and intent_hash between org_id and the
  // digest.
  EXPECT_NE(full_text->find(R"("resource":"doc","constraints":{"max_requests":null,"z":[1,"x"]},"purpose":"why",)"
                            R"("org_id":"","txn_id":"t","intent_hash":"h","approval_context_digest")"),
            std::string::npos)
      << *full_text;
  auto back = TqsToAuthMessage::from_json(*full_text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_json(), *full_text);
}

TEST(TqsToAuthMessage, OtherEventsWriteNullsAndReadInEitherForm) {
  // The two empty optionals are org_id and last_token_minted_at. 255 is the largest trust level
  // that fits the field's eight bits.
  SessionHeartbeat hb{"s", "a", std::nullopt, 7, std::nullopt, 255, 9};
  const auto text = TqsToAuthMessage{hb}.to_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"type":"SessionHeartbeat","session_id":"s","agent_instance_id":"a","org_id":null,)"
                   R"("tokens_minted_total":7,"last_token_minted_at":null,"trust_level":255,"uptime_sec":9})");
  auto absent = TqsToAuthMessage::from_json(
      R"({"type":"SessionHeartbeat","session_id":"s","agent_instance_id":"a","tokens_minted_total":7,)"
      R"("trust_level":255,"uptime_sec":9})");
  // The input leaves both optional members out instead of giving null. Writing the record again
  // brings the nulls back, so the two forms mean the same.
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->to_json(), *text);

  // nullptr becomes a JSON null, which is a proper value for payload and is written as such.
  const TqsToAuthMessage ssf_event{SsfEvent{"e", "s", nullptr}};
  EXPECT_EQ(ssf_event.to_json(),
            R"({"type":"SsfEvent","event_type":"e","subject":"s","payload":null})");
  const TqsToAuthMessage clarification{ClarificationRequest{"p", "s", "q", {"a", "b"}, 30}};
  EXPECT_EQ(clarification.to_json(),
            R"({"type":"ClarificationRequest","pending_id":"p","session_id":"s","question":"q","options":["a","b"],)"
            R"("timeout_sec":30})");

  // The tag anywhere in the object; the array form in member order.
  auto moved = TqsToAuthMessage::from_json(
      R"({"pending_id":"p","type":"CibaExpired","session_id":"s","agent_instance_id":"a"})");
  ASSERT_TRUE(moved);
  EXPECT_EQ(std::get<CibaExpired>(moved->value).agent_instance_id, "a");
  // In the array form the tag comes first and the members follow in the order pending_id,
  // session_id, agent_instance_id. Three different values make a swap visible.
  auto array = TqsToAuthMessage::from_json(R"(["CibaExpired","p","s","a"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(std::get<CibaExpired>(array->value).session_id, "s");
  auto ssf = TqsToAuthMessage::from_json(R"({"type":"SsfEvent","event_type":"e","subject":"s","payload":null})");
  ASSERT_TRUE(ssf);
  EXPECT_TRUE(std::get<SsfEvent>(ssf->value).payload.is_null());
}

TEST(TqsToAuthMessage, RefusalTexts) {
  // Heartbeat members without the outer braces and without trust_level, so that rows can add their
  // own. The tag comes last here, so the members are met before the reader knows which event they
  // belong to.
  const std::string hb =
      R"("session_id":"s","agent_instance_id":"a","tokens_minted_total":1,"uptime_sec":1,"type":"SessionHeartbeat")";
  // Array lengths in the messages leave out the tag: ["CibaExpired","p","s"] counts as 2. Tags are
  // matched with case. 256 and 4294967296 are each one past the largest value of their field. A
  // repeated member or a wrong type is reported ahead of members still missing, and the second
  // tokens_minted_total is refused as a repeat before its -1 is judged.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"pending_id":"p"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"CibaExpired","type":"CibaExpired"})", "duplicate field `type`"},
      {R"({"type":"cibarequest"})",
       "unknown variant `cibarequest`, expected one of `CibaRequest`, `SsfEvent`, `SessionHeartbeat`, `CibaExpired`, "
       "`ClarificationRequest`"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"("CibaRequest")", "invalid type: string \"CibaRequest\", expected internally tagged enum TqsToAuthMessage"},
      {R"({"type":"CibaExpired","pending_id":"p","session_id":"s"})", "missing field `agent_instance_id`"},
      {R"({"type":"CibaExpired","pending_id":"p","pending_id":"q"})", "duplicate field `pending_id`"},
      {R"(["CibaExpired","p","s"])",
       "invalid length 2, expected struct variant TqsToAuthMessage::CibaExpired with 3 elements"},
      {R"(["CibaExpired","p","s","a","b"])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"CibaExpired","pending_id":"p","session_id":7,"agent_instance_id":"a"})",
       "invalid type: integer `7`, expected a string"},
      {R"({"type":"CibaRequest","session_id":"42"})", "invalid type: string \"42\", expected u64"},
      {"{" + hb + R"(,"trust_level":256})", "invalid value: integer `256`, expected u8"},
      {"{" + hb + R"(,"trust_level":1.0})", "invalid type: floating point `1.0`, expected u8"},
      {"{" + hb + R"(,"trust_level":1,"tokens_minted_total":-1})", "duplicate field `tokens_minted_total`"},
      {R"({"type":"ClarificationRequest","pending_id":"p","session_id":"s","question":"q","options":"a"})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"type":"ClarificationRequest","pending_id":"p","session_id":"s","question":"q","options":[],)"
       R"("timeout_sec":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"CibaExpired","pending_id":"p","session_id":"s","agent_instance_id":"a"} x)", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& [input, want] : rows) {
    SCOPED_TRACE(input);
    EXPECT_EQ(refusal(TqsToAuthMessage::from_json(input)), want);
  }
  // The other side of the 256 row: the largest value that fits is accepted.
  EXPECT_TRUE(TqsToAuthMessage::from_json("{" + hb + R"(,"trust_level":255})"));
}

TEST(RegisterAgentRequest, ReadsTheClientsRequestsAndRefuses) {
  auto supervisor = RegisterAgentRequest::from_json(R"({"agent_class":"c","subject_user_id":"u"})");
  ASSERT_TRUE(supervisor);
  // The object form may leave this member out, and it then reads as absent.
  EXPECT_FALSE(supervisor->prepared_agent_id);
  // The input also carries org_token, which this reader passes over without an error. An empty
  // subject_user_id counts as present.
  auto manager = RegisterAgentRequest::from_json(
      R"({"agent_class":"c","subject_user_id":"","prepared_agent_id":"p","org_token":"secret"})");
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->prepared_agent_id, "p");
  EXPECT_EQ(manager->subject_user_id, "");
  // The array form has three places, with none for the token. Null in the third reads as no
  // prepared id.
  auto nulled = RegisterAgentRequest::from_json(R"(["c","u",null])");
  ASSERT_TRUE(nulled);
  EXPECT_FALSE(nulled->prepared_agent_id);

  // The array form is stricter than the object form: ["c","u"] is too short, although
  // prepared_agent_id may be left out of an object. An element too many is reported as trailing
  // characters here, not as a wrong length as it is for the tagged events.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"subject_user_id":"u"})", "missing field `agent_class`"},
      {"{}", "missing field `agent_class`"},
      {R"({"agent_class":"c"})", "missing field `subject_user_id`"},
      {R"({"agent_class":"c","agent_class":"d","subject_user_id":"u"})", "duplicate field `agent_class`"},
      {R"({"agent_class":1,"subject_user_id":"u"})", "invalid type: integer `1`, expected a string"},
      {"true", "invalid type: boolean `true`, expected struct RegisterAgentRequest"},
      {R"(["c","u"])", "invalid length 2, expected struct RegisterAgentRequest with 3 elements"},
      {R"(["c","u",null,"x"])", "trailing characters"},
      {R"({"agent_class":"c","subject_user_id":"u"}{})", "trailing characters"},
  };
  for (const auto& [input, want] : rows) {
    SCOPED_TRACE(input);
    EXPECT_EQ(refusal(RegisterAgentRequest::from_json(input)), want);
  }
}

TEST(RegisterAgentRequest, WritesTheMembersPresentInWireOrder) {
  // The quote inside the token makes the writer escape it.
  const std::string token = "OT\"1";
  // The last row sets a token that is present but empty. It must be written as "", while a token
  // that isn't set, as in the first row, leaves no member. Its newline in the class must come out
  // as an escape.
  const std::vector<std::pair<RegisterAgentRequest, std::string>> rows = {
      {{"demo", "u1", std::nullopt, std::nullopt}, R"({"agent_class":"demo","subject_user_id":"u1"})"},
      {{"c", "", "p", brelk::WipedBuffer(token.begin(), token.end())},
       R"({"agent_class":"c","subject_user_id":"","prepared_agent_id":"p","org_token":"OT\"1"})"},
      {{"c\n", "u", std::nullopt, brelk::WipedBuffer()}, R"({"agent_class":"c\n","subject_user_id":"u","org_token":""})"},
  };
  for (const auto& [request, want] : rows) {
    SCOPED_TRACE(want);
    // Kept in a variable because the views taken below refer to its contents.
    const auto body = request.to_json();
    EXPECT_EQ(body.view(), want);
    // What the authenticator reads back is what was meant; the token is read
    // there on its own, never into this record.
    auto back = RegisterAgentRequest::from_json(body.view());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->agent_class, request.agent_class);
    EXPECT_EQ(back->subject_user_id, request.subject_user_id);
    EXPECT_EQ(back->prepared_agent_id, request.prepared_agent_id);
    // Holds for the rows with a token in the text as well as for the one without.
    EXPECT_FALSE(back->org_token);
  }
}

TEST(RegisterAgentResult, WritesEachAlternativeAndReadsItBack) {
  // The ceiling is free-form JSON, so its null and its order, z before a, must survive. The trust
  // level is written by name, not as a number.
  AlreadyEnrolled already{"i", "c", "f", vesk_trust::TrustLevel::PolicyBound,
                          vesk_json::Value::parse(R"({"z":1,"a":null})"), "s"};
  // The alternatives share their first members but not their order throughout: AlreadyEnrolled
  // puts trust_level and scope_ceiling before session_id, while Degraded adds reason after it.
  const std::vector<std::pair<RegisterAgentResult, std::string>> rows = {
      {{Enrolled{"i", "c", "f", "s"}},
       R"({"type":"Enrolled","agent_instance_id":"i","client_id":"c","ik_fingerprint":"f","session_id":"s"})"},
      {{already},
       R"({"type":"AlreadyEnrolled","agent_instance_id":"i","client_id":"c","ik_fingerprint":"f",)"
       R"("trust_level":"PolicyBound","scope_ceiling":{"z":1,"a":null},"session_id":"s"})"},
      {{Degraded{"i", "c", "f", "s", "mint policy push failed"}},
       R"({"type":"Degraded","agent_instance_id":"i","client_id":"c","ik_fingerprint":"f","session_id":"s",)"
       R"("reason":"mint policy push failed"})"},
  };
  for (const auto& [record, want] : rows) {
    SCOPED_TRACE(want);
    EXPECT_EQ(record.to_json(), want);
    auto back = RegisterAgentResult::from_json(want);
    ASSERT_TRUE(back) << back.error().message();
    // Comparing the rewritten text covers the whole record, whichever alternative was read.
    EXPECT_EQ(back->to_json(), want);
  }
  // A null ceiling is a value, not a missing member. The members are shuffled, and "Enrolled" here
  // is a trust level, which must not be confused with the tag of the same name.
  auto null_ceiling = RegisterAgentResult::from_json(
      R"({"session_id":"s","scope_ceiling":null,"trust_level":"Enrolled","type":"AlreadyEnrolled",)"
      R"("agent_instance_id":"i","client_id":"c","ik_fingerprint":"f"})");
  ASSERT_TRUE(null_ceiling) << null_ceiling.error().message();
  EXPECT_TRUE(std::get<AlreadyEnrolled>(null_ceiling->value).scope_ceiling.is_null());

  // An error object has no tag, so it is refused instead of passing for one of the three results.
  EXPECT_EQ(refusal(RegisterAgentResult::from_json(R"({"error":"registration failed"})")), "missing field `type`");
  // Of the members missing, the first in written order is named.
  EXPECT_EQ(refusal(RegisterAgentResult::from_json(R"({"type":"Enrolled","agent_instance_id":"i"})")),
            "missing field `client_id`");
  // The trust level is a closed set of four names, and the message lists them.
  EXPECT_EQ(refusal(RegisterAgentResult::from_json(
                R"({"type":"AlreadyEnrolled","agent_instance_id":"i","client_id":"c","ik_fingerprint":"f",)"
                R"("trust_level":"Root","scope_ceiling":{},"session_id":"s"})")),
            "unknown variant `Root`, expected one of `Ephemeral`, `Enrolled`, `PolicyBound`, `HumanConfirmed`");
}

// An event crosses the authenticator-TQS connection as one JSON frame.
TEST(TqsToAuthMessage, TravelsAsOneJsonFrame) {
  ipc_test::SocketPair p;
  const auto text = TqsToAuthMessage{relayed()}.to_json();
  ASSERT_TRUE(text);
  // The record's own from_json is handed to the framing code as the parser, so what comes back is
  // already a TqsToAuthMessage or an error.
  auto reader = p.spawn(p.b, vesk_ipc::framing::read_json_frame(p.b, TqsToAuthMessage::from_json));
  ASSERT_TRUE(p.run(p.a, vesk_ipc::framing::write_json_frame(p.a, *text)));
  auto got = ipc_test::SocketPair::get(std::move(reader));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::get<CibaRequest>(got->value).pending_id, "p-1");

  // A refused body is InvalidPayload carrying the reader's message.
  auto bad_reader = p.spawn(p.b, vesk_ipc::framing::read_json_frame(p.b, TqsToAuthMessage::from_json));
  // Uses the same pair again, so the first read must have taken exactly its own frame for this one
  // to start in the right place.
  ASSERT_TRUE(p.run(p.a, vesk_ipc::framing::write_json_frame(p.a, R"({"type":"Nope"})")));
  auto bad = ipc_test::SocketPair::get(std::move(bad_reader));
  ASSERT_FALSE(bad);
  // The prefix doesn't name a record here, unlike that of the decode functions for the assembler's
  // messages.
  EXPECT_EQ(without_position(bad.error().message()),
            "invalid payload: unknown variant `Nope`, expected one of `CibaRequest`, `SsfEvent`, `SessionHeartbeat`, "
            "`CibaExpired`, `ClarificationRequest`");
}

}  // namespace messages_v070_test
