// The attach proxy's readers of outside input. Selector 0: a whole MCP
// session fed to the line-delimited JSON-RPC server over a real socket pair;
// every line it writes back must be one JSON-RPC response. Selector 1: the
// developer route file; a table that reads must read again, unchanged, from
// its own JSON form.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>
#include <nlohmann/json.hpp>

#include "fuzz.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/server.hpp"
#include "mcp_attach_proxy/routing.hpp"

namespace mcp_attach_fuzz {

namespace asio = boost::asio;
namespace srv = vesk_mcp::server;

// Keeps no state and returns the call's own name and arguments, so what it answers depends on the
// input alone.
class Echo : public srv::Handler {
 public:
  srv::ServerRecord record() const override { return {"fuzz", "0", srv::Value::object(), std::nullopt}; }
  srv::Value list_tools() const override { return srv::Value::array(); }
  asio::awaitable<srv::CallOutcome> call_tool(srv::ToolCall call) override {
    srv::Value r = srv::Value::object();
    r["name"] = call.name;
    r["arguments"] = call.arguments;
    co_return r;
  }
};

// The server runs on this thread inside ctx.run(), while a second thread plays the client with
// blocking calls.
void session(std::string_view input) {
  asio::io_context ctx;
  asio::local::stream_protocol::socket server(ctx), client(ctx);
  asio::local::connect_pair(server, client);
  // Once serve ends, the handler shuts down the sending side. The feeder reads until end of
  // stream, so without this its read would not finish and join() would hang.
  asio::co_spawn(ctx, srv::serve(srv::stream_of(server, server), std::make_shared<Echo>()),
                 [&server](std::exception_ptr, auto) {
                   boost::system::error_code ec;
                   server.shutdown(asio::socket_base::shutdown_send, ec);
                 });
  std::string out;
  // Only the feeder touches out until join() returns; the checks below rely on that order. Errors
  // go to ec because an exception leaving a thread's function terminates the process.
  std::thread feeder([&] {
    boost::system::error_code ec;
    asio::write(client, asio::buffer(input.data(), input.size()), ec);
    // Tells the server that the input is over, while the client can still read answers.
    client.shutdown(asio::socket_base::shutdown_send, ec);
    asio::read(client, asio::dynamic_buffer(out), ec);
  });
  // Must come before join(): the feeder waits for the shutdown that is made from within run().
  ctx.run();
  feeder.join();
  std::size_t start = 0;
  // No output at all passes, but a last line without its line break fails.
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    BRELK_FUZZ_CHECK(nl != std::string::npos);
    auto msgs = vesk_mcp::jsonrpc::decode_text(std::string_view(out).substr(start, nl - start));
    BRELK_FUZZ_CHECK(msgs.has_value() && msgs->size() == 1);
    BRELK_FUZZ_CHECK(std::holds_alternative<vesk_mcp::jsonrpc::Response>(msgs->front()));
    start = nl + 1;
  }
}

void routes(std::string_view text) {
  namespace rt = vesk_mcp_attach_proxy::routing;
  auto cfg = rt::parse_routing_text(text);
  if (!cfg) return;
  nlohmann::json tools = nlohmann::json::object();
  // Copied field by field, so a field added to the route and its comparison has to be added here
  // too, or the tables will differ.
  for (const auto& [name, r] : cfg->tools)
    tools[name] = {{"target_rs_url", r.target_rs_url}, {"http_method", r.http_method}, {"action", r.action},
                   {"resource", r.resource}, {"provider", r.provider}};
  auto again = rt::parse_routing_text(nlohmann::json{{"tools", tools}}.dump());
  BRELK_FUZZ_CHECK(again.has_value());
  BRELK_FUZZ_CHECK(again->tools == cfg->tools);
}

// Initialised at namespace scope, so quiet() is called once and not for each input.
const bool quiet = brelk_fuzz::quiet();

}  // namespace mcp_attach_fuzz

BRELK_FUZZ_ENTRY(mcp_attach)(const std::uint8_t* data, std::size_t size) {
  (void)quiet;
  auto [selector, rest] = brelk_fuzz::select({data, size});
  // Parity decides: 6 runs a session, 7 reads routes.
  if (selector % 2 == 0) session(brelk_fuzz::text(rest));
  else routes(brelk_fuzz::text(rest));
  return 0;
}
