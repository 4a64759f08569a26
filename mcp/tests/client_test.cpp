// The MCP client against the official TypeScript SDK's server (an outside
// peer, tests/peers/mcp_server.mjs) in its three streamable-HTTP shapes, and
// against a scripted server for the event-stream details the SDK does not
// show on demand.
#include "mcp/client.hpp"

#include "http/testing.hpp"
#include "mcp_sdk_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using vesk_mcp::McpErrorKind;
using vesk_mcp::Session;
using test_support::SdkServer;
using Value = vesk_mcp::jsonrpc::Value;

// Drives one awaitable to its end on an io_context of its own, so a test can call the asynchronous
// client in plain sequence. An exception rethrown in the completion handler leaves through
// io.run() and reaches the test, so out is set whenever the last line dereferences it.
template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}


// Builds a client session for a test server's URL. The servers speak plain HTTP on loopback, which
// the client options must allow explicitly. Both dereferences rely on the URL being well formed.
Session session_for(const std::string& url) {
  vesk_http::ClientOptions o;
  o.allow_plain_loopback = true;
  auto target = vesk_http::target_of(*vesk_url::parse(url));
  return Session(vesk_http::Client(o), *target, url);
}

// Parameters for a call of the given tool. The two _meta keys are inserted in a fixed order,
// "vesk/tbac" before "brelk", and the SDK test compares the raw text the server received, so
// reordering these lines breaks it.
Value call_params(const char* tool) {
  Value p = Value::object();
  p["name"] = tool;
  p["arguments"] = Value::object({{"q", 1}});
  Value meta = Value::object();
  meta["vesk/tbac"] = Value::object({{"token", "dG9r"}});
  meta["brelk"] = Value::object({{"vesk_token", "dG9r"}});
  p["_meta"] = std::move(meta);
  return p;
}

// Runs one sequence (initialize, a call that succeeds, a call that fails, close) in each server
// mode, then reads the server's request log to check what went over the wire. Only the stateless
// mode is expected to give no session id.
TEST(McpClientAgainstSdk, OneCallPerShapeWithSessionHeadersAndClose) {
  for (const char* mode : {"stateful", "json", "stateless"}) {
    SCOPED_TRACE(mode);
    SdkServer server({mode, "advertise"});
    Session s = session_for(server.url());
    auto init = run(s.initialize(vesk_mcp::default_initialize_params()));
    ASSERT_TRUE(init.has_value()) << init.error().message;
    EXPECT_TRUE((*init)["capabilities"]["experimental"].contains("brelk-vesk-v7-2-5"));
    const bool stateful = std::string_view(mode) != "stateless";
    EXPECT_EQ(s.session_id().has_value(), stateful);

    auto result = run(s.request("tools/call", call_params("record")));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // The tool answers with the raw message it got: _meta in the order sent.
    const std::string raw = (*result)["content"][0]["text"].get<std::string>();
    EXPECT_NE(raw.find(R"("_meta":{"vesk/tbac":{"token":"dG9r"},"brelk":{"vesk_token":"dG9r"}})"), std::string::npos) << raw;

    // A tool that reports failure still produces a result: the request succeeds and the failure
    // shows in isError. Contrast this with the unknown method in the next test, which becomes an
    // Rpc error.
    auto failed = run(s.request("tools/call", call_params("fails")));
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE((*failed)["isError"].get<bool>());

    auto closed = run(s.close());
    ASSERT_TRUE(closed.has_value()) << closed.error().message;

    // The log is in sending order: entry 0 is the initialize request, 1 the initialized
    // notification, 2 and 3 the two tool calls. With a session the DELETE from close() comes last.
    auto log = server.log();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0]["accept"], "application/json, text/event-stream");
    // No protocol version has been agreed when initialize is sent, so that request names none; the
    // first call after it must.
    EXPECT_TRUE(log[0]["version"].is_null());
    EXPECT_NE(log[1]["body"].get<std::string>().find("notifications/initialized"), std::string::npos);
    EXPECT_EQ(log[2]["version"], vesk_mcp::kProtocolVersion);
    if (stateful) {
      // The session id is still readable after close(), and both the call and the DELETE must have
      // carried it.
      EXPECT_EQ(log[2]["session"], *s.session_id());
      EXPECT_EQ(log.back()["method"], "DELETE");
      EXPECT_EQ(log.back()["session"], *s.session_id());
    } else {
      EXPECT_EQ(log.back()["method"], "POST");  // no session: nothing to delete
    }
  }
}

TEST(McpClientAgainstSdk, AServerErrorObjectIsAnRpcError) {
  SdkServer server({"json"});
  Session s = session_for(server.url());
  ASSERT_TRUE(run(s.initialize(vesk_mcp::default_initialize_params())).has_value());
  auto r = run(s.request("no/such/method", Value::object()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, McpErrorKind::Rpc);
  EXPECT_EQ(r.error().rpc->code, -32601);
}

using vesk_http::testing::RecordedRequest;
using vesk_http::testing::Reply;
using vesk_http::testing::TestServer;

// A stream with a comment, a notification, a server request and a response
// for another id before ours: only ours is taken, the ping is answered.
TEST(McpClientEventStream, PicksTheResponseByIdAndAnswersServerRequests) {
  TestServer server;
  server.route("POST", "/mcp", [](const RecordedRequest& r) {
    // The client's answers to the server's own requests arrive as further POSTs to the same path.
    // They get an empty 202; only the tool call gets the stream.
    if (r.body.find(R"("method":"tools/call")") == std::string::npos) return Reply{202, {}, ""};
    // Each event tests one rule. The "other" event holds text that is not JSON, so the call would
    // fail if events of that type were parsed. The real answer is split over two data lines, which
    // the reader joins with a newline, harmless between JSON members.
    std::string stream =
        ": hello\n\n"
        "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n"
        "data: {\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"method\":\"ping\"}\n\n"
        "data: {\"jsonrpc\":\"2.0\",\"id\":\"s2\",\"method\":\"sampling/createMessage\",\"params\":{}}\n\n"
        "event: other\ndata: not json\n\n"
        "data: {\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{\"wrong\":true}}\n\n"
        "data: {\"jsonrpc\":\"2.0\",\n"
        "data:  \"id\":0,\"result\":{\"ok\":true}}\n\n";
    return Reply{200, {{"Content-Type", "text/event-stream"}}, stream};
  });
  Session s = session_for(server.base_url() + "/mcp");
  // The session was never initialized, so this is its first request and goes out with id 0, the id
  // the scripted answer uses.
  auto r = run(s.request("tools/call", call_params("x")));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, Value::object({{"ok", true}}));
  auto seen = server.requests();
  // One POST for the call and one for each server request. The notification and the response with
  // id 99 cause no traffic. The ping gets an empty result, the unsupported sampling request an
  // error, both under the server's string ids.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].body, R"({"jsonrpc":"2.0","id":"s1","result":{}})");
  EXPECT_EQ(seen[2].body, R"({"jsonrpc":"2.0","id":"s2","error":{"code":-32601,"message":"Method not found"}})");
}

// Each case is one reply to a session's first request, which has id 0, and the kind of error it
// must become. The status decides first: a 500 is an Http error though its body is valid JSON.
// Under a 200, a response with id 5 or a stream that ends without any response is a Protocol
// error.
TEST(McpClientEventStream, RefusesAnswersThatAreNotTheProtocol) {
  struct Case {
    unsigned status;
    const char* type;
    std::string body;
    McpErrorKind kind;
    std::optional<std::size_t> cut_after{};
  } cases[] = {
      {500, "application/json", "{}", McpErrorKind::Http},
      // A refusal whose body is cut short is still the status's refusal.
      {503, "text/event-stream", std::string(200, ':'), McpErrorKind::Http, 10},
      // A success whose body is cut short has no answer to read.
      {200, "application/json", R"({"jsonrpc":"2.0","id":0,"result":{}})", McpErrorKind::Transport, 10},
      {200, "text/html", "<html>", McpErrorKind::Protocol},
      {200, "application/json", R"({"jsonrpc":"2.0","id":5,"result":{}})", McpErrorKind::Protocol},
      {200, "application/json", "not json", McpErrorKind::Protocol},
      {200, "text/event-stream", "data: {\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n\n", McpErrorKind::Protocol},
  };
  for (const auto& c : cases) {
    TestServer server;
    server.route("POST", "/mcp", [&](const RecordedRequest&) {
      Reply reply{c.status, {{"Content-Type", c.type}}, c.body};
      reply.cut_after = c.cut_after;
      return reply;
    });
    Session s = session_for(server.base_url() + "/mcp");
    auto r = run(s.request("tools/call", Value::object()));
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body << ": " << r.error().message;
  }
}

// A server that sends the answer as an event and keeps the stream open
// (more events, keep-alive comments, a broken event, all after the answer):
// the call ends with the answer, not at the deadline as a failure, however
// the stream is framed.
TEST(McpClientEventStream, AnAnswerOnAStreamLeftOpenEndsTheCall) {
  // Frames text as one HTTP chunk: the size in hex, CRLF, the text, CRLF. The 14 bytes of the
  // keep-alive comment with its blank line become "e", CRLF, those bytes, CRLF.
  auto chunk = [](const std::string& text) { return fmt::format("{:x}\r\n{}\r\n", text.size(), text); };
  const std::string events =
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"ok\":true}}\n\n";
  // The third case adds neither a length nor chunked coding to this head, so its body lasts until
  // the connection closes.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
  struct Case {
    const char* name;
    std::string first;
    std::string then;
  } cases[] = {
      {"chunked, keep-alive comments", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(events), chunk(": keep-alive\n\n")},
      {"chunked, a broken event", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(events), chunk("data: not json\n\n")},
      {"until the close, more notifications", head + "\r\n" + events,
       "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesk_http::testing::ScriptedPeer server(
        vesk_http::testing::ScriptedPeer::endless(c.first, c.then, std::chrono::milliseconds(20)));
    vesk_http::ClientOptions o;
    o.allow_plain_loopback = true;
    // Bounds the test: a client that waited for the stream to end would run into this deadline and
    // fail the check below instead of hanging.
    o.total_timeout = std::chrono::seconds(20);
    const std::string url = server.url("/mcp");
    Session s(vesk_http::Client(o), *vesk_http::target_of(*vesk_url::parse(url)), url);
    auto r = run(s.request("tools/call", call_params("x")));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, Value::object({{"ok", true}}));
  }
}

}  // namespace
