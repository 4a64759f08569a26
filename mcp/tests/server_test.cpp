// The MCP server session over a real connected Unix socket pair: the client
// end is written and read line by line as a client would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "common/async_runtime.hpp"
#include "common/log.hpp"
#include "mcp/server.hpp"

namespace {

namespace asio = boost::asio;
namespace srv = vesk_mcp::server;
using nlohmann::json;
using namespace std::chrono_literals;

// An operation whose completion handler throws std::bad_alloc, as a
// library's composed operation does when it cannot grow a buffer. (The
// initiation is named: GCC 12 destroys a temporary bound to a reference
// parameter in an await twice when the coroutine is destroyed there.)
asio::awaitable<void> allocation_fails_in_a_handler() {
  // The exception is thrown while the context runs the posted handler, not inside the coroutine,
  // so no catch around the co_await can see it. The moved-in completion handler is destroyed
  // without being called, and the await never resumes.
  auto initiation = [](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler)]() mutable { throw std::bad_alloc(); });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
}

// Echoes a call's name and arguments; "slow" waits until cancelled; "throws"
// fails with std::bad_alloc from its own code, "drops" with one escaping an
// operation's completion handler.
class EchoHandler : public srv::Handler {
 public:
  // The name, version, capabilities and instructions given here come back in the initialize answer
  // that ErrorTable compares as text.
  srv::ServerRecord record() const override {
    return {"test-server", "1.2.3", srv::Value::object({{"tools", srv::Value::object()}}), std::string("hi")};
  }
  srv::Value list_tools() const override { return srv::Value::array({srv::Value::object({{"name", "t"}})}); }
  asio::awaitable<srv::CallOutcome> call_tool(srv::ToolCall call) override {
    if (call.name == "slow") {
      // Cancellation makes the wait throw, which ends the call. The 60 s exceed the 20 s the tests
      // wait for a session to end, so a session that ends in time proves that the cancellation
      // arrived.
      asio::steady_timer t(co_await asio::this_coro::executor, 60s);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (call.name == "throws") throw std::bad_alloc();
    if (call.name == "drops") co_await allocation_fails_in_a_handler();
    // An error returned this way goes to the client with its own code and message, unlike an
    // exception, which is answered with -32603.
    if (call.name == "refuse") co_return std::unexpected(vesk_mcp::jsonrpc::ErrorObject{-32005, "refused", {}});
    srv::Value r = srv::Value::object();
    r["name"] = call.name;
    r["arguments"] = call.arguments;
    co_return r;
  }
};

// One server session on a two-thread runtime, with the client's end of the socket pair in the
// test's hands. Members are destroyed in reverse order, so the runtime, declared first, outlives
// the sockets that use its context.
struct Rig {
  std::optional<brelk::async::Runtime> rt{std::move(*brelk::async::Runtime::start(2))};
  asio::local::stream_protocol::socket server{rt->context()};
  asio::local::stream_protocol::socket client{rt->context()};
  std::future<std::expected<void, srv::SessionError>> done;
  std::string pending;

  explicit Rig(std::optional<srv::CallLimit> calls = std::nullopt) {
    // The pair must be connected before serve() starts, since the session reads from the server
    // socket, which serves as both its input and its output.
    asio::local::connect_pair(server, client);
    done = asio::co_spawn(rt->context(),
                          srv::serve(srv::stream_of(server, server), std::make_shared<EchoHandler>(), std::move(calls)),
                          asio::use_future);
  }
  // Closing the client end gives the session end of input, and the wait lets it finish while the
  // server socket still exists. A test that has already called done.get() leaves the future
  // invalid, so nothing is waited for.
  ~Rig() {
    boost::system::error_code ec;
    client.close(ec);
    if (done.valid()) done.wait_for(10s);
  }
  void send(const std::string& line) { asio::write(client, asio::buffer(line + "\n")); }
  // Returns the next line without its newline. A read may bring in more than one line, so the
  // surplus stays in pending for the next call: with "ab\ncd" read, n is 3, "ab" is returned and
  // "cd" is kept.
  std::string line() {
    auto n = asio::read_until(client, asio::dynamic_buffer(pending), '\n');
    std::string out = pending.substr(0, n - 1);
    pending.erase(0, n);
    return out;
  }
  // Takes the next line as the answer to this request, so no other call may be about to answer at
  // the same time. The parsed json sorts its keys, which is why tests that compare dump() expect
  // "error" or "id" before "jsonrpc"; use line() to check the order on the wire.
  json answer(const std::string& request) {
    send(request);
    return json::parse(line());
  }
  // Performs the handshake that must come before tool calls. The notification has no id and gets
  // no answer, so it is only sent.
  void initialize() {
    auto r = answer(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
    ASSERT_EQ(r["result"]["protocolVersion"], "2025-06-18");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
};

// The whole table runs in one session, so each refused message must also leave the session able to
// serve the next. The first ping shows that pings are answered even before initialize.
TEST(McpServer, ErrorTable) {
  Rig rig;
  rig.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(rig.line(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  // An unknown protocol version is not an error: the server offers its own, 2025-11-25. The "\r"
  // before the newline that send() adds checks that CRLF line ends are accepted.
  rig.send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})"
      "\r");
  EXPECT_EQ(rig.line(),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"test-server","version":"1.2.3"},"instructions":"hi"}})");
  struct Case {
    std::string request;
    std::string answer;
  };
  // Where an expected answer stops after the code, the message text is left open. The id is echoed
  // if it could be read, as with id 3, and is null otherwise. The id 9007199254740993 is 2^53 + 1,
  // which a double cannot hold, so it shows that ids do not pass through floating point. The 130
  // nested arrays are valid JSON, yet refused as a parse error.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping"})", R"({"jsonrpc":"2.0","id":9007199254740993,"result":{}})"},
      {R"(not json)", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700)"},
      {std::string(130, '[') + std::string(130, ']'), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700)"},
      {R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600)"},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600)"},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600)"},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})", R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"arguments":{}}})", R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602)"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"t","arguments":"x"}})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602)"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"cursor":"c"}})", R"({"jsonrpc":"2.0","id":8,"result":{"tools":[{"name":"t"}]}})"},
      // Arguments reach the handler unchanged; a repeated member keeps its last value.
      {R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"t","name":"u","arguments":{"b":18446744073709551615,"a":[1,2]},"task":{}}})",
       R"({"jsonrpc":"2.0","id":"x","result":{"name":"u","arguments":{"b":18446744073709551615,"a":[1,2]}}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"t","arguments":null}})", R"({"jsonrpc":"2.0","id":10,"result":{"name":"t","arguments":null}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"refuse"}})", R"({"jsonrpc":"2.0","id":11,"error":{"code":-32005,"message":"refused"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    rig.send(c.request);
    EXPECT_TRUE(rig.line().starts_with(c.answer));
  }
}

// Both calls are sent before anything is read, so the answer to id 2 arriving first shows that
// calls run concurrently.
TEST(McpServer, CancelledCallIsNeverAnsweredOthersRunAlongside) {
  Rig rig;
  rig.initialize();
  rig.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})");
  rig.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t"}})");
  EXPECT_EQ(json::parse(rig.line())["id"], 2);  // not held up by the slow call
  rig.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  // The next line must belong to the ping; an answer to the cancelled call in its place would have
  // id 1.
  EXPECT_EQ(json::parse(rig.answer(R"({"jsonrpc":"2.0","id":3,"method":"ping"})").dump())["id"], 3);
  // Only the sending half is closed: the server sees the end of input but could still write a late
  // answer, which the read below would catch.
  rig.client.shutdown(asio::socket_base::shutdown_send);
  ASSERT_EQ(rig.done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(rig.done.get().has_value());
  boost::system::error_code ec;
  // The server socket belongs to the rig and stays open after the session ends. Without this
  // shutdown the client would never see the end of the stream and the read would block.
  rig.server.shutdown(asio::socket_base::shutdown_send, ec);
  std::string rest;
  asio::read(rig.client, asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(rest, "");  // nothing more, the cancelled call included
}

// A tool that fails is answered as an internal error, never as a result,
// with an ERROR line naming it; the session goes on and still ends cleanly
// (the failed calls are counted out).
TEST(McpServer, AFailingToolIsAnsweredAsAnInternalErrorAndTheSessionGoesOn) {
  // Declared before the rig, so capturing starts before the session does and outlasts it.
  brelk::log::Capture logs;
  Rig rig;
  rig.initialize();
  EXPECT_EQ(rig.answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"throws"}})").dump(),
            R"({"error":{"code":-32603,"message":"std::bad_alloc"},"id":1,"jsonrpc":"2.0"})");
  // This tool never gets to return or throw, because its coroutine is destroyed while suspended.
  // The server must notice that and still answer the request.
  EXPECT_EQ(rig.answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"drops"}})").dump(),
            R"({"error":{"code":-32603,"message":"the task was dropped: an exception escaped one of its operations"},)"
            R"("id":2,"jsonrpc":"2.0"})");
  EXPECT_EQ(rig.answer(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"t"}})")["result"]["name"], "t");
  auto failed = logs.find("tool call failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, brelk::log::Level::Error);
  EXPECT_EQ(failed[0].get("tool"), "throws");
  EXPECT_EQ(failed[1].get("tool"), "drops");
  // The session ends only when no call is counted as running, so a failed call that was not
  // counted out would make the wait below time out.
  rig.client.shutdown(asio::socket_base::shutdown_send);
  ASSERT_EQ(rig.done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(rig.done.get().has_value());
}

// A second request under the id of a call still running is refused, and the
// running call keeps its own state: its cancellation still reaches it and
// the session ends once it is gone.
TEST(McpServer, DuplicateIdOfARunningCallIsRefusedWithoutTouchingIt) {
  Rig rig;
  rig.initialize();
  rig.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})");
  // The slow call does not answer, so the next line is the refusal of the duplicate, although it
  // carries the same id.
  auto dup = rig.answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t"}})");
  EXPECT_EQ(dup["id"], 1);
  EXPECT_EQ(dup["error"]["code"], -32600);
  EXPECT_EQ(dup["error"]["message"],
            "Invalid Request: a request with id 1 is still in flight; give each request an id of its own");
  // The check covers requests of any method, not just tool calls: a ping under the busy id is
  // refused too.
  EXPECT_EQ(rig.answer(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")["error"]["code"], -32600);
  // The same text under a string id is another request.
  EXPECT_EQ(rig.answer(R"({"jsonrpc":"2.0","id":"1","method":"tools/call","params":{"name":"t"}})")["result"]["name"],
            "t");
  // Had the duplicate replaced or removed the entry for id 1, this cancellation would no longer
  // find the slow call.
  rig.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  rig.client.shutdown(asio::socket_base::shutdown_send);
  // Without its cancellation the slow call would hold the session for 60 s.
  ASSERT_EQ(rig.done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(rig.done.get().has_value());
}

// Two slow calls use up both permits, so the third must be refused straight away rather than
// queued behind them.
TEST(McpServer, CallsPastTheLimitAreRefusedAtOnceUntilOneEnds) {
  Rig rig(srv::CallLimit(2));
  rig.initialize();
  rig.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})");
  rig.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow"}})");
  EXPECT_EQ(rig.answer(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"t"}})").dump(),
            R"({"error":{"code":-32000,"message":"too many tool calls in flight (at most 2); send this call again once )"
            R"(an earlier one is answered"},"id":3,"jsonrpc":"2.0"})");
  // Other requests are not calls and are still served.
  EXPECT_EQ(rig.answer(R"({"jsonrpc":"2.0","id":4,"method":"ping"})")["id"], 4);
  rig.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  // The cancelled call gives its permit back as it unwinds.
  json next;
  // A cancelled call is never answered, so the client cannot tell when its permit is free and has
  // to retry. Ids 5 to 99 give 95 attempts 20 ms apart, about 1.9 s in all; each takes a fresh id.
  for (int id = 5; id < 100; ++id) {
    next = rig.answer(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"t"}})");
    if (!next.contains("error")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(next["result"]["name"], "t");
  // Ends the other slow call as well, so that the session can finish within the rig's 10 s wait
  // instead of running out the 60 s timer.
  rig.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
}

TEST(McpServer, InitialisationFailures) {
  struct Case {
    std::string first;
    std::string error;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "expected the initialize request first, got \"tools/list\""},
      {"", "the client closed the connection before initialize"},
  };
  // A failed start ends the session, so each case needs a rig of its own. An empty first line
  // means that nothing is sent and the client just closes its side.
  for (const auto& c : cases) {
    Rig rig;
    if (!c.first.empty()) rig.send(c.first);
    rig.client.shutdown(asio::socket_base::shutdown_send);
    ASSERT_EQ(rig.done.wait_for(20s), std::future_status::ready);
    auto r = rig.done.get();
    ASSERT_FALSE(r.has_value());
    // Tells a failure before the handshake from one in a running session, such as the overlong
    // line in the next test.
    EXPECT_FALSE(r.error().initialized);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(McpServer, OverlongLineIsAnsweredThenEndsTheSession) {
  Rig rig;
  rig.initialize();
  // The write needs a thread of its own: over 16 MiB does not fit in the socket's buffers, so it
  // blocks until the server reads, while this thread waits for the answer. There is no newline, so
  // the server must act on the length alone, one byte past the limit.
  std::thread writer([&] {
    boost::system::error_code ec;
    std::string big(srv::kMaxLineLen + 1, 'x');
    asio::write(rig.client, asio::buffer(big), ec);
  });
  EXPECT_EQ(rig.line(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: an MCP message line exceeds )"
            R"(16777216 bytes"}})");
  ASSERT_EQ(rig.done.wait_for(30s), std::future_status::ready);
  auto r = rig.done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().initialized);
  EXPECT_EQ(r.error().message, "an MCP message line exceeds 16777216 bytes");
  // With the session over nobody reads this socket, and the writer may still be blocked on a full
  // buffer. Closing the server end makes its write fail into ec, so join() returns; the order of
  // these two lines matters.
  rig.server.close();
  writer.join();
}

}  // namespace
