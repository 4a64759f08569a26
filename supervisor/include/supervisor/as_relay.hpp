// The supervisor's relay for confined children. An agent's authenticator and
// assembler run without a network of their own; each gets one local socket
// (`auth-supervisor.sock`, `supervisor.sock`) on which it may ask the
// supervisor for one HTTPS POST to an origin pinned when the agent's group
// was spawned. The child chooses the bytes, never the destination: a relay
// context fixes the origin, the exact paths, their URLs and content types,
// and who may hand over an OAuth bearer.
//
// Entry points for the group spawn:
//   1. Build the contexts: `RelayContext::for_as(auth_server_url, agent)` for
//      the authenticator's socket, `rsv_relay_context_from_env(agent)` for
//      the assembler's. A failure leaves that socket without a context.
//   2. Bind each socket peer-owned (`bind_peer_owned_uds`, after removing any
//      file at its path) or adopt an inherited listener, then call
//      `serve_supervisor_listener` once per socket with a task group that
//      lives as long as the process (the listeners are never stopped; they
//      end with the runtime).
//
// Wire (ipc/messages/relay.hpp): after the version/role hello (we announce
// the supervisor and accept any valid role), a 0x7E request gets one 0x85
// reply: the upstream status and body, status 0 when the relay was refused
// or failed, status 1 (and the connection closed) for a second request on
// the same connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/async_lock.hpp"
#include "common/async_task_group.hpp"
#include "common/env_names.hpp"
#include "common/env_snapshot.hpp"
#include "common/error.hpp"
#include "common/secret.hpp"
#include "http/client.hpp"
#include "ipc/messages/relay.hpp"
#include "proc_hardening/socket.hpp"

namespace vesk_supervisor::as_relay {

inline constexpr std::string_view kLogTarget = "vesk_supervisor::as_relay";
// The log target of the socket side.
inline constexpr std::string_view kGraphTarget = "vesk_supervisor::graph";

// The labels the two sockets' log lines begin with.
inline constexpr std::string_view kAuthSocketLabel = "auth supervisor";
inline constexpr std::string_view kAssemblerSocketLabel = "assembler supervisor";

inline constexpr std::string_view kRsvProxyUrlVar = brelk::vars::VESK_ASSEMBLER_RSV_PROXY_URL;
inline constexpr std::string_view kRsvAuthTokenVar = brelk::vars::VESK_ASSEMBLER_RSV_AUTH_TOKEN;

// Live connections per socket; the next one is closed at once.
inline constexpr std::size_t kConnectionLimit = 64;
// Relay requests one connection may make.
inline constexpr std::uint64_t kRelayBudget = 1;
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// The whole outbound exchange, connecting included.
inline constexpr std::chrono::seconds kRelayTimeout{30};
// The largest upstream body that fits one reply frame beside the status.
inline constexpr std::size_t kMaxResponseBody = 65533;

// Why a context cannot be built or a relay is refused. The texts go to log
// lines only; the child always sees status 0.
class RelayError {
 public:
  enum class Kind : std::uint8_t {
    PathNotAllowed,
    NoUsableOrigin,
    PlaintextToNonLoopback,
    Transport,
    ResponseTooLarge,
    BearerRefused,
  };

  static RelayError path_not_allowed(std::string path) { return RelayError(Kind::PathNotAllowed, std::move(path)); }
  static RelayError no_usable_origin(std::string url) { return RelayError(Kind::NoUsableOrigin, std::move(url)); }
  static RelayError plaintext_to_non_loopback(std::string url) {
    return RelayError(Kind::PlaintextToNonLoopback, std::move(url));
  }
  static RelayError transport(std::string text) { return RelayError(Kind::Transport, std::move(text)); }
  static RelayError response_too_large(std::size_t length, std::size_t limit) {
    RelayError e(Kind::ResponseTooLarge, {});
    e.length_ = length;
    e.limit_ = limit;
    return e;
  }
  static RelayError bearer_refused(std::string detail) { return RelayError(Kind::BearerRefused, std::move(detail)); }

  Kind kind() const { return kind_; }
  // The path, URL, transport text or bearer detail it carries.
  const std::string& detail() const { return detail_; }
  std::size_t length() const { return length_; }
  std::size_t limit() const { return limit_; }
  // The display text, e.g. "relay refused: path \"/x\" is not on the AS
  // relay allowlist (…)".
  std::string message() const;

 private:
  RelayError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::size_t length_ = 0;
  std::size_t limit_ = 0;
};

// True for "localhost" (any case), an IPv4 address in 127.0.0.0/8 and ::1;
// `authority` is a host with an optional port ("[::1]:8443").
bool authority_is_loopback(std::string_view authority);

// The origin ("https://as.example:8443") a configured URL pins.
struct PinnedOrigin {
  std::string value;

  // Trims white space and trailing "/"; the scheme must be "http" or
  // "https" exactly; the authority may not be empty or carry user
  // information; plain http only to a loopback authority. Errors carry the
  // URL as passed in.
  static std::expected<PinnedOrigin, RelayError> from_as_url(std::string_view url);
};

// One path a child may request, and where it goes.
struct Route {
  std::string path;  // compared byte for byte
  std::string url;   // origin followed by a text beginning "/"
  std::string_view content_type;
};

// The HTTP client of one context: no proxy (each proxy variable that is set
// gets one WARN naming it), no redirects, https only unless the origin is
// plain http to loopback, 30 s for the whole exchange, the default trust
// store (SSL_CERT_FILE and SSL_CERT_DIR apply), no client certificate. The
// proxy variables are looked up in `settings`.
std::expected<vesk_http::Client, RelayError> build_relay_client(std::string_view origin,
                                                                const brelk::env::Snapshot& settings);

// What a relay socket may do on a child's behalf. Built once, then shared
// read-only by every connection of its socket; its relay lock keeps one
// outbound exchange at a time.
class RelayContext {
 public:
  // Each builds its client with build_relay_client and `settings`.
  static std::expected<std::shared_ptr<RelayContext>, RelayError> build(
      std::string origin, std::string agent, std::vector<Route> routes, std::optional<brelk::SecretBytes> bearer,
      bool accepts_caller_bearer, std::string_view name, const brelk::env::Snapshot& settings);
  // The authorization server's three routes under the origin of
  // `auth_server_url`; no bearer of our own; callers' bearers refused.
  static std::expected<std::shared_ptr<RelayContext>, RelayError> for_as(std::string_view auth_server_url,
                                                                         std::string agent,
                                                                         const brelk::env::Snapshot& settings);
  // The one route "/proxy", posted to the configured URL's path (query and
  // fragment dropped); `token`, when given, sent as our own bearer; callers'
  // bearers forwarded under our own header name.
  static std::expected<std::shared_ptr<RelayContext>, RelayError> for_rsv(std::string_view proxy_url, std::string agent,
                                                                          std::optional<brelk::SecretBytes> token,
                                                                          const brelk::env::Snapshot& settings);

  const std::string& origin() const { return origin_; }
  const std::string& agent() const { return agent_; }
  const std::vector<Route>& routes() const { return routes_; }
  bool holds_bearer() const { return bearer_.has_value(); }
  bool accepts_caller_bearer() const { return accepts_caller_bearer_; }
  std::string_view name() const { return name_; }
  const vesk_http::Client& client() const { return client_; }
  brelk::async::Mutex& relay_lock() const { return *relay_lock_; }
  // The supervisor's own bearer, for the authorization header only.
  const std::optional<brelk::SecretBytes>& bearer() const { return bearer_; }

 private:
  RelayContext(std::string origin, std::string agent, std::vector<Route> routes,
               std::optional<brelk::SecretBytes> bearer, vesk_http::Client client, std::string_view name,
               bool accepts_caller_bearer);

  std::string origin_;
  std::string agent_;
  std::vector<Route> routes_;
  std::optional<brelk::SecretBytes> bearer_;
  vesk_http::Client client_;
  std::string_view name_;
  std::unique_ptr<brelk::async::Mutex> relay_lock_;
  bool accepts_caller_bearer_ = false;
};

// The assembler socket's context from VESK_ASSEMBLER_RSV_PROXY_URL and
// VESK_ASSEMBLER_RSV_AUTH_TOKEN in `settings`: none, silently, when the URL
// is unset or blank; none with an ERROR when it has no usable origin; an
// INFO when armed.
std::shared_ptr<RelayContext> rsv_relay_context_from_env(std::string_view agent, const brelk::env::Snapshot& settings);

// A 0x7E payload decoded, with the refusal texts of the relay.
std::expected<vesk_ipc::messages::relay::RelayRequest, RelayError> decode_relay_request(
    std::span<const std::uint8_t> payload);

// Decodes, checks and relays one request; the reply payload (status and
// upstream body) or why it was refused.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, RelayError>> handle_relay_request(
    const RelayContext& context, std::span<const std::uint8_t> payload);

// Reads the peer's credentials and admits only `expected_uid`; a refusal is
// logged (WARN on vesk.audit.security) and nothing is read or written.
bool authorize_supervisor_peer(const boost::asio::local::stream_protocol::socket& socket, std::uint32_t expected_uid,
                               std::string_view agent, std::string_view label);

// One relay socket's fixed inputs.
struct SupervisorListener {
  std::string agent;
  std::string_view label;  // kAuthSocketLabel or kAssemblerSocketLabel
  // None: relay requests are answered with status 0.
  std::shared_ptr<RelayContext> context;
  std::uint32_t expected_uid = 0;
};

// Starts the accept task in `tasks` and returns at once; the acceptor lives
// on `executor`. The listener is already bound (peer-owned) or adopted; it
// is made non-blocking here. Every
// connection task runs in `tasks` too, which must outlive them (the group
// spawn passes one that lives as long as the process).
// A listener that cannot be handed to the runtime is an error naming it.
std::expected<void, brelk::Error> serve_supervisor_listener(const boost::asio::any_io_executor& executor,
                                                            brelk::async::TaskGroup& tasks,
                                                            vesk_proc_hardening::UnixListener listener,
                                                            SupervisorListener spec);

}  // namespace vesk_supervisor::as_relay
