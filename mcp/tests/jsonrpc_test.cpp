/*
 * Checks the JSON-RPC text codec and the event stream reader without any network. The codec tests
 * run tables of messages through decode_text(), one expecting the exact text back from encode(),
 * the other a telling part of the error message. The reader tests feed the same stream in
 * different chunk sizes and then push the reader past its size limit.
 */
#include "mcp/jsonrpc.hpp"
#include "mcp/sse.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vesk_mcp;
using jsonrpc::Value;

TEST(JsonRpc, ReadsEachMessageKindAndWritesItBackInMemberOrder) {
  struct Case {
    const char* text;
    // Index of the alternative the decoded message must hold: 0, 1 or 2 in the order named here.
    std::size_t kind;  // Request, Notification, Response
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"q","arguments":{}}})", 0},
      {R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})", 0},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 1},
      {R"({"jsonrpc":"2.0","id":7,"result":{"z":1,"a":2}})", 2},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found","data":[1]}})", 2},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", 2},
  };
  for (const auto& c : cases) {
    auto m = jsonrpc::decode_text(c.text);
    ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error().message;
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ(m->front().index(), c.kind) << c.text;
    auto back = jsonrpc::encode(m->front());
    ASSERT_TRUE(back.has_value());
    // The comparison is on the text, so member order must survive both ways: the result
    // {"z":1,"a":2} would fail if keys were sorted.
    EXPECT_EQ(*back, c.text);
  }
  // A batch yields its messages in one list. A null result is still a result, so the second
  // element is a valid response.
  auto batch = jsonrpc::decode_text(R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","id":2,"result":null}])");
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->size(), 2u);
}

// Each text breaks one rule of the envelope, and says is a fragment of the message expected for
// it. An integer id is not enough: 18446744073709551615 is refused for its range.
TEST(JsonRpc, RefusesEnvelopesThatAreNotJsonRpc) {
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {R"({"id":1,"method":"x"})", "\"jsonrpc\" must be \"2.0\""},
      {R"({"jsonrpc":"1.0","id":1,"method":"x"})", "\"jsonrpc\" must be \"2.0\""},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"x"})", "\"id\" must be a string or an integer"},
      {R"({"jsonrpc":"2.0","id":{},"result":1})", "\"id\" must be a string or an integer"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"result":1})", "out of range"},
      {R"({"jsonrpc":"2.0","id":1,"method":3})", "\"method\" must be a string"},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":"s"})", "\"params\" must be an object or an array"},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"m"}})", "exactly one"},
      {R"({"jsonrpc":"2.0","id":1})", "exactly one"},
      {R"({"jsonrpc":"2.0","result":1})", "needs an \"id\""},
      {R"({"jsonrpc":"2.0","id":null,"result":1})", "non-null"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"m"}})", "\"error.code\""},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", "\"error.message\""},
      {R"([])", "empty batch"},
      {R"([1])", "not a JSON object"},
      {R"({"jsonrpc":"2.0","id":1,"result":1} x)", "not JSON"},
  };
  for (const auto& c : cases) {
    auto m = jsonrpc::decode_text(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_NE(m.error().message.find(c.says), std::string::npos) << c.text << ": " << m.error().message;
  }
}

// Takes every event queued so far and leaves the queue empty.
std::vector<sse::Event> drain(sse::Reader& r) {
  std::vector<sse::Event> out;
  while (auto e = r.next()) out.push_back(std::move(*e));
  return out;
}

// The stream mixes CRLF, LF and lone CR line ends. In "data", CR, CR the first CR ends the field
// line and the second is the blank line that dispatches. With a step of 1 each CRLF is split
// across two feed() calls.
TEST(Sse, SplitsEventsOnBlankLinesWhateverTheChunkingAndLineEnds) {
  const std::string stream =
      ": keep-alive comment\r\n"
      "event: message\r\n"
      "id: 1\r\n"
      "data: {\"a\":\r\n"
      "data:1}\r\n"
      "\r\n"
      "retry: 10\n"
      "event: other\n"
      "data: x\n"
      "\n"
      "data\r"
      "\r"
      "id: 2\n"
      "\n"
      "data: last\n\n";
  // Byte by byte and all at once give the same events.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, stream.size()}) {
    sse::Reader r;
    for (std::size_t i = 0; i < stream.size(); i += step) ASSERT_TRUE(r.feed(std::string_view(stream).substr(i, step)));
    auto events = drain(r);
    ASSERT_EQ(events.size(), 4u) << "step " << step;
    EXPECT_EQ(events[0].type, "message");
    EXPECT_EQ(events[0].data, "{\"a\":\n1}");
    EXPECT_EQ(events[0].id, "1");
    EXPECT_EQ(events[1].type, "other");
    EXPECT_EQ(events[1].data, "x");
    EXPECT_EQ(events[2].data, "");  // a bare "data" line is an empty data line
    EXPECT_EQ(events[3].data, "last");
    EXPECT_EQ(events[3].id, "2");  // an id-only block sets the id without an event
    EXPECT_FALSE(r.pending());
  }
}

TEST(Sse, AnEventOverTheLimitIsRefused) {
  sse::Reader r(64);
  EXPECT_TRUE(r.feed("data: " + std::string(40, 'a') + "\n"));
  auto over = r.feed("data: " + std::string(40, 'b') + "\n");
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().message.find("over 64 bytes"), std::string::npos);
  sse::Reader line(64);
  EXPECT_FALSE(line.feed(std::string(100, 'x')).has_value());  // one endless line
}

}  // namespace
