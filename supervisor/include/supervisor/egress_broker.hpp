// The per-agent egress broker: the agent's only way out to the network. It
// serves a SOCKS5 subset (no authentication, CONNECT only, host names only)
// on the agent's egress-broker.sock to the agent's own uid, admits a host
// and port only when the class manifest's egress lanes list them, resolves
// the name once, refuses private and reserved destinations unless a matched
// endpoint grants them, dials exactly the address it checked, and relays
// bytes both ways. Every allow and deny becomes an audit record (logged, and
// uploaded when a console collector is configured).
//
// Entry points for the group spawn:
//   - start(): validates the lanes' allowed_ips, binds the socket and starts
//     the accept task; keep the returned Broker for the life of the group.
//   - Broker::abort(): stops the accept task and ends every live connection
//     (also done when the Broker is destroyed). The socket file is left for
//     the caller to remove.
// The process-wide open-files limit is raised (brelk::raise_open_files_limit_
// once) by start() before the first accept.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/env_names.hpp"
#include "common/env_snapshot.hpp"
#include "common/error.hpp"
#include "core/class_manifest.hpp"
#include "json/writer.hpp"

namespace brelk::async {
class TaskGroup;
}

namespace vesk_supervisor::egress_broker {

namespace asio = boost::asio;
using vesk_core::class_manifest::EgressEndpoint;
using vesk_core::class_manifest::EgressLane;
using IpAddress = asio::ip::address;
// The manifest's lanes by name, visited in ascending key order.
using Lanes = std::map<std::string, EgressLane>;

inline constexpr std::string_view kLogTarget = "vesk_supervisor::egress_broker";

// Live connections: per broker, and across every broker of the process.
inline constexpr std::size_t kBrokerConnections = 64;
inline constexpr std::size_t kProcessConnections = 1024;

inline constexpr std::chrono::seconds kHandshakeStepLimit{10};
inline constexpr std::chrono::seconds kHandshakeLimit{10};
inline constexpr std::chrono::seconds kResolveLimit{5};
inline constexpr std::chrono::seconds kDialLimit{10};
inline constexpr std::chrono::seconds kRelayIdleLimit{300};
inline constexpr std::chrono::seconds kRelayDrain{5};
inline constexpr std::size_t kRelayChunk = 8192;
inline constexpr std::size_t kAuditHostLimit = 64;

// SOCKS5 reply codes used.
inline constexpr std::uint8_t kRepSucceeded = 0x00;
inline constexpr std::uint8_t kRepNotAllowed = 0x02;
inline constexpr std::uint8_t kRepHostUnreachable = 0x04;
inline constexpr std::uint8_t kRepCmdNotSupported = 0x07;
inline constexpr std::uint8_t kRepAtypNotSupported = 0x08;

// ---- Addresses and policy -------------------------------------------------

// The address an IPv6 text really reaches when it embeds an IPv4 one
// (::/96, ::ffff:0:0/96, ::ffff:0:0:0/96, 64:ff9b::/96, 64:ff9b:1::/96,
// 2002::/16 by its segments 1 and 2): that IPv4 address. Any other address
// is returned unchanged. Every range and grant test runs on this form.
IpAddress canonicalize_ip(const IpAddress& address);

// True when the address lies in one of the reserved ranges of its family
// (loopback, private, link-local, shared, unspecified, multicast, ...).
bool in_deny_range(const IpAddress& address);

// An "address/prefix" network.
struct IpNetwork {
  IpAddress address;
  unsigned prefix = 0;
};
// Parses "address/prefix" (IPv4 dotted decimal or IPv6 text, prefix within
// the family's width); nothing when it does not parse.
std::optional<IpNetwork> parse_network(std::string_view text);
// Whether `inner` (a network or a single address as /32, /128) lies wholly
// inside `outer`, of the same family.
bool network_contains(const IpNetwork& outer, const IpNetwork& inner);
bool network_contains(const IpNetwork& outer, const IpAddress& address);

// The start-time check of one allowed_ips entry of lane `lane`, endpoint
// host `host`: the refusal's text, or success.
std::expected<void, brelk::Error> validate_cidr(std::string_view lane, std::string_view host, std::string_view entry);
// Every entry of every endpoint, lanes in key order; the first refusal.
std::expected<void, brelk::Error> check_allowed_ips(const Lanes& lanes);

// Every endpoint (lanes in key order, endpoints in list order) whose port is
// `port` and whose host pattern matches `host`.
std::vector<const EgressEndpoint*> find_host_endpoints(const Lanes& lanes, std::string_view host, std::uint16_t port);

// ---- Resolution -------------------------------------------------------------

using ResolveResult = std::expected<std::vector<asio::ip::tcp::endpoint>, brelk::Error>;

// Name resolution as the broker uses it: (host, port) to addresses in the
// resolver's order, or an error. Called once per connection.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual asio::awaitable<ResolveResult> resolve(std::string host, std::uint16_t port) = 0;
};

// The operating system's resolver (getaddrinfo), through common/resolve.hpp:
// a lookup thread per name, shared by the calls for it, so a slow name never
// holds an event-loop thread nor another name's lookup. Each broker's
// lookups count against a share of its own (`requester`, naming its agent),
// so an agent that asks for slow names fills only that share: the other
// agents' brokers and the supervisor's own uploads and relays still resolve.
class SystemResolver final : public Resolver {
 public:
  explicit SystemResolver(std::string requester) : requester_(std::move(requester)) {}
  asio::awaitable<ResolveResult> resolve(std::string host, std::uint16_t port) override;

 private:
  std::string requester_;
};

// ---- The broker -------------------------------------------------------------

struct BrokerSettings {
  std::string socket_path;
  std::string agent_id;
  std::uint32_t agent_uid = 0;
  Lanes lanes;
  // None: a SystemResolver.
  std::shared_ptr<Resolver> resolver;
  // The supervisor's settings, which name the egress sink (none: no sink).
  std::shared_ptr<const brelk::env::Snapshot> settings;
};

// The running broker: the owner of its accept task and connections.
class Broker {
 public:
  Broker(Broker&&) noexcept;
  Broker& operator=(Broker&&) noexcept;
  ~Broker();

  // Ends the accept loop and every connection it started. Idempotent.
  void abort();

 private:
  friend std::expected<Broker, brelk::Error> start(const asio::any_io_executor& ex, BrokerSettings settings);
  explicit Broker(std::shared_ptr<brelk::async::TaskGroup> tasks);
  std::shared_ptr<brelk::async::TaskGroup> tasks_;
};

// Installs the egress console sink (first call only), checks the lanes'
// allowed_ips, binds settings.socket_path for the agent uid (refusing a path
// where a live listener answers; a stale file is replaced) and starts the
// accept task on `ex`. Fails, with nothing bound, on a refused allowed_ips
// entry (its text), a live listener ("egress broker socket {path} is live
// (something answered); refusing to displace it") or a bind failure.
std::expected<Broker, brelk::Error> start(const asio::any_io_executor& ex, BrokerSettings settings);

// Process-wide connection permits not in use (for tests and diagnostics).
std::size_t process_permits_available();

// ---- Audit ------------------------------------------------------------------

inline constexpr std::uint32_t kAuditBudget = 500;
inline constexpr std::uint32_t kUnknownUid = 4294967295u;
inline constexpr std::string_view kSinkUrlVar = brelk::vars::VESK_EGRESS_SINK_URL;
inline constexpr std::string_view kSinkTokenVar = brelk::vars::VESK_EGRESS_SINK_TOKEN;
inline constexpr std::string_view kSinkLabel = "egress decision";

// One decision as the console receives it.
struct EgressDecisionEvent {
  std::uint64_t occurred_at_ms = 0;
  std::string agent_id;
  std::uint32_t cred_uid = 0;
  std::string requested_host;
  std::uint16_t port = 0;
  std::uint8_t atyp = 0;
  std::string decision;
  std::string reason;
  std::optional<std::string> resolved_ip;
};
// Nine members in a fixed order; resolvedIp null when absent.
void write_json(vesk_json::Writer& w, const EgressDecisionEvent& e);

// The first `limit` code points of `text`, each outside "!".."~" written as
// "?": printable ASCII only, so a peer's bytes cannot forge log structure.
std::string sanitize_for_audit(std::string_view text, std::size_t limit);

// Takes VESK_EGRESS_SINK_URL / VESK_EGRESS_SINK_TOKEN from `settings` and
// installs the process's egress sink if none is installed yet (later calls
// log their configuration line and are otherwise dropped).
void init_console_sink(const asio::any_io_executor& ex, const brelk::env::Snapshot& settings);
// Whether a sink (enabled or not) has been installed in this process.
bool console_sink_installed();

// Records one decision: rationed per agent to 500 a second (the excess is
// counted and reported once the agent's next window opens), then logged on
// the security target and queued for the console without waiting.
void audit(std::string_view agent_id, std::uint32_t cred_uid, std::string_view requested_host, std::uint16_t port,
           std::uint8_t atyp, std::string_view decision, std::string_view reason,
           const std::optional<IpAddress>& resolved);

}  // namespace vesk_supervisor::egress_broker
