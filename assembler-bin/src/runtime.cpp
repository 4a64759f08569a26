#include "assembler_bin/runtime.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "assembler/flight_http.hpp"
#include "common/async_contain.hpp"
#include "common/async_daemon.hpp"
#include "common/async_flag.hpp"
#include "common/async_oneshot.hpp"
#include "common/async_task_group.hpp"
#include "common/async_runtime.hpp"
#include "common/async_select.hpp"
#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/log.hpp"
#include "daemon_state.hpp"
#include "ipc/backoff.hpp"
#include "ipc/handshake.hpp"
#include "ipc/server.hpp"
#include "ipc/supervisor_link.hpp"
#include "proc_hardening/env.hpp"
#include "proc_hardening/harden.hpp"
#include "proc_hardening/peer_gate.hpp"
#include "proc_hardening/socket.hpp"

namespace vesk_assembler_bin::runtime {

namespace {

namespace log = brelk::log;
namespace framing = vesk_ipc::framing;
namespace sup = vesk_ipc::messages::supervisor;
namespace link = vesk_ipc::supervisor_link;
namespace server = vesk_ipc::server;
using vesk_ipc::handshake::IpcRole;
using Acceptor = asio::local::stream_protocol::acceptor;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTqsQueue = 8;

// Reads whole frames from the JIT into the channel, so that a wait that
// loses a select never drops a half-read frame. The read error that ends the
// link is the last entry.
asio::awaitable<void> tqs_reader(std::shared_ptr<Socket> socket, std::shared_ptr<TqsFrames> frames) {
  for (;;) {
    auto frame = co_await framing::read_frame(*socket);
    const bool ended = !frame.has_value();
    try {
      if (!co_await frames->send(std::move(frame))) break;
    } catch (const boost::system::system_error&) {
      break;
    }
    if (ended) break;
  }
  frames->close();
}

// One tool call read from an agent connection, for the main loop's single
// pipeline. The connection's task waits until `done` is dropped (once the
// call has been answered), so the connection counts against the socket's
// cap until then.
struct AgentJob {
  std::shared_ptr<Socket> socket;
  std::optional<am::AgentToAssemblerMessage> message;
  std::shared_ptr<brelk::async::OneshotSender<bool>> done;
};
using AgentJobs = brelk::async::Channel<AgentJob>;

// The agent's connection, after the gate: hello (the peer must be an agent)
// and one request within 10 s, read here, beside the main loop, so a slow or
// silent agent holds only its own connection; then the request waits its
// turn for the pipeline on the loop's strand (`home`).
asio::awaitable<void> read_agent_call(Socket agent, asio::any_io_executor home, std::shared_ptr<AgentJobs> jobs) {
  const auto started = Clock::now();
  log::debug(kTarget, "agent connected");
  server::HandshakeStep step{IpcRole::Assembler, kAgentLimit, IpcRole::Agent};
  auto hello = co_await server::run_handshake(agent, step);
  if (!hello) {
    // A peer that hung up before its hello has failed it too, even when it
    // only looked at who answers (the attach proxy's check at its start).
    log::warn(kTarget, "agent handshake failed: " + (hello.error().timed_out() ? std::string("timed out after 10 s")
                                                                               : hello.error().error->message()));
    co_return;
  }
  const auto left = kAgentLimit - (Clock::now() - started);
  const auto rest = std::max(left, Clock::duration(std::chrono::milliseconds(1)));
  auto frame = co_await framing::read_frame(agent, framing::ReadDeadlines{rest, rest});
  if (!frame) {
    log::warn(kTarget, "agent request error: " + (framing::missed_deadline(frame.error()) ? std::string("timed out after 10 s")
                                                                                           : frame.error().message()));
    co_return;
  }
  auto parsed = am::parse_agent_to_assembler(frame->type, frame->payload.span());
  if (!parsed) {
    log::warn(kTarget, "agent request error: " + parsed.error().message());
    co_return;
  }
  // The pipeline writes the answer from the loop's strand: the connection
  // moves there, unless it was accepted there.
  std::shared_ptr<Socket> socket;
  if (agent.get_executor() == home) {
    socket = std::make_shared<Socket>(std::move(agent));
  } else {
    boost::system::error_code ec;
    const int fd = agent.release(ec);
    if (ec) co_return;
    socket = std::make_shared<Socket>(home);
    socket->assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return;
    }
  }
  auto [done, answered] = brelk::async::oneshot<bool>(co_await asio::this_coro::executor);
  AgentJob job{std::move(socket), std::move(*parsed), std::make_shared<brelk::async::OneshotSender<bool>>(std::move(done))};
  if (!co_await jobs->send(std::move(job))) co_return;
  (void)co_await answered.receive();
}

// The agent socket under the kit's skeleton: uid gate before any byte, at
// most kMaxAgentConnections at once, accepts paused (not ended) while
// descriptors run out.
asio::awaitable<void> serve_agents(Acceptor listener, std::uint32_t agent_uid, asio::any_io_executor home,
                                   std::shared_ptr<AgentJobs> jobs, brelk::async::TaskGroup& group) {
  server::ServerOptions options(vesk_ipc::peer_auth::PeerGate::uid(agent_uid));
  options.permit_cap = kMaxAgentConnections;
  options.on_accept_failure = server::AcceptFailure::PauseAndRetry;
  auto hooks = server::logged_hooks({std::string(kTarget), "agent", "agent socket", kMaxAgentConnections});
  hooks.refused = [](const vesk_ipc::peer_auth::PeerAuthError& e) {
    log::warn(log::kAuditTarget, "agent socket: peer UID mismatch — connection REJECTED",
              {log::field("reason", e.message(vesk_ipc::peer_auth::Wording::expected("expected agent UID")))});
  };
  server::ConnectionHandler handler = [agent_uid, home, jobs](server::Admitted admitted) {
    if (log::enabled(log::Level::Debug, kPeerTarget))
      log::debug(kPeerTarget, "assembler agent-socket peer authenticated",
                 {log::field("peer_uid", std::uint64_t{admitted.peer.uid}),
                  log::field("peer_pid", std::int64_t{admitted.peer.pid}),
                  log::field("expected_uid", std::uint64_t{agent_uid})});
    return read_agent_call(std::move(admitted.socket), home, jobs);
  };
  auto serving = server::serve(std::move(listener), std::move(options), std::move(hooks), std::move(handler), group);
  co_await std::move(serving);
}

enum class Pass { Continue, Shutdown };

Pass on_tqs_frame(DaemonState& state, framing::Result<framing::Frame>& frame) {
  if (!frame) {
    if (frame.error().kind() == IpcError::Kind::ConnectionClosed) log::info(kTarget, "TQS connection closed");
    else log::error(kTarget, "TQS read error: " + frame.error().message());
    return Pass::Shutdown;
  }
  auto parsed = am::parse_tqs_to_assembler(frame->type, frame->payload.span());
  if (!parsed) {
    log::warn(kTarget, "invalid TQS message: " + parsed.error().message());
    return Pass::Continue;
  }
  if (apply_out_of_band(state, *parsed)) return Pass::Continue;
  auto& v = parsed->value;
  if (auto* d = std::get_if<am::TokenDelivery>(&v)) {
    log::debug(kTarget, "token delivered from TQS", {log::field("token_len", std::uint64_t{d->token_bytes.size()})});
    drop_pending_token(state);
    state.pending_token = std::move(*d);
  } else if (auto* r = std::get_if<am::RequestRejected>(&v)) {
    log::warn(kTarget, "unsolicited RequestRejected from TQS on async channel — dropping",
              {log::field("jit_reason", r->reason)});
  } else if (auto* p = std::get_if<am::PendingReply>(&v)) {
    log::warn(kTarget, "unsolicited PendingReply from TQS on async channel — dropping",
              {log::field("pending_id", p->pending_id)});
  } else {
    log::warn(kTarget, "unsolicited PollResult from TQS on async channel — dropping");
  }
  return Pass::Continue;
}

asio::awaitable<Pass> on_supervisor(link::SupervisorLink& supervisor, link::Incoming& incoming, Clock::time_point start) {
  if (auto* end = std::get_if<link::ReadEnd>(&incoming)) {
    if (end->error.kind() == IpcError::Kind::ConnectionClosed) log::info(kTarget, "supervisor connection closed");
    else log::error(kTarget, "supervisor read error: " + end->error.message());
    co_return Pass::Shutdown;
  }
  if (auto* bad = std::get_if<link::Invalid>(&incoming)) {
    log::warn(kTarget, "unknown supervisor message type", {log::field("msg_type", unsigned{bad->type})});
    co_return Pass::Continue;
  }
  if (std::holds_alternative<sup::SupervisorResponse>(incoming)) {
    log::warn(kTarget, "unexpected response on supervisor channel");
    co_return Pass::Continue;
  }
  const auto& request = std::get<sup::SupervisorRequest>(incoming);
  link::RequestHandler handler = [start](const sup::SupervisorRequest& r) -> std::optional<sup::SupervisorResponse> {
    if (std::holds_alternative<sup::StatusQuery>(r.value)) return link::status_report(start);
    if (auto* s = std::get_if<sup::Shutdown>(&r.value)) {
      log::info(kTarget, "shutdown requested", {log::field("grace_period_ms", unsigned{s->grace_period_ms})});
      return sup::SupervisorResponse{sup::Acknowledged{}};
    }
    if (std::holds_alternative<sup::Restart>(r.value)) {
      log::info(kTarget, "restart requested");
      return sup::SupervisorResponse{sup::Acknowledged{}};
    }
    log::debug(kTarget, "unhandled supervisor request in assembler");
    return std::nullopt;
  };
  auto end = co_await supervisor.answer(request, handler);
  if (!end) co_return Pass::Continue;
  if (end->reason == link::LinkEnd::Reason::WriteError)
    log::error(kTarget, "supervisor write error: " + (end->error ? end->error->message() : std::string()));
  co_return Pass::Shutdown;
}


// Serves one call to its end. A SIGTERM does not cut it short: the agent
// would go unanswered and an answer already on its way from upstream would
// be lost. The call's own deadlines bound it (and the supervisor's grace the
// rest); the main loop sees the flag once it has returned. A call that fails
// by an exception (or by one escaping its operations) ends alone: its
// connection is closed unanswered, mid-answer as it may be, and the next
// call is served.
asio::awaitable<void> run_call(DaemonState& state, AgentJob& job) {
  std::expected<void, IpcError> served;
  std::exception_ptr failure;
  try {
    served = co_await brelk::async::contained(handle_agent_message(std::move(*job.message), *job.socket, state));
  } catch (...) {
    failure = std::current_exception();
  }
  boost::system::error_code ignored;
  job.socket->close(ignored);
  job.done.reset();
  if (failure) {
    log::error(kTarget, "agent call failed: " + brelk::async::describe_failure(failure) + "; connection closed");
    co_return;
  }
  if (!served) log::warn(kTarget, "agent request error: " + served.error().message());
}

asio::awaitable<void> main_loop(DaemonState& state, link::SupervisorLink& supervisor, AgentJobs& jobs,
                                const brelk::async::ShutdownFlag& flag, Clock::time_point start) {
  for (;;) {
    // The waits that lose are cancelled every pass: they report it rather
    // than throw.
    auto picked = co_await brelk::async::select(flag.wait_or_cancelled(), jobs.receive_or_cancelled(),
                                                supervisor.receive_or_cancelled(),
                                                state.tqs_frames->receive_or_cancelled());
    if (picked.first == 0) {
      log::info(kTarget, "shutdown signal received; initiating graceful shutdown");
      co_return;
    }
    // Values that completed alongside the winner are handled in this pass
    // too, never lost.
    if (auto& f = picked.get<3>(); f) {
      if (!*f) {
        log::info(kTarget, "TQS connection closed");
        co_return;
      }
      if (on_tqs_frame(state, **f) == Pass::Shutdown) co_return;
    }
    if (auto& s = picked.get<2>(); s) {
      if (co_await on_supervisor(supervisor, *s, start) == Pass::Shutdown) co_return;
    }
    if (auto& j = picked.get<1>(); j && *j) co_await run_call(state, **j);
    if (state.tqs_end) {
      if (state.tqs_end->kind() == IpcError::Kind::ConnectionClosed) log::info(kTarget, "TQS connection closed");
      else log::error(kTarget, "TQS read error: " + state.tqs_end->message());
      co_return;
    }
    if (state.tqs_unanswered) {
      log::error(kTarget, "TQS did not answer within 30 s — shutting down so a late answer cannot pass for another call's");
      co_return;
    }
    if (flag.is_set()) {
      log::info(kTarget, "shutdown signal received; initiating graceful shutdown");
      co_return;
    }
  }
}

// The agent listener: adopted from the descriptor the supervisor passed, or
// bound at the configured path. A socket file left by an assembler that was
// killed is replaced; a live listener or a file of another kind refuses the
// start.
std::expected<Acceptor, std::string> agent_listener(const asio::any_io_executor& ex, const std::string& path) {
  namespace ph = vesk_proc_hardening;
  auto adopted = ph::adopt_inherited_unix_listener(brelk::vars::VESK_ASSEMBLER_AGENT_LISTEN_FD);
  if (!adopted) return std::unexpected("inherited agent listener rejected: " + adopted.error().message());
  if (*adopted) {
    auto acceptor = ph::into_asio_acceptor(ex, std::move(**adopted));
    if (!acceptor) {
      // The non-blocking switch names its step itself; anything else failed
      // to register the descriptor with the event loop.
      const std::string& why = acceptor.error().message();
      return std::unexpected("inherited agent listener " +
                             (why.starts_with(ph::kSetNonblockingStep) ? why : "from_std: " + why));
    }
    log::info(kTarget, "adopted the root-bound agent listener");
    return std::move(*acceptor);
  }
  auto bound = ph::bind_unix_listener(path, std::nullopt, ph::ExistingSocketFile::ReplaceStale);
  if (!bound) return std::unexpected("failed to bind agent socket " + path + ": " + bound.error().message());
  auto acceptor = ph::into_asio_acceptor(ex, std::move(*bound));
  if (!acceptor) {
    ::unlink(path.c_str());
    return std::unexpected("failed to bind agent socket " + path + ": " + acceptor.error().message());
  }
  return std::move(*acceptor);
}

}  // namespace

asio::awaitable<std::uint8_t> run_inner(std::vector<std::string>) {
  namespace ph = vesk_proc_hardening;
  log::info(kTarget, "vesk-assembler starting (version 0.2.7)");
  auto enforced = ph::hardening_enforced();
  if (!enforced) {
    log::error(kTarget, enforced.error().message());
    co_return 1;
  }
  if (auto h = ph::harden_startup("assembler", *enforced); !h) {
    log::error(log::kAuditTarget, "startup hardening failed: " + h.error().message());
    co_return 1;
  }
  const auto start = Clock::now();
  auto config = vesk_assembler::AssemblerConfig::from(brelk::env::Snapshot::capture());
  if (!config) {
    log::error(kTarget, "configuration error: " + config.error().message());
    co_return 1;
  }
  auto agent_uid = ph::require_peer_uid(brelk::vars::VESK_ASSEMBLER_PEER_AGENT_UID, *enforced);
  if (!agent_uid) {
    log::error(log::kAuditTarget, "peer-UID resolve failed: " + agent_uid.error().message());
    co_return 1;
  }
  auto supervisor = co_await link::SupervisorLink::open(config->supervisor_sock, IpcRole::Assembler);
  if (!supervisor) {
    if (supervisor.error().step == link::SupervisorLink::Step::Connect)
      log::error(kTarget, "failed to connect to supervisor: " + supervisor.error().text);
    else
      log::error(kTarget, "supervisor handshake failed: " + supervisor.error().text);
    co_return 1;
  }
  log::info(kTarget, "supervisor handshake complete");
  auto tqs = co_await vesk_ipc::backoff::connect_with_backoff("TQS", config->tqs_sock,
                                                              vesk_assembler::upstream_deadline(*config), kTarget);
  if (!tqs) {
    log::error(kTarget, tqs.error().text());
    co_return 1;
  }
  auto ex = co_await asio::this_coro::executor;
  DaemonState state;
  state.tqs = std::make_shared<Socket>(std::move(*tqs));
  {
    auto hello = co_await vesk_ipc::handshake::perform_handshake(*state.tqs, IpcRole::Assembler);
    std::expected<void, IpcError> role;
    if (hello) role = vesk_ipc::handshake::require_peer_role(*hello, IpcRole::Tqs);
    if (!hello || !role) {
      log::error(kTarget, "TQS handshake failed: " + (hello ? role.error() : hello.error()).message());
      co_return 1;
    }
  }
  log::info(kTarget, "TQS handshake complete");
  auto listener = agent_listener(ex, config->agent_sock);
  if (!listener) {
    log::error(kTarget, listener.error());
    co_return 1;
  }
  log::info(kTarget, "listening for agent connections", {log::field("agent_sock", config->agent_sock)});
  state.config = std::move(*config);
  state.http_options = vesk_assembler::flight_client_options(state.config.http_timeout);
  if (state.config.eib_sock) {
    state.eib.emplace(*state.config.eib_sock);
    log::info(kTarget, "EIB client configured; OAuth-protected destinations supported",
              {log::field("eib_sock", *state.config.eib_sock)});
  } else {
    log::info(kTarget, "no EIB client configured; OAuth-protected destinations will be rejected");
  }
  brelk::async::ShutdownFlag flag;
  auto signals = brelk::async::signal_task(ex, flag.writer(), {SIGTERM});
  if (!signals) {
    // The fixed text, with the system's reason beside it.
    const auto& why = signals.error().causes();
    log::error(kTarget, "failed to register SIGTERM handler",
               {log::field("error", why.empty() ? std::string() : why.front())});
    ::unlink(state.config.agent_sock.c_str());
    co_return 1;
  }
  asio::co_spawn(ex, std::move(*signals), asio::detached);
  state.tqs_frames = std::make_shared<TqsFrames>(ex, kTqsQueue);
  asio::co_spawn(ex, tqs_reader(state.tqs, state.tqs_frames), asio::detached);

  auto jobs = std::make_shared<AgentJobs>(ex, kMaxAgentConnections);
  brelk::async::TaskGroup agents(ex);
  agents.spawn(serve_agents(std::move(*listener), *agent_uid, ex, jobs, agents));

  co_await main_loop(state, *supervisor, *jobs, flag, start);

  agents.cancel_all();
  jobs->close();
  if (drop_pending_token(state)) log::debug(kTarget, "pending token zeroized");
  ::unlink(state.config.agent_sock.c_str());
  log::info(kTarget, "vesk-assembler shutting down — key material zeroized");
  boost::system::error_code ignored;
  state.tqs->close(ignored);
  state.tqs_frames->close();
  co_await agents.wait();
  co_return 0;
}

std::expected<std::uint8_t, brelk::Error> run(std::vector<std::string> args) {
  log::init(log::Output::Stdout, brelk::env::read_raw(log::kFilterVariable), "info");
  // Every task of the daemon runs in turn on its one thread: the sockets,
  // the state and the readers are never touched from two threads at once.
  return brelk::async::run_daemon({}, [&] { return run_inner(std::move(args)); });
}

}  // namespace vesk_assembler_bin::runtime
