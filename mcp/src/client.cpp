#include "mcp/client.hpp"

#include "brelk/version.hpp"
#include "common/quote.hpp"
#include "mcp/sse.hpp"

#include <fmt/format.h>

namespace vesk_mcp {

namespace {

using jsonrpc::Value;

std::unexpected<McpError> fail(McpErrorKind k, std::string m) { return std::unexpected(McpError{k, std::move(m), std::nullopt}); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The media type without parameters, lower case.
std::string media_type(const vesk_http::Response& r) {
  auto ct = r.header("content-type").value_or("");
  auto semi = ct.find(';');
  std::string_view t = std::string_view(ct).substr(0, semi);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return lower(t);
}

}  // namespace

Value default_initialize_params() {
  Value p = Value::object();
  p["protocolVersion"] = kProtocolVersion;
  p["capabilities"] = Value::object();
  Value info = Value::object();
  info["name"] = "brelk-manager";
  info["version"] = BRELK_VERSION;
  p["clientInfo"] = std::move(info);
  return p;
}

Session::Session(vesk_http::Client http, vesk_http::Target target, std::string url)
    : http_(std::move(http)), target_(std::move(target)), url_(std::move(url)) {}

vesk_http::Request Session::http_request(std::string method, std::string body) const {
  vesk_http::Request r{std::move(method), url_, {}, std::move(body)};
  r.target = target_;
  if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  r.headers.emplace_back("Accept", "application/json, text/event-stream");
  if (session_id_) r.headers.emplace_back("Mcp-Session-Id", *session_id_);
  if (protocol_version_) r.headers.emplace_back("MCP-Protocol-Version", *protocol_version_);
  return r;
}

boost::asio::awaitable<void> Session::answer(const jsonrpc::Request& server_request) {
  jsonrpc::Response reply;
  reply.id = server_request.id;
  if (server_request.method == "ping") reply.outcome = Value::object();
  else reply.outcome = jsonrpc::ErrorObject{jsonrpc::kMethodNotFound, "Method not found", std::nullopt};
  auto body = jsonrpc::encode(reply);
  if (!body) co_return;
  // The server's own request: its answer is best effort, and a failure
  // here does not fail the call the client is waiting for.
  (void)co_await http_.send(http_request("POST", std::move(*body)));
}

boost::asio::awaitable<std::expected<Value, McpError>> Session::request(std::string method, std::optional<Value> params) {
  const jsonrpc::Id id = next_id_++;
  auto body = jsonrpc::encode(jsonrpc::Request{id, method, std::move(params)});
  if (!body) co_return fail(McpErrorKind::Protocol, body.error().message);
  auto resp = co_await http_.send(http_request("POST", std::move(*body)));
  if (!resp) co_return fail(McpErrorKind::Transport, fmt::format("{} to {}: {}", method, brelk::quoted(url_), resp.error().message));
  if (resp->status < 200 || resp->status > 299)
    co_return fail(McpErrorKind::Http, fmt::format("{}: the server answered HTTP {}", method, resp->status));
  if (method == "initialize") {
    if (auto sid = resp->header("mcp-session-id")) {
      // The id is sent back as a header value: visible ASCII only.
      for (char c : *sid)
        if (c < 0x21 || c > 0x7E) co_return fail(McpErrorKind::Protocol, "initialize: the session id has characters other than visible ASCII");
      session_id_ = *sid;
    }
  }

  std::vector<jsonrpc::Message> messages;
  const auto type = media_type(*resp);
  if (type == "application/json") {
    auto m = jsonrpc::decode_text(resp->body);
    if (!m) co_return fail(McpErrorKind::Protocol, fmt::format("{}: {}", method, m.error().message));
    messages = std::move(*m);
  } else if (type == "text/event-stream") {
    sse::Reader reader;
    if (auto fed = reader.feed(resp->body); !fed) co_return fail(McpErrorKind::Protocol, fmt::format("{}: {}", method, fed.error().message));
    // A stream cut inside an event ends the event there.
    if (reader.pending()) (void)reader.feed("\n\n");
    while (auto event = reader.next()) {
      if (event->type != "message") continue;
      auto m = jsonrpc::decode_text(event->data);
      if (!m) co_return fail(McpErrorKind::Protocol, fmt::format("{}: event {}: {}", method, event->id ? *event->id : "(no id)", m.error().message));
      for (auto& one : *m) messages.push_back(std::move(one));
    }
  } else {
    co_return fail(McpErrorKind::Protocol, fmt::format("{}: unexpected content type {}", method, brelk::quoted(type)));
  }

  std::optional<std::expected<Value, McpError>> outcome;
  for (auto& m : messages) {
    if (auto* server_request = std::get_if<jsonrpc::Request>(&m)) {
      co_await answer(*server_request);
    } else if (auto* r = std::get_if<jsonrpc::Response>(&m)) {
      if (!r->id || *r->id != id || outcome) continue;
      if (auto* e = std::get_if<jsonrpc::ErrorObject>(&r->outcome))
        outcome = std::unexpected(McpError{McpErrorKind::Rpc, fmt::format("{}: error {}: {}", method, e->code, e->message), *e});
      else
        outcome = std::move(std::get<Value>(r->outcome));
    }
    // Notifications (progress, logging) are not needed for one call.
  }
  if (!outcome) co_return fail(McpErrorKind::Protocol, fmt::format("{}: the answer carries no response with id {}", method, jsonrpc::id_text(id)));
  co_return std::move(*outcome);
}

boost::asio::awaitable<std::expected<void, McpError>> Session::notify(std::string method) {
  auto body = jsonrpc::encode(jsonrpc::Notification{method, std::nullopt});
  if (!body) co_return fail(McpErrorKind::Protocol, body.error().message);
  auto resp = co_await http_.send(http_request("POST", std::move(*body)));
  if (!resp) co_return fail(McpErrorKind::Transport, fmt::format("{}: {}", method, resp.error().message));
  if (resp->status < 200 || resp->status > 299)
    co_return fail(McpErrorKind::Http, fmt::format("{}: the server answered HTTP {}", method, resp->status));
  co_return std::expected<void, McpError>{};
}

boost::asio::awaitable<std::expected<Value, McpError>> Session::initialize(Value params) {
  auto result = co_await request("initialize", std::move(params));
  if (!result) co_return result;
  if (!result->is_object()) co_return fail(McpErrorKind::Protocol, "initialize: the result is not an object");
  auto version = result->find("protocolVersion");
  if (version == result->end() || !version->is_string())
    co_return fail(McpErrorKind::Protocol, "initialize: the result has no protocolVersion");
  const auto v = version->get<std::string>();
  for (char c : v)
    if (c < 0x21 || c > 0x7E) co_return fail(McpErrorKind::Protocol, "initialize: the protocol version has characters other than visible ASCII");
  protocol_version_ = v;
  if (auto sent = co_await notify("notifications/initialized"); !sent) co_return std::unexpected(sent.error());
  co_return result;
}

boost::asio::awaitable<std::expected<void, McpError>> Session::close() {
  if (!session_id_) co_return std::expected<void, McpError>{};
  auto resp = co_await http_.send(http_request("DELETE", {}));
  if (!resp) co_return fail(McpErrorKind::Transport, fmt::format("closing the session: {}", resp.error().message));
  if (resp->status == 405 || (resp->status >= 200 && resp->status <= 299)) co_return std::expected<void, McpError>{};
  co_return fail(McpErrorKind::Http, fmt::format("closing the session: the server answered HTTP {}", resp->status));
}

}  // namespace vesk_mcp
