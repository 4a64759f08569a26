// The client side of MCP over streamable HTTP: every message is a POST of
// one JSON-RPC message with "Accept: application/json, text/event-stream";
// the answer is one JSON body or an event stream, in which notifications are
// ignored, requests of the server are answered (ping with an empty result,
// anything else with "method not found") and the response is picked by id.
// An event stream is read only up to that response: a server may keep the
// stream open after it. The session id of the initialize answer and the
// negotiated protocol version travel on every later request; close() ends
// the session with a DELETE.
#pragma once

#include "http/client.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/sse.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_mcp {

enum class McpErrorKind {
  Transport,  // the HTTP exchange failed (connect, TLS, timeout, size)
  Http,       // the server answered with an unexpected HTTP status
  Protocol,   // the answer is not the JSON-RPC the protocol requires
  Rpc,        // the server answered with a JSON-RPC error object
};

struct McpError {
  McpErrorKind kind;
  std::string message;
  std::optional<jsonrpc::ErrorObject> rpc;  // for Rpc
};

inline constexpr const char* kProtocolVersion = "2025-06-18";

// The initialize parameters this client sends unless told otherwise: its
// protocol version, no capabilities, and its name and version.
jsonrpc::Value default_initialize_params();

// The messages of an event-stream answer to the request with `id`, decoded
// as the stream arrives, one "message" event after another, up to and with
// the response that carries the id: nothing after it is read. The first event
// that is not JSON-RPC, or a line or event over `max_event_bytes`, ends the
// reading as a refusal. What it holds is bounded by what it is fed (the
// client's body cap).
class StreamedAnswer {
 public:
  explicit StreamedAnswer(jsonrpc::Id id, std::size_t max_event_bytes = 1u << 20)
      : id_(std::move(id)), reader_(max_event_bytes) {}

  // Takes the next piece of the stream; false once nothing more is wanted
  // (answered() or failure()).
  bool feed(std::string_view piece);
  // The stream has ended: an event cut at its end ends there.
  void end();

  bool answered() const { return answered_; }
  // The refusal, e.g. "event 7: JSON-RPC message: ...".
  const std::optional<std::string>& failure() const { return failure_; }
  // The messages in stream order, the response last when answered().
  std::vector<jsonrpc::Message> take_messages() { return std::move(messages_); }

 private:
  void drain();
  jsonrpc::Id id_;
  sse::Reader reader_;
  std::vector<jsonrpc::Message> messages_;
  bool answered_ = false;
  std::optional<std::string> failure_;
};

class Session {
 public:
  // `target` is where every message goes (see vesk_http::target_of); `url`
  // is shown in errors only.
  Session(vesk_http::Client http, vesk_http::Target target, std::string url);

  // The initialize handshake: sends initialize, keeps the session id and the
  // server's protocol version, then sends notifications/initialized.
  // Returns the server's initialize result.
  boost::asio::awaitable<std::expected<jsonrpc::Value, McpError>> initialize(jsonrpc::Value params);
  // One request; its result, or the server's error object as Rpc.
  boost::asio::awaitable<std::expected<jsonrpc::Value, McpError>> request(std::string method, std::optional<jsonrpc::Value> params);
  // Ends the session: a DELETE carrying the session id when the server gave
  // one (405, a server that does not let clients end sessions, is accepted).
  boost::asio::awaitable<std::expected<void, McpError>> close();

  const std::optional<std::string>& session_id() const { return session_id_; }

 private:
  vesk_http::Request http_request(std::string method, std::string body) const;
  boost::asio::awaitable<std::expected<void, McpError>> notify(std::string method);
  boost::asio::awaitable<void> answer(const jsonrpc::Request& server_request);

  vesk_http::Client http_;
  vesk_http::Target target_;
  std::string url_;
  std::optional<std::string> session_id_;
  std::optional<std::string> protocol_version_;
  std::int64_t next_id_ = 0;
};

}  // namespace vesk_mcp
