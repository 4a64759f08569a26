#include "mcp/client.hpp"

#include "brelk/version.hpp"
#include "common/quote.hpp"
#include "mcp/sse.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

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

bool success(unsigned status) { return status >= 200 && status <= 299; }

// A failed exchange of `what`: an answer whose body could not be read still
// answered with its status, and a refusal is reported by it.
std::unexpected<McpError> exchange_failed(std::string_view what, const std::string& url, const vesk_http::HttpError& e) {
  if (auto status = e.answered_status(); status && !success(*status))
    return fail(McpErrorKind::Http, fmt::format("{}: the server answered HTTP {}", what, *status));
  if (url.empty()) return fail(McpErrorKind::Transport, fmt::format("{}: {}", what, e.message));
  return fail(McpErrorKind::Transport, fmt::format("{} to {}: {}", what, brelk::quoted(url), e.message));
}

}  // namespace

bool StreamedAnswer::feed(std::string_view piece) {
  if (answered_ || failure_) return false;
  auto fed = reader_.feed(piece);
  // The events completed before a refused line are still taken, in order:
  // the response may be among them.
  drain();
  if (!fed && !answered_ && !failure_) failure_ = std::move(fed.error().message);
  return !answered_ && !failure_;
}

void StreamedAnswer::end() {
  if (answered_ || failure_) return;
  if (reader_.pending()) (void)reader_.feed("\n\n");
  drain();
}

void StreamedAnswer::drain() {
  while (!answered_ && !failure_) {
    auto event = reader_.next();
    if (!event) return;
    if (event->type != "message") continue;
    auto m = jsonrpc::decode_text(event->data);
    if (!m) {
      failure_ = fmt::format("event {}: {}", event->id ? *event->id : "(no id)", m.error().message);
      return;
    }
    for (auto& one : *m) {
      const auto* r = std::get_if<jsonrpc::Response>(&one);
      const bool ours = r != nullptr && r->id && *r->id == id_;
      messages_.push_back(std::move(one));
      // The rest of a batch that carries the response is taken with it.
      if (ours) answered_ = true;
    }
  }
}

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
  // An event stream is decoded as it arrives and read no further than the
  // response to this request: a server may send it as an event and keep the
  // stream open, and the call must not wait for the deadline after it.
  enum class Shape { Unknown, Whole, Stream };
  Shape shape = Shape::Unknown;
  std::optional<StreamedAnswer> streamed;
  auto post = http_request("POST", std::move(*body));
  post.watch_body = [&shape, &streamed, &id](const vesk_http::Response& answer, std::string_view piece) {
    if (shape == Shape::Unknown) {
      shape = success(answer.status) && media_type(answer) == "text/event-stream" ? Shape::Stream : Shape::Whole;
      if (shape == Shape::Stream) streamed.emplace(id);
    }
    if (shape == Shape::Whole || streamed->feed(piece)) return vesk_http::BodyRead::More;
    return vesk_http::BodyRead::Enough;
  };
  auto resp = co_await http_.send(std::move(post));
  if (!resp) co_return exchange_failed(method, url_, resp.error());
  if (!success(resp->status))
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
    // An empty stream was never fed.
    if (!streamed) streamed.emplace(id);
    // A stream that ended without the response: an event cut at its end
    // ends there.
    streamed->end();
    if (const auto& refused = streamed->failure())
      co_return fail(McpErrorKind::Protocol, fmt::format("{}: {}", method, *refused));
    messages = streamed->take_messages();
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
  // Only the status matters here: a body that could not be read changes
  // nothing.
  const std::optional<unsigned> status = resp ? std::optional(resp->status) : resp.error().answered_status();
  if (!status) co_return exchange_failed(method, {}, resp.error());
  if (!success(*status))
    co_return fail(McpErrorKind::Http, fmt::format("{}: the server answered HTTP {}", method, *status));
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
  const std::optional<unsigned> status = resp ? std::optional(resp->status) : resp.error().answered_status();
  if (!status) co_return exchange_failed("closing the session", {}, resp.error());
  if (*status == 405 || success(*status)) co_return std::expected<void, McpError>{};
  co_return fail(McpErrorKind::Http, fmt::format("closing the session: the server answered HTTP {}", *status));
}

}  // namespace vesk_mcp
