// Relay contexts (what may be dialled on a child's behalf) and the handling
// of one relay request.
#include "supervisor/as_relay.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/quote.hpp"
#include "common/wiping.hpp"
#include "url/url.hpp"

namespace vesk_supervisor::as_relay {

namespace log = brelk::log;
namespace relay_msg = vesk_ipc::messages::relay;

namespace {

// Both spellings of each name are listed because environment names are case-sensitive on Linux.
// The list serves only the warning in build_relay_client; no value read from it reaches the
// client's options.
constexpr std::array<std::string_view, 6> kProxyVariables = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                                             "https_proxy", "HTTP_PROXY", "http_proxy"};

// Content types are fixed per route when a context is built, so the child cannot choose the one
// sent upstream.
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kJson = "application/json";

// A configured URL as a log line may show it: user information (which may
// hold a password) is replaced, the rest kept so the operator can find it.
std::string shown_config_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const auto start = sep + 3;
  const auto end = std::min(url.find_first_of("/?#", start), url.size());
  // The last "@" is taken, so a password that itself contains "@" is hidden whole rather than
  // shown from its first "@" on.
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}<redacted>{}", url.substr(0, start), url.substr(start + at));
}

// The text with white space trimmed and every trailing "/" removed.
std::string_view trimmed_url(std::string_view url) {
  std::string_view t = brelk::env::trim_whitespace(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return t;
}

bool is_control_byte(char c) {
  // Plain char may be signed, and then a UTF-8 byte such as 0xC3 would be negative and count as
  // below 0x20. The cast keeps such bytes out of the control range; tab, CR, LF and DEL are in it.
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

}  // namespace

// What detail_ holds depends on the kind: a requested path, a configured URL, a transport message
// or a reason. Both kinds that carry a URL pass it through shown_config_url, since these messages
// end up in logs. length_ and limit_ are read for ResponseTooLarge only.
std::string RelayError::message() const {
  switch (kind_) {
    case Kind::PathNotAllowed:
      return fmt::format(
          "relay refused: path {} is not on the AS relay allowlist (the confined process chooses the bytes, never "
          "the destination)",
          brelk::quoted(detail_));
    case Kind::NoUsableOrigin:
      return fmt::format("relay refused: auth_server_url {} has no usable origin",
                         brelk::quoted(shown_config_url(detail_)));
    case Kind::PlaintextToNonLoopback:
      return fmt::format(
          "relay refused: auth_server_url {} is plain http:// to a non-loopback host — a root process will not POST "
          "registration material in the clear (use https://, or http:// on localhost for dev)",
          brelk::quoted(shown_config_url(detail_)));
    case Kind::Transport:
      return fmt::format("relay transport failed: {}", detail_);
    case Kind::ResponseTooLarge:
      return fmt::format("relay refused: AS response {} bytes exceeds {}", length_, limit_);
    case Kind::BearerRefused:
      return fmt::format(
          "relay refused: this context does not accept a caller-supplied OAuth bearer ({}) — only the RSV relay "
          "does, and only as a value under our own header name",
          detail_);
  }
  // Reached only if kind_ matches none of the cases above.
  return "relay refused";
}

// Takes the authority without its scheme: "localhost:8080" is tested as "localhost" and
// "[::1]:443" as "::1". An IPv6 literal has to be in brackets, because otherwise its last colon is
// taken for the start of a port.
bool authority_is_loopback(std::string_view authority) {
  std::string_view host;
  if (authority.starts_with('[')) {
    host = authority.substr(1);
    if (auto close = host.find(']'); close != std::string_view::npos) host = host.substr(0, close);
  } else {
    // Without a colon rfind gives npos, and the min turns that into the full length, so a host
    // with no port is kept whole.
    host = authority.substr(0, std::min(authority.rfind(':'), authority.size()));
  }
  // The name in any case; lowering leaves an IP literal's reading alone.
  return vesk_url::is_loopback_literal(brelk::env::ascii_lower(host));
}

std::expected<PinnedOrigin, RelayError> PinnedOrigin::from_as_url(std::string_view url) {
  const std::string_view t = trimmed_url(url);
  const auto sep = t.find("://");
  if (sep == std::string_view::npos) return std::unexpected(RelayError::no_usable_origin(std::string(url)));
  const std::string_view scheme = t.substr(0, sep);
  if (scheme != "http" && scheme != "https") return std::unexpected(RelayError::no_usable_origin(std::string(url)));
  const std::string_view rest = t.substr(sep + 3);
  const std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return std::unexpected(RelayError::no_usable_origin(std::string(url)));
  if (scheme == "http" && !authority_is_loopback(authority))
    return std::unexpected(RelayError::plaintext_to_non_loopback(std::string(url)));
  // The value ends without a slash, so a path that begins with "/" can be appended directly.
  return PinnedOrigin{fmt::format("{}://{}", scheme, authority)};
}

// Expects an origin that PinnedOrigin has already checked: the plain-HTTP permission below is
// derived from the scheme alone and does not test the host again.
std::expected<vesk_http::Client, RelayError> build_relay_client(std::string_view origin,
                                                                const brelk::env::Snapshot& settings) {
  // The relay dials only its pinned origin: a proxy would be a second party
  // that sees (or redirects) registration material and bearer tokens.
  for (std::string_view name : kProxyVariables) {
    // An empty variable counts as unset. The warning gives only the variable's name, as a proxy
    // URL may contain a password.
    auto value = settings.raw(name);
    if (value && !value->empty())
      log::warn(kLogTarget,
                "AS relay: IGNORING a configured proxy — the relay dials its pinned origin directly and will not "
                "honour this variable",
                {log::field("env_var", name), log::field("origin", origin)});
  }
  vesk_http::ClientOptions options;
  options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRelayTimeout);
  options.body_cap = kMaxResponseBody;
  // Following a redirect would let the answering server pick another destination, which would
  // defeat the pinned origin.
  options.max_redirects = 0;
  options.allow_plain_loopback = origin.starts_with("http://");
  return vesk_http::Client(std::move(options));
}

RelayContext::RelayContext(std::string origin, std::string agent, std::vector<Route> routes,
                           std::optional<brelk::SecretBytes> bearer, vesk_http::Client client, std::string_view name,
                           bool accepts_caller_bearer)
    : origin_(std::move(origin)),
      agent_(std::move(agent)),
      routes_(std::move(routes)),
      bearer_(std::move(bearer)),
      client_(std::move(client)),
      name_(name),
      relay_lock_(std::make_unique<brelk::async::Mutex>()),
      accepts_caller_bearer_(accepts_caller_bearer) {}

std::expected<std::shared_ptr<RelayContext>, RelayError> RelayContext::build(
    std::string origin, std::string agent, std::vector<Route> routes, std::optional<brelk::SecretBytes> bearer,
    bool accepts_caller_bearer, std::string_view name, const brelk::env::Snapshot& settings) {
  // The client has to be built before the next statement, which moves origin away.
  auto client = build_relay_client(origin, settings);
  if (!client) return std::unexpected(std::move(client.error()));
  return std::shared_ptr<RelayContext>(new RelayContext(std::move(origin), std::move(agent), std::move(routes),
                                                        std::move(bearer), std::move(*client), name,
                                                        accepts_caller_bearer));
}

std::expected<std::shared_ptr<RelayContext>, RelayError> RelayContext::for_as(std::string_view auth_server_url,
                                                                              std::string agent,
                                                                              const brelk::env::Snapshot& settings) {
  auto origin = PinnedOrigin::from_as_url(auth_server_url);
  if (!origin) return std::unexpected(std::move(origin.error()));
  std::vector<Route> routes;
  for (auto [path, type] : {std::pair{std::string_view("/v3/register_agent"), kOctetStream},
                            std::pair{std::string_view("/v1/agent/x3dh/prekey"), kJson},
                            std::pair{std::string_view("/v1/agent/x3dh"), kJson}})
    routes.push_back(Route{std::string(path), origin->value + std::string(path), type});
  // The routes above have copied origin->value by now; moving it any earlier would leave their
  // URLs without a host.
  return build(std::move(origin->value), std::move(agent), std::move(routes), std::nullopt, false, "AS", settings);
}

std::expected<std::shared_ptr<RelayContext>, RelayError> RelayContext::for_rsv(std::string_view proxy_url,
                                                                               std::string agent,
                                                                               std::optional<brelk::SecretBytes> token,
                                                                               const brelk::env::Snapshot& settings) {
  auto origin = PinnedOrigin::from_as_url(proxy_url);
  if (!origin) return std::unexpected(std::move(origin.error()));
  // The configured path, without query or fragment; the authority ends at
  // the first "/", "?" or "#", so a "/" inside a query is no path.
  const std::string_view t = trimmed_url(proxy_url);
  // The find cannot fail, since from_as_url has already found "://" in the same trimmed text.
  const std::string_view rest = t.substr(t.find("://") + 3);
  std::string base = "/";
  if (auto slash = rest.find_first_of("/?#"); slash != std::string_view::npos && rest[slash] == '/') {
    // When no "?" or "#" follows, npos minus slash is still larger than what remains, and substr
    // cuts it to the end of the text.
    const std::string_view path = rest.substr(slash, rest.find_first_of("?#", slash) - slash);
    if (!path.empty()) base = std::string(path);
  }
  std::vector<Route> routes{Route{"/proxy", origin->value + base, kJson}};
  return build(std::move(origin->value), std::move(agent), std::move(routes), std::move(token), true, "RSV", settings);
}

// Returns null both when no URL is configured, which is silent, and when the URL is unusable,
// which is logged as an error. Callers must handle a null context.
std::shared_ptr<RelayContext> rsv_relay_context_from_env(std::string_view agent, const brelk::env::Snapshot& settings) {
  auto url = settings.utf8(kRsvProxyUrlVar);
  if (!url || brelk::env::trim_whitespace(*url).empty()) return nullptr;
  std::optional<brelk::SecretBytes> token;
  if (auto raw = settings.utf8(kRsvAuthTokenVar)) {
    // A blank token counts as none, and the relay is still armed without it. A token with other
    // content is stored exactly as configured, surrounding white space included.
    if (!brelk::env::trim_whitespace(*raw).empty()) token = brelk::SecretBytes::from_string(*raw);
    brelk::wipe_string(*raw);
  }
  // Read before the token is moved into the context; afterwards the optional would no longer tell
  // whether there had been a value to hold.
  const bool held = token.has_value();
  auto context = RelayContext::for_rsv(*url, std::string(agent), std::move(token), settings);
  if (!context) {
    log::error(kLogTarget,
               "RSV relay NOT armed — the configured RSV proxy URL has no usable origin. OAuth-protected tool calls "
               "will fail at egress.",
               {log::field("agent", agent), log::field("error", context.error().message()),
                log::field("env_var", kRsvProxyUrlVar)});
    return nullptr;
  }
  log::info(kLogTarget, "RSV relay armed — pinned origin",
            {log::field("agent", agent), log::field("origin", (*context)->origin()),
             log::field("bearer_held_by_supervisor", held)});
  return std::move(*context);
}

// Turns each decoding failure into a refusal. The placeholder stands where the path or bearer
// would be shown, as there is no readable text to quote.
std::expected<relay_msg::RelayRequest, RelayError> decode_relay_request(std::span<const std::uint8_t> payload) {
  auto decoded = relay_msg::decode_request(payload);
  if (decoded) return std::move(*decoded);
  switch (decoded.error()) {
    case relay_msg::RequestDecodeError::Truncated: return std::unexpected(RelayError::path_not_allowed("<truncated>"));
    case relay_msg::RequestDecodeError::PathNotUtf8: return std::unexpected(RelayError::path_not_allowed("<non-utf8>"));
    case relay_msg::RequestDecodeError::BearerNotUtf8:
      return std::unexpected(RelayError::bearer_refused("<non-utf8>"));
  }
  return std::unexpected(RelayError::path_not_allowed("<truncated>"));
}

// Checks the request fully before it waits for the lock or dials. The context is held by reference
// and the payload as a view, so the caller must keep both alive until the coroutine finishes.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, RelayError>> handle_relay_request(
    const RelayContext& context, std::span<const std::uint8_t> payload) {
  auto request = decode_relay_request(payload);
  if (!request) co_return std::unexpected(std::move(request.error()));
  const auto& routes = context.routes();
  // The match is exact, so "/proxy/" or "/proxy?x=1" does not find "/proxy". The path only selects
  // a route; the URL dialled comes from the route itself.
  const auto route = std::find_if(routes.begin(), routes.end(), [&](const Route& r) { return r.path == request->path; });
  if (route == routes.end()) co_return std::unexpected(RelayError::path_not_allowed(request->path));
  if (request->bearer) {
    if (!context.accepts_caller_bearer())
      co_return std::unexpected(RelayError::bearer_refused(fmt::format("context {}", context.name())));
    // The value becomes a header line below, where a CR or LF could end it and begin another
    // header.
    if (std::any_of(request->bearer->begin(), request->bearer->end(), is_control_byte))
      co_return std::unexpected(RelayError::bearer_refused("value is empty or contains control characters"));
  }
  // Only the body's length is logged, not its content. bearer_attached refers to the supervisor's
  // own token, not to one the caller sent.
  log::info(kLogTarget, "relay: dialing pinned origin on behalf of a confined child",
            {log::field("agent", context.agent()), log::field("relay", context.name()),
             log::field("origin", context.origin()), log::field("key", request->path), log::field("url", route->url),
             log::field("content_type", route->content_type),
             log::field("body_len", std::uint64_t{request->body.size()}),
             log::field("bearer_attached", context.holds_bearer())});

  // One outbound exchange per context at a time; a waiting connection keeps
  // its connection permit meanwhile.
  auto permit = co_await context.relay_lock().lock();
  // The permit lives until the coroutine returns, so the lock covers the encoding of the reply as
  // well as the exchange.
  vesk_http::Request post;
  post.method = "POST";
  post.url = route->url;
  post.headers.emplace_back("Content-Type", std::string(route->content_type));
  // The supervisor's token goes into "authorization" and the caller's into a separate header, so a
  // child can add its bearer but not replace the supervisor's.
  if (const auto& own = context.bearer()) {
    std::string value = "Bearer ";
    value.append(own->view());
    post.headers.emplace_back("authorization", std::move(value));
  }
  if (request->bearer) post.headers.emplace_back("X-Brelk-OAuth-Bearer", *request->bearer);
  post.body.assign(request->body.begin(), request->body.end());
  // The client wipes its copy of the headers and body however it ends.
  auto response = co_await context.client().send(std::move(post));
  if (!response) {
    if (response.error().kind == vesk_http::HttpErrorKind::BodyTooLarge)
      co_return std::unexpected(RelayError::response_too_large(response.error().body_length, kMaxResponseBody));
    // A failure once the answer has begun is the body's.
    const auto& failed = response.error();
    // The prefix tells an answer that broke off midway from a failure to get any answer.
    co_return std::unexpected(RelayError::transport(failed.answered_status() ? "read body: " + failed.message : failed.message));
  }
  // The status is not judged here: an answer such as 500 is passed back to the child as an
  // ordinary reply with its status and body.
  log::info(kLogTarget, "relay: completed",
            {log::field("agent", context.agent()), log::field("relay", context.name()),
             log::field("key", request->path), log::field("status", response->status),
             log::field("body_len", std::uint64_t{response->body.size()})});
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(response->body.data());
  // The span points into response->body, so the reply must be encoded before that body is wiped.
  auto reply = relay_msg::encode_reply(static_cast<std::uint16_t>(response->status),
                                       std::span<const std::uint8_t>(bytes, response->body.size()));
  // The answer may carry registration material: no copy of it is left in
  // freed memory.
  brelk::wipe_string(response->body);
  co_return reply;
}

}  // namespace vesk_supervisor::as_relay
