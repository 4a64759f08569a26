// The relay sockets: the kit's accept skeleton (peer gate, permit cap,
// hello) with the relay's own lines, and the frame loop of one connection.
#include <cerrno>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/secret.hpp"
#include "ipc/framing.hpp"
#include "ipc/server.hpp"
#include "proc_hardening/peer_gate.hpp"
#include "supervisor/as_relay.hpp"

namespace vesk_supervisor::as_relay {

namespace log = brelk::log;
namespace asio = boost::asio;

namespace relay_socket {
namespace {

namespace relay_msg = vesk_ipc::messages::relay;
using vesk_ipc::peer_auth::PeerAuthError;

// Both kinds go to the audit target, but with different fields: when the peer's credential could
// not be read there is no uid to report, so that branch logs the system's error text and returns
// before e.actual() is used.
void log_peer_refusal(const PeerAuthError& e, const SupervisorListener& l) {
  if (e.kind() == PeerAuthError::Kind::PeerCredUnavailable) {
    log::warn(log::kAuditTarget, fmt::format("{}: peer credential unavailable, refusing: {}", l.label, e.os_text()),
              {log::field("agent", l.agent), log::field("expected_uid", l.expected_uid)});
    return;
  }
  log::warn(log::kAuditTarget, fmt::format("{}: refused connection from unauthorized uid", l.label),
            {log::field("agent", l.agent), log::field("peer_uid", e.actual()),
             log::field("expected_uid", l.expected_uid)});
}

void log_ended(const SupervisorListener& l) {
  log::info(kGraphTarget, fmt::format("{} IPC disconnected — waiting for reconnect", l.label),
            {log::field("agent", l.agent)});
}

// Writes one reply frame; the payload may carry what the upstream answered
// (registration material), so it is wiped whatever the write did.
asio::awaitable<bool> write_reply(vesk_ipc::server::Socket& socket, std::vector<std::uint8_t> payload) {
  // The payload was taken by value, so the coroutine's frame keeps the bytes alive while the write
  // is suspended. The wipe has to stay behind this wait, or the peer would be sent wiped bytes.
  auto written = co_await vesk_ipc::framing::write_frame(socket, relay_msg::type::kReply, payload);
  brelk::secure_wipe(payload.data(), payload.size());
  co_return written.has_value();
}

// The frame loop of one admitted connection.
asio::awaitable<void> serve_connection(vesk_ipc::server::Admitted admitted,
                                       std::shared_ptr<const SupervisorListener> l) {
  auto& socket = admitted.socket;
  log::info(kGraphTarget, fmt::format("{} IPC connected", l->label), {log::field("agent", l->agent)});
  // Counts for this connection alone. The first request finds 0, sets 1 and is answered; a second
  // one finds 1, gets kStatusBudgetSpent and the loop ends. A new connection starts again from 0.
  std::uint64_t served = 0;
  for (;;) {
    auto frame = co_await vesk_ipc::framing::read_frame(socket);
    if (!frame) break;
    // A frame of another type gets no reply and spends no budget; the loop simply reads the next
    // one.
    if (frame->type != relay_msg::type::kRequest) continue;
    if (served != 0) {
      log::warn(kGraphTarget, "as_relay_budget_exhausted: refusing further relays on this connection",
                {log::field("agent", l->agent), log::field("served", served),
                 log::field("budget", kRelayBudget)});
      co_await write_reply(socket, relay_msg::encode_reply(relay_msg::kStatusBudgetSpent));
      break;
    }
    // Counted before any check, so a refused request spends the budget too.
    served = 1;
    std::vector<std::uint8_t> reply;
    if (!l->context) {
      // Answered at once: a child left waiting would only learn of the
      // refusal when its own deadline ran out.
      log::warn(kGraphTarget, "AS relay requested but no [registration] is configured — refusing",
                {log::field("agent", l->agent)});
      reply = relay_msg::encode_reply(relay_msg::kStatusRefused);
    } else {
      // No further frame of this connection is read until the relay has finished, so its requests
      // can't overlap.
      auto relayed = co_await handle_relay_request(*l->context, frame->payload);
      if (relayed) {
        reply = std::move(*relayed);
      } else {
        // The reason stays in the log. The peer gets kStatusRefused, the same status as when there
        // is no context, so the reply alone doesn't tell the two cases apart.
        log::warn(kGraphTarget, "AS relay refused",
                  {log::field("agent", l->agent), log::field("error", relayed.error().message())});
        reply = relay_msg::encode_reply(relay_msg::kStatusRefused);
      }
    }
    if (!co_await write_reply(socket, std::move(reply))) break;
  }
  // Each break above leads here: a failed read, a failed write and a spent budget share one log
  // line and one close. The error_code overload keeps close from throwing.
  log_ended(*l);
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Fills in the options and hooks, then stays suspended for as long as the server runs. The hooks
// and the handler copy the shared_ptr, so the listener's settings last while one of them still
// holds it. tasks is a plain reference and must outlive this coroutine.
asio::awaitable<void> accept_task(vesk_ipc::server::Acceptor acceptor, std::shared_ptr<const SupervisorListener> l,
                                  brelk::async::TaskGroup& tasks) {
  namespace srv = vesk_ipc::server;
  srv::ServerOptions options(srv::PeerGate::uid(l->expected_uid));
  options.handshake = srv::HandshakeStep{vesk_ipc::handshake::IpcRole::Supervisor, kHandshakeTimeout, std::nullopt};
  options.permit_cap = kConnectionLimit;
  // A failed accept doesn't end the listener. With the 100 ms pause, a failure that keeps
  // repeating is retried about ten times a second at most instead of spinning.
  options.on_accept_failure = srv::AcceptFailure::PauseAndRetry;
  options.accept_retry_pause = std::chrono::milliseconds(100);
  srv::ServerHooks hooks;
  hooks.accept_failed = [l](const boost::system::error_code& ec) {
    // EMFILE is this process's own descriptor limit, ENFILE the system-wide one; the flag sets
    // both apart from other accept errors in the log.
    const bool out_of_fds = ec.value() == EMFILE || ec.value() == ENFILE;
    log::error(kGraphTarget, fmt::format("{} accept error: {}", l->label, brelk::os_error_text(ec)),
               {log::field("agent", l->agent), log::field("out_of_fds", out_of_fds)});
  };
  hooks.throttled = [l] {
    log::warn(kGraphTarget,
              fmt::format("{} at its concurrent-connection limit — refusing this peer instead of growing an "
                          "unbounded task set",
                          l->label),
              {log::field("agent", l->agent), log::field("limit", std::uint64_t{kConnectionLimit})});
  };
  hooks.refused = [l](const PeerAuthError& e) { log_peer_refusal(e, *l); };
  hooks.handshake_timed_out = [l](const vesk_ipc::peer_auth::PeerCredentials&) {
    log::warn(kGraphTarget, fmt::format("{} handshake timed out — dropping the connection", l->label),
              {log::field("agent", l->agent),
               log::field("timeout_secs", static_cast<std::uint64_t>(kHandshakeTimeout.count()))});
  };
  hooks.handshake_failed = [l](const vesk_ipc::peer_auth::PeerCredentials&, const vesk_ipc::IpcError& e) {
    log::warn(kGraphTarget, fmt::format("{} handshake failed: {}", l->label, e.message()),
              {log::field("agent", l->agent)});
  };
  // Each connection's coroutine gets its own copy of l, so it doesn't depend on the lambda's
  // capture while suspended.
  srv::ConnectionHandler handler = [l](srv::Admitted admitted) { return serve_connection(std::move(admitted), l); };
  // Every argument named: GCC 12 destroys some temporaries of an awaited
  // call's arguments twice.
  auto serving = srv::serve(std::move(acceptor), std::move(options), std::move(hooks), std::move(handler), tasks);
  co_await std::move(serving);
}

}  // namespace
}  // namespace relay_socket

bool authorize_supervisor_peer(const boost::asio::local::stream_protocol::socket& socket, std::uint32_t expected_uid,
                               std::string_view agent, std::string_view label) {
  auto peer = vesk_ipc::peer_auth::PeerGate::uid(expected_uid).check(socket);
  if (peer) return true;
  // This record is built just for the log call, which reads the label, the agent and the expected
  // uid; that is why its context can be null.
  relay_socket::log_peer_refusal(peer.error(), SupervisorListener{std::string(agent), label, nullptr, expected_uid});
  return false;
}

// Success means the accept loop was spawned, not that a peer has connected; later trouble shows up
// in the log. Setup errors are returned before the spawn and quote the label and agent, so spec
// may be moved only after the last of them.
std::expected<void, brelk::Error> serve_supervisor_listener(const boost::asio::any_io_executor& executor,
                                                            brelk::async::TaskGroup& tasks,
                                                            vesk_proc_hardening::UnixListener listener,
                                                            SupervisorListener spec) {
  auto acceptor = vesk_proc_hardening::into_asio_acceptor(executor, std::move(listener));
  if (!acceptor)
    return std::unexpected(brelk::Error(
        fmt::format("{} listener for agent {}: {}", spec.label, spec.agent, acceptor.error().message())));
  boost::system::error_code ec;
  acceptor->non_blocking(true, ec);
  if (ec)
    return std::unexpected(
        brelk::Error(fmt::format("{} listener for agent {}: {}", spec.label, spec.agent, brelk::os_error_text(ec))));
  auto l = std::make_shared<const SupervisorListener>(std::move(spec));
  tasks.spawn(relay_socket::accept_task(std::move(*acceptor), std::move(l), tasks));
  return {};
}

}  // namespace vesk_supervisor::as_relay
