// The server side of MCP over a byte stream: one JSON-RPC 2.0 message per
// line (UTF-8, LF; a CR before the LF is tolerated), as the MCP standard-stream
// transport frames it, on standard input and output or on an accepted socket.
//
// The session answers `initialize`, `ping` and `tools/list` itself from the
// handler's record and tool list and hands each `tools/call` to the handler;
// calls of one session run concurrently, each response written as one whole
// line under a write lock. Messages are read into the generic ordered value,
// so a call's arguments reach the handler unchanged (integers exact, member
// order kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "common/async_permits.hpp"
#include "mcp/jsonrpc.hpp"

namespace vesk_mcp::server {

namespace asio = boost::asio;
using Value = vesk_json::Value;

// A line longer than this is answered with a parse error and ends the
// session.
inline constexpr std::size_t kMaxLineLen = 16u * 1024 * 1024;
// The tool calls a session admits at once when the caller sets no limit.
inline constexpr std::size_t kDefaultMaxCallsInFlight = 64;
// The error code of a tool call refused because the limit is reached.
inline constexpr std::int64_t kTooManyCalls = -32000;
// The revision answered when the client asks for one this server does not
// speak.
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
// The MCP error code of a tool the server refuses to route.
inline constexpr std::int64_t kToolNotRouted = -32005;

// What the server says of itself in its answer to `initialize`.
struct ServerRecord {
  std::string name;
  std::string version;
  Value capabilities;  // an object
  std::optional<std::string> instructions;
};

struct ToolCall {
  std::string name;
  Value arguments;  // an object, or null when the call carried none (or null)
};

// A tool result (a CallToolResult object) or a JSON-RPC error.
using CallOutcome = std::expected<Value, jsonrpc::ErrorObject>;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual ServerRecord record() const = 0;
  // The `tools` array of a tools/list result.
  virtual Value list_tools() const = 0;
  // May be cancelled (notifications/cancelled); then nothing is answered.
  virtual asio::awaitable<CallOutcome> call_tool(ToolCall call) = 0;
};

// The two halves of a byte stream. read_some gives 0 at the end of the stream
// and throws boost::system::system_error on a failure; so does write_all.
struct Stream {
  std::function<asio::awaitable<std::size_t>(asio::mutable_buffer)> read_some;
  std::function<asio::awaitable<void>(std::string_view)> write_all;
};

// A Stream over any Asio stream objects (the same one twice for a socket);
// they must outlive the session.
template <class ReadStream, class WriteStream>
Stream stream_of(ReadStream& in, WriteStream& out) {
  Stream s;
  s.read_some = [&in](asio::mutable_buffer b) -> asio::awaitable<std::size_t> {
    boost::system::error_code ec;
    std::size_t n = co_await in.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  };
  s.write_all = [&out](std::string_view text) -> asio::awaitable<void> {
    co_await asio::async_write(out, asio::buffer(text.data(), text.size()), asio::use_awaitable);
  };
  return s;
}

// How many tool calls may be in flight at once; copies share one count, so
// one limit can span every session of a process. A call counts from the
// moment it is read until its answer is written (or it is cancelled); a call
// that finds no permit free is answered at once with kTooManyCalls, so a
// client cannot make the server hold an unbounded number of calls.
struct CallLimit {
  explicit CallLimit(std::size_t most_calls) : most(most_calls), permits(most_calls) {}
  std::size_t most;
  brelk::async::Permits permits;
};

// Why a session ended abnormally. `initialized` tells a failed initialisation
// (the client closed early or sent something else first) from a later
// failure of the stream.
struct SessionError {
  bool initialized = false;
  std::string message;
};

// Serves one session until the client closes its end (success once
// initialised) or the stream fails. Calls still running when the client
// closes are awaited and answered. Its tool calls count against `calls`, or
// against a limit of kDefaultMaxCallsInFlight of its own when none is given.
asio::awaitable<std::expected<void, SessionError>> serve(Stream stream, std::shared_ptr<Handler> handler,
                                                         std::optional<CallLimit> calls = std::nullopt);

// The protocol version answered to a client that asked for `requested`.
std::string negotiate_version(std::string_view requested);

}  // namespace vesk_mcp::server
