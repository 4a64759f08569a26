// The tool-call and destination-policy JSON bodies and the assembler's two
// channel parsers.
#include "ipc/messages/assembler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "ipc/framing.hpp"
#include "messages_test_util.hpp"
#include "refusal_text.hpp"
#include "socket_pair.hpp"

namespace messages_tool_call_test {

using namespace vesk_ipc::messages;
using namespace vesk_ipc::messages::assembler;
using msgtest::ByteVec;
using msgtest::err;
using msgtest::hex;
using msgtest::text;
using test_support::refusal;
using test_support::without_position;

// Copies the body into a string of its own, so tests can compare it, search it and hand it back to
// from_json as text.
std::string body_of(const Encoded& e) { return std::string(e.body.view()); }

// Four of the record's sixteen members: those with no default. The other twelve are filled in by
// the reader or stay absent.
constexpr std::string_view kMinimal =
    R"({"request_id":"r1","target_rs_url":"https://rs.example/x","http_method":"POST","headers":{}})";

TEST(ToolCallRequest, MinimalRequestTakesDefaultsAndWritesThemBack) {
  auto r = ToolCallRequest::from_json(kMinimal);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->tool, "");
  EXPECT_TRUE(r->action.empty());
  EXPECT_EQ(r->resource, "*");
  EXPECT_EQ(r->constraints, vesk_core::tbac::Constraints{});
  // These eight members are optional. Together with the four required and the four defaulted ones
  // above, they make up the sixteen that the array form counts.
  EXPECT_FALSE(r->plaintext_request_body || r->claimed_intent_hash || r->tool_arguments || r->content_type ||
               r->transport || r->acting_for_user || r->provider || r->mcp_tool_name);
  auto e = r->encode();
  ASSERT_TRUE(e);
  // The type byte travels beside the body, not in it. parse_agent_to_assembler uses 82 to pick
  // this record.
  EXPECT_EQ(e->type, 82);
  // The exact text fixes both the order and the two ways of writing nothing: the four defaulted
  // members are written out, with the five unset constraints as null, while the eight absent
  // optionals leave no trace.
  EXPECT_EQ(body_of(*e),
            R"({"request_id":"r1","target_rs_url":"https://rs.example/x","http_method":"POST","headers":{},)"
            R"("tool":"","action":[],"resource":"*","constraints":{"max_requests":null,"time_window_start":null,)"
            R"("time_window_end":null,"max_data_classification":null,"require_pop":null}})");
}

TEST(ToolCallRequest, FullRequestRoundTripsInTableOrder) {
  ToolCallRequest q;
  q.request_id = "r2";
  // A character outside ASCII has to come through writing, reading and writing again unchanged for
  // the comparison at the end to hold.
  q.target_rs_url = "https://rs.example/é";
  q.http_method = "GET";
  // The quotes inside the second value must be escaped in the JSON and restored on reading.
  q.headers = {{"a", "1"}, {"x-y", "\"q\""}};
  q.tool = "files";
  q.action = {"write", "read"};
  q.resource = "doc/1";
  q.constraints.max_requests = 3;
  // Set to an empty buffer, which is not the same as leaving it unset: the body must then carry
  // the member with the value "" instead of dropping it.
  q.plaintext_request_body = ByteVec{};
  q.claimed_intent_hash = std::string(64, 'a');
  // Chosen to show that free-form arguments are kept as given. z stands before a, so sorting the
  // keys would show, and 18446744073709551615 is the largest 64-bit unsigned value, which a double
  // can't hold exactly.
  q.tool_arguments = vesk_json::Value::parse(R"({"z":1,"a":[18446744073709551615,-1,1.5]})");
  q.content_type = "application/json";
  q.transport = TokenTransport::McpMeta;
  q.acting_for_user = "u";
  q.provider = "gh";
  q.mcp_tool_name = "m";
  auto e = q.encode();
  ASSERT_TRUE(e);
  const std::string body = body_of(*e);
  EXPECT_NE(body.find(R"("plaintext_request_body":"","claimed_intent_hash":")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("tool_arguments":{"z":1,"a":[18446744073709551615,-1,1.5]},"content_type")"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("transport":"mcp_meta","acting_for_user":"u","provider":"gh","mcp_tool_name":"m"})"),
            std::string::npos)
      << body;
  // Reading the text and writing it again must give the same bytes. A member altered or dropped on
  // the way in would make the two texts differ, so the fields need no comparison one by one.
  auto back = ToolCallRequest::from_json(body);
  ASSERT_TRUE(back) << back.error().message();
  auto again = back->encode();
  ASSERT_TRUE(again);
  EXPECT_EQ(body_of(*again), body);
  ASSERT_TRUE(back->plaintext_request_body);  // empty but present
  EXPECT_TRUE(back->plaintext_request_body->empty());
}

TEST(ToolCallRequest, ReadingRules) {
  // Members in another order, unknown members, null optionals, a repeated
  // header name (last value kept), the transport in its object form.
  auto r = ToolCallRequest::from_json(
      R"( {"headers":{"h":"1","h":"2"},"x":{"deep":[1,{"a":null}]},"http_method":"GET","transport":{"mcp_meta":null},)"
      R"("target_rs_url":"u","request_id":"r","plaintext_request_body":null,"provider":null} )"
      "\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->headers.at("h"), "2");
  // The object form names the variant as its only key, with null as the value. It reads the same
  // as the plain string "mcp_meta".
  EXPECT_EQ(r->transport, TokenTransport::McpMeta);
  EXPECT_FALSE(r->plaintext_request_body);
  EXPECT_FALSE(r->provider);
  // Null for an optional member means absent. RefusalTexts has the other side of the rule: null
  // for a defaulted member such as tool is a type error, and its default isn't used.
  auto t = ToolCallRequest::from_json(R"({"request_id":"r","target_rs_url":"u","http_method":"GET","headers":{},)"
                                      R"("transport":null})");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_FALSE(t->transport);

  // Array form: the table order, defaults for what it leaves off.
  auto a = ToolCallRequest::from_json(R"(["r","u","GET",{"k":"v"},"t",["a"]])");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->headers.at("k"), "v");
  EXPECT_EQ(a->action, std::vector<std::string>{"a"});
  // The six elements given reach as far as action, so resource, the seventh, falls back to "*"
  // just as it does in the object form.
  EXPECT_EQ(a->resource, "*");
}

TEST(ToolCallRequest, RefusalTexts) {
  // Holds the four required members but leaves the object open, so each row can append the one
  // thing under test and close it. With nothing else missing, the refusal must come from the
  // appended part. On its own it serves as the truncated input.
  const std::string head = R"({"request_id":"r","target_rs_url":"u","http_method":"GET","headers":{})";
  struct Row {
    std::string input;
    std::string want;
  };
  // Each input is paired with its exact refusal. Where several members are missing, the first in
  // table order is named: {"headers":{}} lacks three and reports request_id. The headers2 row
  // shows that an unknown name is skipped while the real repeat after it is still caught. In the
  // last row 127 arrays inside the outer object make 128 levels, one too many.
  const std::vector<Row> rows = {
      {R"({"request_id":"r","target_rs_url":"u","http_method":"GET"})", "missing field `headers`"},
      {R"({"headers":{}})", "missing field `request_id`"},
      {head + R"(,"tool":"a","tool":"b"})", "duplicate field `tool`"},
      {head + R"(,"transport":"MCP_META"})", "unknown variant `MCP_META`, expected `http_header` or `mcp_meta`"},
      {head + R"(,"transport":"grpc"})", "unknown variant `grpc`, expected `http_header` or `mcp_meta`"},
      {head + R"(,"tool":null})", "invalid type: null, expected a string"},
      {head + R"(,"action":null})", "invalid type: null, expected a sequence"},
      {head + R"(,"resource":null})", "invalid type: null, expected a string"},
      {head + R"(,"constraints":null})", "invalid type: null, expected struct Constraints"},
      {head + R"(,"headers2":1,"headers":{"a":1}})", "duplicate field `headers`"},
      {R"({"request_id":"r","target_rs_url":"u","http_method":"GET","headers":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
      {head + R"(,"plaintext_request_body":"Zg"})",
       "invalid base64 length 2: padded base64 is a multiple of 4 characters"},
      {head + R"(} {})", "trailing characters"},
      {head, "EOF while parsing an object"},
      {R"(["r","u","GET"])", "invalid length 3, expected struct ToolCallRequest with 16 elements"},
      {head + R"(,"tool_arguments":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded"},
  };
  // The trace prints the input beside a mismatch, since all rows share the one expectation below.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(refusal(ToolCallRequest::from_json(row.input)), row.want);
  }
  // 127 levels, the outer object counting as the first, are read.
  auto deep = ToolCallRequest::from_json(head + R"(,"tool_arguments":)" + std::string(126, '[') +
                                         std::string(126, ']') + "}");
  // Here 126 arrays plus the object make 127 levels. With the 128-level row above, this pins the
  // limit from both sides, so moving it either way fails the test.
  EXPECT_TRUE(deep) << deep.error().message();
}

// RFC 4648 section 10 vectors, and spellings of the same bytes that a
// canonical decoder must refuse.
TEST(ToolCallResponse, BodyIsCanonicalBase64) {
  // Lengths from 0 to 6 bytes meet each padding case at least twice: 1 and 4 bytes end in two
  // signs, 2 and 5 in one, and 0, 3 and 6 in none.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, b64] : vectors) {
    SCOPED_TRACE(plain);
    ToolCallResponse resp{"r", 200, {{"content-type", "text/plain"}}, text(plain)};
    // Unlike ToolCallRequest::encode, this returns the encoded message itself, so there is no
    // failure to check before using it.
    const auto e = resp.encode();
    EXPECT_EQ(e.type, 83);
    const std::string want =
        R"({"request_id":"r","http_status":200,"headers":{"content-type":"text/plain"},"body":")" + b64 + "\"}";
    EXPECT_EQ(body_of(e), want);
    auto back = ToolCallResponse::from_json(want);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->body, text(plain));
  }
  // Zh== would give the same byte as Zg==, because h differs from g only in the four low bits that
  // one byte leaves over; those bits must be zero. Other entries have missing, surplus or inner
  // padding, the URL-safe characters - and _, or white space. The \\n is a JSON escape, so the
  // base64 decoder itself meets a real newline.
  for (const std::string bad : {"Zg", "Zh==", "Zg=", "Zg===", "Z===", "Zg==Zg==", "Zm9v\\n", " Zm9v", "Zm-v", "Zm_v",
                                "Zm9vYh=="}) {
    SCOPED_TRACE(bad);
    auto r = ToolCallResponse::from_json(R"({"request_id":"r","http_status":1,"headers":{},"body":")" + bad + "\"}");
    EXPECT_FALSE(r);
    // EXPECT_FALSE doesn't end the test, so without this guard an input wrongly accepted would
    // lead to asking a successful result for its error.
    if (!r) {
      // The reason differs from one spelling to the next, so only the word they share is looked
      // for.
      EXPECT_NE(r.error().message().find("base64"), std::string::npos) << r.error().message();
    }
  }
}

TEST(ToolCallResponse, Refusals) {
  // The status must be a JSON integer from 0 to 65535. 70000 and -1 are integers out of range and
  // refused for their value, whereas 2.0 is refused for its type although it is a whole number.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"request_id":"r","http_status":200,"headers":{}})", "missing field `body`"},
      {R"({"request_id":"r","http_status":70000,"headers":{},"body":""})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"request_id":"r","http_status":-1,"headers":{},"body":""})", "invalid value: integer `-1`, expected u16"},
      {R"({"request_id":"r","http_status":2.0,"headers":{},"body":""})",
       "invalid type: floating point `2.0`, expected u16"},
      {R"({"request_id":"r","http_status":200,"headers":{},"body":"","request_id":"s"})",
       "duplicate field `request_id`"},
      {R"(["r",200,{}])", "invalid length 3, expected struct ToolCallResponse with 4 elements"},
  };
  for (const auto& [input, want] : rows) {
    SCOPED_TRACE(input);
    EXPECT_EQ(refusal(ToolCallResponse::from_json(input)), want);
  }
}

TEST(RequestRejectedAndClarificationAnswer, ReadWriteAndRefuse) {
  const auto e = RequestRejected{"r", "policy \"deny\""}.encode();
  EXPECT_EQ(e.type, 84);
  EXPECT_EQ(body_of(e), R"({"request_id":"r","reason":"policy \"deny\""})");
  // decode takes the message body as bytes, as it arrives in a frame. Its refusals carry the
  // prefix "invalid payload: RequestRejected JSON: " before the reader's own text.
  auto back = RequestRejected::decode(e.body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->reason, "policy \"deny\"");
  // Unknown members are skipped and the order is free, as for the tool call.
  EXPECT_TRUE(RequestRejected::decode(text(R"({"x":[1],"reason":"a","request_id":"r"})")));
  const auto null_reason = RequestRejected::decode(text(R"({"request_id":"r","reason":null})"));
  ASSERT_FALSE(null_reason);
  EXPECT_EQ(without_position(null_reason.error().message()),
            "invalid payload: RequestRejected JSON: invalid type: null, expected a string");
  EXPECT_EQ(without_position(err(RequestRejected::decode(text("[]")))),
            "invalid payload: RequestRejected JSON: invalid length 0, expected struct RequestRejected with 2 elements");

  // The largest 64-bit value must arrive exactly. Of the two optional answers, one is given as
  // null and the other left out, which the reader accepts alike.
  auto a = ClarificationAnswer::from_json(R"({"pending_id":"p","session_id":18446744073709551615,"answer_index":null})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->session_id, 18446744073709551615u);
  EXPECT_FALSE(a->answer_index);
  // A number in quotes isn't converted.
  EXPECT_EQ(refusal(ClarificationAnswer::from_json(R"({"pending_id":"p","session_id":"7"})")),
            "invalid type: string \"7\", expected u64");
  // The length in the message is the number of elements found, here 1. The array stops before
  // session_id, which has no default to fall back on.
  EXPECT_EQ(refusal(ClarificationAnswer::from_json(R"(["p"])")),
            "invalid length 1, expected struct ClarificationAnswer with 4 elements");
}

// Fixes the service id and the hash so that callers vary just the two parts under test, the
// optional anchor and the URL list.
RsAllowlistEntry entry(std::optional<std::string> anchor, std::vector<std::string> urls) {
  return RsAllowlistEntry{"svc", std::string(64, 'f'), std::move(anchor), std::move(urls)};
}

TEST(DestinationPolicy, SameBodyUnderBothTypesAndReadBack) {
  // The two entries are opposites: one has URLs but no anchor, the other an anchor but no URLs.
  // The text below shows that a missing anchor leaves no member, while an empty URL list is still
  // written as [].
  const std::vector<RsAllowlistEntry> list = {entry(std::nullopt, {"https://a", "https://b"}), entry("pem", {})};
  const auto set = SetDestinationPolicy{list}.encode();
  const auto fwd = DestinationPolicyForward{list}.encode();
  EXPECT_EQ(set.type, 87);
  EXPECT_EQ(fwd.type, 88);
  // The bodies are identical, so only the type, 87 or 88, tells the two messages apart.
  EXPECT_EQ(body_of(set), body_of(fwd));
  const std::string f64(64, 'f');
  EXPECT_EQ(body_of(fwd), R"({"rs_allowlist":[{"canonical_service_id":"svc","aud_hash":")" + f64 +
                              R"(","endpoint_urls":["https://a","https://b"]},{"canonical_service_id":"svc",)"
                              R"("aud_hash":")" +
                              f64 + R"(","tls_trust_anchor":"pem","endpoint_urls":[]}]})");
  auto back = DestinationPolicyForward::decode(fwd.body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rs_allowlist, list);
  EXPECT_EQ(body_of(DestinationPolicyForward{}.encode()), R"({"rs_allowlist":[]})");

  // Skipped members do not survive a read and write; null reads as absent;
  // the form of aud_hash is not checked.
  auto loose = DestinationPolicyForward::decode(text(
      R"({ "v":2, "rs_allowlist":[{"endpoint_urls":["u"],"x":{},"tls_trust_anchor":null,"aud_hash":"not hex",)"
      R"("canonical_service_id":"s"}]})"));
  ASSERT_TRUE(loose);
  // The members also come back in table order, although the input had them in another.
  EXPECT_EQ(body_of(DestinationPolicyForward{loose->rs_allowlist}.encode()),
            R"({"rs_allowlist":[{"canonical_service_id":"s","aud_hash":"not hex","endpoint_urls":["u"]}]})");
}

TEST(DestinationPolicy, Refusals) {
  // Every refusal below starts with this prefix, which names the outer record even when the fault
  // lies in one of its entries.
  const std::string p = "invalid payload: DestinationPolicyForward JSON: ";
  // endpoint_urls may be empty but not left out. The last row shows that an entry can itself be
  // written as an array: null fills the anchor's place, and the count of 3 falls short because the
  // URLs are missing.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"{}", "missing field `rs_allowlist`"},
      {R"({"rs_allowlist":[],"rs_allowlist":[]})", "duplicate field `rs_allowlist`"},
      {R"({"rs_allowlist":{}})", "invalid type: map, expected a sequence"},
      {R"({"rs_allowlist":[{"canonical_service_id":"s","aud_hash":"h"}]})", "missing field `endpoint_urls`"},
      {R"({"rs_allowlist":[{"canonical_service_id":"s","aud_hash":"h","aud_hash":"h","endpoint_urls":[]}]})",
       "duplicate field `aud_hash`"},
      {R"({"rs_allowlist":[{"canonical_service_id":"s","aud_hash":"h","endpoint_urls":[1]}]})",
       "invalid type: integer `1`, expected a string"},
      {"[]", "invalid length 0, expected struct DestinationPolicyForward with 1 element"},
      {R"({"rs_allowlist":[["s","h",null]]})", "invalid length 3, expected struct RsAllowlistEntry with 4 elements"},
  };
  for (const auto& [input, want] : rows) {
    SCOPED_TRACE(input);
    EXPECT_EQ(without_position(err(DestinationPolicyForward::decode(text(input)))), p + want);
  }
}

TEST(AssemblerChannels, TqsParserDispatchesEveryType) {
  // The mode is taken from the first byte, 02 for Draining, and the extra ff after it is ignored.
  // An empty body or an unknown code is refused just below.
  auto mode = parse_tqs_to_assembler(81, hex("02 ff"));
  ASSERT_TRUE(mode);
  EXPECT_EQ(std::get<ModeSignal>(mode->value).mode, AssemblerMode::Draining);
  EXPECT_EQ(err(parse_tqs_to_assembler(81, {})), "message too short: expected at least 1 bytes");
  EXPECT_EQ(err(parse_tqs_to_assembler(81, hex("03"))), "invalid payload: unknown assembler mode: 0x03");

  auto rejected = parse_tqs_to_assembler(84, RequestRejected{"r", "no"}.encode().body);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(std::get<RequestRejected>(rejected->value).reason, "no");
  auto policy = parse_tqs_to_assembler(88, DestinationPolicyForward{{entry(std::nullopt, {"u"})}}.encode().body);
  ASSERT_TRUE(policy);
  EXPECT_EQ(std::get<DestinationPolicyForward>(policy->value).rs_allowlist.size(), 1u);
  // Refusals from a JSON body reach the caller with the same prefix and text that the record's own
  // decode gives.
  EXPECT_EQ(without_position(err(parse_tqs_to_assembler(84, text("{}")))),
            "invalid payload: RequestRejected JSON: missing field `request_id`");
  // For the JSON types an empty body is a parse error, not the "message too short" that the binary
  // mode signal gives.
  EXPECT_EQ(without_position(err(parse_tqs_to_assembler(88, text("")))),
            "invalid payload: DestinationPolicyForward JSON: EOF while parsing a value");

  PendingReply reply{"p", 10, 1000, "held"};
  // The encoded message is a temporary that lives until the end of this statement, which is long
  // enough for the parser to read its body.
  auto pending = parse_tqs_to_assembler(91, reply.encode()->body);
  ASSERT_TRUE(pending);
  EXPECT_EQ(std::get<PendingReply>(pending->value).poll_interval_ms, 1000u);
  // The body is spelled out in bytes instead of being made by an encoder, so a change made to
  // writer and reader alike would still show here.
  auto poll = parse_tqs_to_assembler(92, hex("02 00 00"));
  ASSERT_TRUE(poll);
  EXPECT_EQ(std::get<PollResult>(poll->value).status, vesk_trust::PendingStatus::Denied);
  TokenDelivery td;
  td.session_id = 9;
  auto delivered = parse_tqs_to_assembler(80, td.encode()->body);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(std::get<TokenDelivery>(delivered->value).session_id, 9u);
}

TEST(AssemblerChannels, AgentParserAndUnknownTypesWarn) {
  auto call = parse_agent_to_assembler(82, text(kMinimal));
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<ToolCallRequest>(call->value).request_id, "r1");
  auto answer = parse_agent_to_assembler(97, text(R"({"pending_id":"p","session_id":1,"answer_text":"yes"})"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<ClarificationAnswer>(answer->value).answer_text, "yes");
  EXPECT_EQ(without_position(err(parse_agent_to_assembler(82, text(R"({"request_id":"r","target_rs_url":"u",)"
                                                                    R"("http_method":"GET"})")))),
            "invalid payload: ToolCallRequest JSON: missing field `headers`");
  EXPECT_EQ(without_position(err(parse_agent_to_assembler(97, text(R"({"pending_id":"p"})")))),
            "invalid payload: ClarificationAnswer JSON: missing field `session_id`");

  // Log records are collected from here on, so the counts below cover just the refused types that
  // follow.
  brelk::log::Capture capture;
  // The first 22 characters are the fixed part of the text, before the type. 83 is the type of
  // ToolCallResponse, yet it is unknown here: a type is accepted only on the channel it belongs
  // to.
  for (std::uint8_t t : {83, 85, 89, 93}) EXPECT_EQ(err(parse_tqs_to_assembler(t, {})).substr(0, 22), "unknown message type: ");
  // 80 is accepted by the TQS parser above but not on this channel. The error also keeps the type
  // as a number, apart from its text.
  for (std::uint8_t t : {80, 85}) EXPECT_EQ(parse_agent_to_assembler(t, {}).error().type_byte(), t);
  EXPECT_EQ(err(parse_agent_to_assembler(0x1b, {})), "unknown message type: 0x1b");
  const auto tqs = capture.find("rejected unknown message type on TQS->Assembler channel");
  ASSERT_EQ(tqs.size(), 4u);
  EXPECT_EQ(tqs[0].level, brelk::log::Level::Warn);
  EXPECT_EQ(tqs[0].get("msg_type"), "83");
  const auto agent = capture.find("rejected unknown message type on Agent->Assembler channel");
  ASSERT_EQ(agent.size(), 3u);
  // The third refusal is 0x1b. The log field gives it in decimal, 27, while the error text gives
  // it in hex.
  EXPECT_EQ(agent[2].get("msg_type"), "27");
}

// A tool call travels as one typed frame from the agent to the assembler.
TEST(AssemblerChannels, ToolCallOverATypedFrame) {
  ipc_test::SocketPair p;
  ToolCallRequest q;
  q.request_id = "over-the-wire";
  q.target_rs_url = "https://rs.example";
  q.http_method = "PUT";
  // A body large enough to be worth framing: 3000 bytes become 4000 base64 characters inside the
  // JSON. The repeated byte 0xab isn't valid UTF-8 text, so it could not travel as a plain string.
  q.plaintext_request_body = ByteVec(3000, 0xab);
  const auto e = q.encode();
  ASSERT_TRUE(e);
  // The read is set up on one end before the write runs on the other, and its result is collected
  // afterwards with get.
  auto reader = p.spawn(p.b, vesk_ipc::framing::read_frame(p.b));
  ASSERT_TRUE(p.run(p.a, vesk_ipc::framing::write_frame(p.a, e->type, e->body)));
  auto frame = ipc_test::SocketPair::get(std::move(reader));
  ASSERT_TRUE(frame);
  // The parser is given the type and payload as they came off the socket, so the frame itself
  // decides which record is read.
  auto msg = parse_agent_to_assembler(frame->type, frame->payload);
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(std::get<ToolCallRequest>(msg->value).plaintext_request_body, q.plaintext_request_body);
}

}  // namespace messages_tool_call_test
