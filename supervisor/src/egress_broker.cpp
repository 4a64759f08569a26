// The egress broker's socket, SOCKS5 handshake, decisions and byte relay.
#include <sys/socket.h>

#include <array>
#include <filesystem>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/async_permits.hpp"
#include "common/async_select.hpp"
#include "common/async_task_group.hpp"
#include "common/cloexec.hpp"
#include "common/log.hpp"
#include "common/open_files.hpp"
#include "common/os_error.hpp"
#include "common/resolve.hpp"
#include "ipc/server.hpp"
#include "proc_hardening/peer_gate.hpp"
#include "proc_hardening/socket.hpp"
#include "socks_request.hpp"
#include "supervisor/egress_broker.hpp"
#include "url/url.hpp"

namespace vesk_supervisor::egress_broker {
namespace {

namespace log = brelk::log;
using LocalSocket = asio::local::stream_protocol::socket;
using TcpSocket = asio::ip::tcp::socket;
using Clock = std::chrono::steady_clock;
// Operations awaited with this token hand back their error code in a tuple instead of throwing, so
// ordinary socket failures are handled as values by the callers below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What connections need from the broker's settings, built once in start() and then shared as
// const, so connection tasks read it without a lock. The accept loop, its hooks and each
// connection hold a reference, which keeps it alive for a connection that is still running.
struct BrokerState {
  std::shared_ptr<Resolver> resolver;
  std::string agent_id;
  Lanes lanes;
  std::uint32_t agent_uid = 0;
};

// One permit pool for all brokers in the process, on top of each broker's own cap. The pointer is
// deliberately never freed, so no destructor runs at process exit while a task may still hold a
// permit.
std::shared_ptr<brelk::async::Permits> process_permits() {
  static auto* permits = new std::shared_ptr<brelk::async::Permits>(
      std::make_shared<brelk::async::Permits>(kProcessConnections));
  return *permits;
}

// ---- Handshake -------------------------------------------------------------

asio::awaitable<bool> read_exact_timeout(LocalSocket& s, std::uint8_t* data, std::size_t n) {
  // False stands for a timeout, an error or an early end of stream alike; callers need no
  // distinction, since they end the handshake the same way.
  if (n == 0) co_return true;
  auto r = co_await brelk::async::with_timeout(asio::async_read(s, asio::buffer(data, n), kTuple), kHandshakeStepLimit);
  co_return r.has_value() && !std::get<0>(*r);
}

asio::awaitable<bool> write_timeout(LocalSocket& s, const std::uint8_t* data, std::size_t n) {
  auto r = co_await brelk::async::with_timeout(asio::async_write(s, asio::buffer(data, n), kTuple), kHandshakeStepLimit);
  co_return r.has_value() && !std::get<0>(*r);
}

// A SOCKS5 reply in its fixed IPv4 form: version 5, the code, a reserved zero, address type 1,
// then four address bytes and two port bytes, all zero. The bound address is thus not disclosed to
// the client, and the length is 10 bytes for success and refusal alike.
asio::awaitable<bool> send_reply(LocalSocket& s, std::uint8_t code) {
  const std::array<std::uint8_t, 10> reply = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  co_return co_await write_timeout(s, reply.data(), reply.size());
}

// Drives the reader step by step: it says how many bytes it wants, gets exactly that many, and may
// then have a method reply to send. The loop ends once the reader has an outcome, either a request
// or a refusal. A failed read or write gives SilentEnd, which is neither answered nor recorded.
asio::awaitable<HandshakeOutcome> read_greeting_and_request(LocalSocket& s) {
  SocksRequestReader reader;
  std::array<std::uint8_t, SocksRequestReader::kLongestStep> buf{};
  while (!reader.outcome()) {
    // Reading exactly the wanted count matters: bytes the client sends after its request must stay
    // in the socket for the relay. The count must not exceed kLongestStep, the size of buf.
    const std::size_t n = reader.wanted();
    if (!co_await read_exact_timeout(s, buf.data(), n)) co_return SilentEnd{};
    reader.feed(std::span<const std::uint8_t>(buf.data(), n));
    // The method reply has to go out before the next read, because a SOCKS5 client waits for it
    // before sending its request.
    if (auto method = reader.take_method_reply())
      if (!co_await write_timeout(s, method->data(), method->size())) co_return SilentEnd{};
  }
  co_return *reader.outcome();
}

// ---- Relay -----------------------------------------------------------------

// One direction's state: the deadline of the operation it waits in, and the
// signal that cancels that operation (idle or write deadline passed, the
// other direction's drain over, or the connection task cancelled).
struct Direction {
  explicit Direction(const asio::any_io_executor& ex) : watchdog(ex) {}
  asio::cancellation_signal signal;
  Clock::time_point deadline = Clock::now() + kRelayIdleLimit;
  asio::steady_timer watchdog;
  bool ended = false;
  // Kept beside the signal because an emit reaches just the operation pending at that moment. If
  // that operation has already completed, the flag still ends the copy loop when it resumes.
  bool stop = false;
};

// Shared by both directions and owned by relay(), which waits for both, so the references they
// hold stay valid. The one drain timer serves whichever direction finishes first.
struct RelayState {
  explicit RelayState(const asio::any_io_executor& ex) : up(ex), down(ex), drain(ex) {}
  Direction up;    // agent to destination
  Direction down;  // destination to agent
  asio::steady_timer drain;
};

// Cancels the direction's pending operation once its deadline passes, or at
// once when the connection task itself is cancelled (the operations are
// bound to the direction's own signal, which the task's cancellation does
// not reach).
asio::awaitable<void> watch(Direction& d) {
  // Without this, a co_await after cancellation would throw out of the coroutine before the signal
  // is emitted, and the pump's pending read or write would go on waiting.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    // The pump moves the deadline without touching the timer. Say the limit is L and a chunk
    // arrives at time 5: the timer set for L wakes, finds the deadline now at 5 + L, and goes
    // round to wait for that. This spares a timer reset per chunk.
    d.watchdog.expires_at(d.deadline);
    auto [ec] = co_await d.watchdog.async_wait(kTuple);
    // The pump cancels the watchdog when it finishes, so this wake-up is not a timeout and must be
    // ruled out before the cancellation and deadline tests.
    if (d.ended) co_return;
    const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (cancelled || (!ec && Clock::now() >= d.deadline)) {
      d.stop = true;
      d.signal.emit(asio::cancellation_type::terminal);
      co_return;
    }
  }
}

// One chunk written whole before the direction's deadline: a timed-out
// write ("write deadline exceeded"), a failed one or one that takes no
// bytes ends the direction.
template <class Writer>
asio::awaitable<bool> write_all_deadline(Writer& w, const std::uint8_t* data, std::size_t n, Direction& d) {
  // Set once for the chunk and not renewed after a partial write, so a receiver that takes a few
  // bytes at a time cannot stretch it.
  d.deadline = Clock::now() + kRelayIdleLimit;
  while (n > 0) {
    auto [ec, wrote] =
        co_await w.async_write_some(asio::buffer(data, n), asio::bind_cancellation_slot(d.signal.slot(), kTuple));
    // A write of zero bytes without an error would leave n unchanged and repeat forever, so it
    // counts as a failure.
    if (ec || wrote == 0 || d.stop) co_return false;
    data += wrote;
    n -= wrote;
  }
  co_return true;
}

// Copies until end of stream, a read idle past its limit, or a failure; then
// passes the half-close on.
template <class Reader, class Writer>
asio::awaitable<void> pump(Reader& from, Writer& to, Direction& d) {
  // Reads and writes of one direction alternate and never overlap, so a single buffer and a single
  // cancellation slot are enough. The next read waits until the chunk is written out, which holds
  // a fast sender to the pace of a slow receiver.
  std::array<std::uint8_t, kRelayChunk> buf;
  for (;;) {
    d.deadline = Clock::now() + kRelayIdleLimit;
    auto [ec, n] =
        co_await from.async_read_some(asio::buffer(buf), asio::bind_cancellation_slot(d.signal.slot(), kTuple));
    if (ec || n == 0 || d.stop) break;
    if (!co_await write_all_deadline(to, buf.data(), n, d)) break;
  }
  // Marks the end first and then wakes the watcher, which returns on seeing the flag; direction()
  // cannot go on until both have finished.
  d.ended = true;
  d.watchdog.cancel();
  boost::system::error_code ignored;
  // Closes just the sending side, so the receiver sees end of stream while data may still flow the
  // other way. An error is ignored because the peer may already have closed the socket.
  to.shutdown(asio::socket_base::shutdown_send, ignored);
}

// One direction, then at most the drain for the other one.
template <class Reader, class Writer>
asio::awaitable<void> direction(Reader& from, Writer& to, Direction& self, Direction& other,
                                asio::steady_timer& drain) {
  using namespace asio::experimental::awaitable_operators;
  // Joins the pump with its watcher. Suppose the agent's side ends first: its direction finds the
  // other still running and starts the drain. If the destination finishes in time, its direction
  // sees this one ended and cancels the timer; otherwise the drain expires and the destination's
  // pending operation is cancelled.
  co_await (pump(from, to, self) && watch(self));
  if (other.ended) {
    drain.cancel();  // the other direction waits in its drain: it may end now
    co_return;
  }
  drain.expires_after(kRelayDrain);
  co_await drain.async_wait(kTuple);
  // The wait ends either by expiry or by the other direction's cancel, and its error code is not
  // looked at: the ended flag tells the two cases apart.
  if (!other.ended) {
    other.stop = true;
    other.signal.emit(asio::cancellation_type::terminal);
  }
}

asio::awaitable<void> relay(LocalSocket& agent, TcpSocket& outbound) {
  using namespace asio::experimental::awaitable_operators;
  RelayState st(co_await asio::this_coro::executor);
  co_await (direction(agent, outbound, st.up, st.down, st.drain) &&
            direction(outbound, agent, st.down, st.up, st.drain));
}

// ---- Connection --------------------------------------------------------------

struct Decision {
  std::uint8_t reply = 0;
  std::string_view reason;
  std::optional<IpAddress> resolved;
};

// Steps from the literal check to the dial: the connected outbound socket
// and the address dialled, or the refusal.
asio::awaitable<std::expected<std::pair<TcpSocket, IpAddress>, Decision>> decide_and_dial(const BrokerState& st,
                                                                                          const ConnectRequest& req) {
  // Refuses literals before the policy lookup, so an address can't be requested directly even if a
  // lane lists it as a host. The second test catches a literal sent in the host name field.
  if (req.literal || vesk_url::parse_ip_literal(req.host))
    co_return std::unexpected(Decision{kRepNotAllowed, "literal_ip_not_permitted", std::nullopt});
  // Checked before resolving, so a host outside the policy causes no DNS lookup.
  auto endpoints = find_host_endpoints(st.lanes, req.host, req.port);
  if (endpoints.empty()) co_return std::unexpected(Decision{kRepNotAllowed, "host_not_in_policy", std::nullopt});

  const auto resolve_started = Clock::now();
  // Two layers: the outer value is absent when the time limit passed, the inner one holds either
  // the resolver's error or the addresses. They are tested in that order to give separate reasons.
  auto resolved = co_await brelk::async::with_timeout(st.resolver->resolve(req.host, req.port), kResolveLimit);
  // A lookup cut short by the deadline may answer with its own cancellation:
  // that is the deadline all the same.
  if (!resolved || (!*resolved && Clock::now() - resolve_started >= kResolveLimit)) co_return std::unexpected(Decision{kRepHostUnreachable, "resolve_timeout", std::nullopt});
  if (!*resolved) co_return std::unexpected(Decision{kRepHostUnreachable, "resolve_failed", std::nullopt});
  const auto& addresses = **resolved;
  if (addresses.empty()) co_return std::unexpected(Decision{kRepHostUnreachable, "resolve_empty", std::nullopt});

  std::optional<asio::ip::tcp::endpoint> chosen;
  IpAddress last_tried;
  // Takes the first acceptable address in resolver order. An address outside the deny ranges
  // passes at once; one inside needs a matching network in allowed_ips of an endpoint found for
  // this host and port. If the first address is denied without a grant and the second has one, the
  // second is chosen and a third is never examined.
  for (const auto& ep : addresses) {
    const IpAddress canonical = canonicalize_ip(ep.address());
    last_tried = canonical;
    bool ok = !in_deny_range(canonical);
    for (std::size_t i = 0; !ok && i < endpoints.size(); ++i)
      for (const auto& grant : endpoints[i]->allowed_ips) {
        // A grant that does not parse matches nothing, so it cannot open a denied range.
        auto net = parse_network(grant);
        if (net && network_contains(*net, canonical)) {
          ok = true;
          break;
        }
      }
    if (ok) {
      // Exactly the address that was checked, at the port the resolver gave.
      chosen = asio::ip::tcp::endpoint(canonical, ep.port());
      break;
    }
  }
  if (!chosen) co_return std::unexpected(Decision{kRepHostUnreachable, "ssrf_private_address_refused", last_tried});

  TcpSocket out(co_await asio::this_coro::executor);
  const Decision dial_failed{kRepHostUnreachable, "dial_failed", chosen->address()};
  // Opened explicitly because async_connect on a closed socket would open it by itself and bypass
  // open_cloexec. If the dial then fails, the remaining resolved addresses are not tried.
  if (brelk::open_cloexec(out, chosen->protocol())) co_return std::unexpected(dial_failed);
  auto dialled = co_await brelk::async::with_timeout(out.async_connect(*chosen, kTuple), kDialLimit);
  if (!dialled || std::get<0>(*dialled)) co_return std::unexpected(dial_failed);
  co_return std::pair{std::move(out), chosen->address()};
}

asio::awaitable<void> serve_connection(LocalSocket socket, std::shared_ptr<const BrokerState> st,
                                       std::uint32_t peer_uid) {
  // This limit covers the whole handshake, on top of the limit for a single read or write; a
  // client that answers each step just in time is still cut off. A timeout here closes the
  // connection with no reply and no record.
  auto handshake = co_await brelk::async::with_timeout(read_greeting_and_request(socket), kHandshakeLimit);
  if (!handshake) co_return;
  if (auto* refusal = std::get_if<ProtocolRefusal>(&*handshake)) {
    co_await send_reply(socket, refusal->reply);
    audit(st->agent_id, peer_uid, "", 0, refusal->atyp, "deny", refusal->reason, std::nullopt);
    co_return;
  }
  auto* req = std::get_if<ConnectRequest>(&*handshake);
  if (!req) co_return;
  // The cleaned host is for the records alone; the policy decision and the lookup use the host as
  // received.
  const std::string audit_host = sanitize_for_audit(req->host, kAuditHostLimit);
  auto dialled = co_await decide_and_dial(*st, *req);
  if (!dialled) {
    co_await send_reply(socket, dialled.error().reply);
    audit(st->agent_id, peer_uid, audit_host, req->port, req->atyp, "deny", dialled.error().reason,
          dialled.error().resolved);
    co_return;
  }
  // Success is reported after the outbound connection stands, since the client starts sending its
  // own data once it reads this reply. If the reply cannot be delivered, neither the relay nor the
  // "allow" record follows.
  if (!co_await send_reply(socket, kRepSucceeded)) co_return;
  audit(st->agent_id, peer_uid, audit_host, req->port, req->atyp, "allow", "relay_started", dialled->second);
  co_await relay(socket, dialled->first);
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted || e.code() == asio::experimental::error::channel_cancelled;
}

// The last stop for exceptions of a connection. The process permit and the admitted connection
// live in this coroutine's frame, so they are released when it ends, whichever way it ends. The
// system_error handler must precede the std::exception one, which would otherwise catch
// cancellations too and log them as failures.
asio::awaitable<void> handle_connection(vesk_ipc::server::Admitted admitted, std::shared_ptr<const BrokerState> st) {
  // The broker's own permit is held by the skeleton; without one of the
  // process's as well the connection is closed at once, unanswered and
  // unrecorded, like one over the broker's cap.
  auto process_permit = process_permits()->try_acquire();
  if (!process_permit) co_return;
  std::string failure;
  try {
    co_await serve_connection(std::move(admitted.socket), std::move(st), admitted.peer.uid);
    co_return;
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) co_return;  // the broker is being stopped
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A failure of one connection never reaches the others or the loop.
  log::error(kLogTarget, "egress broker connection task panicked: " + failure);
}

// Takes the task group as a shared pointer because serve() gets just a reference to it, and the
// group must outlive the loop.
asio::awaitable<void> run_accept_loop(asio::local::stream_protocol::acceptor acceptor,
                                      std::shared_ptr<const BrokerState> st,
                                      std::shared_ptr<brelk::async::TaskGroup> tasks) {
  vesk_ipc::server::ServerOptions options(vesk_ipc::peer_auth::PeerGate::uid(st->agent_uid));
  options.permit_cap = kBrokerConnections;
  options.on_accept_failure = vesk_ipc::server::AcceptFailure::PauseAndRetry;
  vesk_ipc::server::ServerHooks hooks;
  hooks.accept_failed = [](const boost::system::error_code& ec) {
    log::error(kLogTarget, "egress broker accept error: " + brelk::os_error_text(ec));
  };
  // Peers turned away before the handshake are recorded with an empty host and port 0, as no
  // request was read. kUnknownUid stands in when the credentials could not be obtained.
  hooks.refused = [st](const vesk_ipc::peer_auth::PeerAuthError& e) {
    if (e.kind() == vesk_ipc::peer_auth::PeerAuthError::Kind::PeerCredUnavailable)
      audit(st->agent_id, kUnknownUid, "", 0, 0, "deny", "peer_cred_unavailable", std::nullopt);
    else
      audit(st->agent_id, e.actual(), "", 0, 0, "deny", "peer_uid_mismatch", std::nullopt);
  };
  vesk_ipc::server::ConnectionHandler handler = [st](vesk_ipc::server::Admitted a) {
    return handle_connection(std::move(a), st);
  };
  co_await vesk_ipc::server::serve(std::move(acceptor), std::move(options), std::move(hooks), std::move(handler),
                                   *tasks);
}

}  // namespace

asio::awaitable<ResolveResult> SystemResolver::resolve(std::string host, std::uint16_t port) {
  co_return co_await brelk::async::resolve_tcp(std::move(host), port, requester_);
}

Broker::Broker(std::shared_ptr<brelk::async::TaskGroup> tasks) : tasks_(std::move(tasks)) {}
Broker::Broker(Broker&&) noexcept = default;
// Stops this broker's own tasks before taking over the other's; replacing the pointer alone would
// leave them running. The moved-from broker has a null tasks_, so its destructor does nothing.
Broker& Broker::operator=(Broker&& other) noexcept {
  if (this != &other) {
    abort();
    tasks_ = std::move(other.tasks_);
  }
  return *this;
}
Broker::~Broker() { abort(); }

// Cancelling is explicit because the accept loop holds its own reference to the group: dropping
// tasks_ would neither destroy the group nor end the loop.
void Broker::abort() {
  if (tasks_) tasks_->cancel_all();
}

std::size_t process_permits_available() { return process_permits()->available(); }

std::expected<Broker, brelk::Error> start(const asio::any_io_executor& ex, BrokerSettings settings) {
  if (auto limit = brelk::raise_open_files_limit_once(); !limit)
    log::warn(kLogTarget, "could not read the open-files limit", {log::field("error", limit.error().message())});
  auto resolver = settings.resolver ? settings.resolver
                                    : std::make_shared<SystemResolver>("the egress broker of agent " + settings.agent_id);
  const brelk::env::Snapshot no_settings;
  init_console_sink(ex, settings.settings ? *settings.settings : no_settings);
  // Runs before the socket path is touched, so a refused configuration leaves any existing socket
  // in place.
  if (auto ok = check_allowed_ips(settings.lanes); !ok) return std::unexpected(std::move(ok.error()));

  const std::string& path = settings.socket_path;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at the path also counts as present
  // and is removed rather than getting in the way of the bind. A path with a live listener, or one
  // whose state can't be determined, stops the start instead.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec) {
    auto live = vesk_proc_hardening::socket_has_a_live_listener(path);
    if (!live) return std::unexpected(brelk::Error("egress broker socket: " + live.error().message()));
    if (*live)
      return std::unexpected(brelk::Error("egress broker socket " + path +
                                          " is live (something answered); refusing to displace it"));
    std::filesystem::remove(path, ec);  // a stale socket or any other file
  }
  auto listener = vesk_proc_hardening::bind_peer_owned_uds(path, settings.agent_uid);
  if (!listener) return std::unexpected(brelk::Error(listener.error().message()));
  auto acceptor = vesk_proc_hardening::into_asio_acceptor(ex, std::move(*listener));
  if (!acceptor) return std::unexpected(brelk::Error(acceptor.error().message()));

  // Moves out of settings, so agent_id and lanes must not be read from it after this point.
  auto st = std::make_shared<const BrokerState>(
      BrokerState{std::move(resolver), std::move(settings.agent_id), std::move(settings.lanes), settings.agent_uid});
  auto tasks = std::make_shared<brelk::async::TaskGroup>(ex);
  tasks->spawn(run_accept_loop(std::move(*acceptor), st, tasks));
  return Broker(std::move(tasks));
}

}  // namespace vesk_supervisor::egress_broker
