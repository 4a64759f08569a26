#include "mcp_attach_proxy/seat.hpp"

#include <unistd.h>

#include <chrono>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async_sleep.hpp"
#include "common/async_task_group.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/parse_int.hpp"
#include "common/utf8.hpp"
#include "console_sink/denial_event.hpp"
#include "ipc/backoff.hpp"
#include "ipc/server.hpp"
#include "mcp/server.hpp"
#include "mcp_attach_proxy/ipc_client.hpp"
#include "mcp_attach_proxy/server.hpp"
#include "proc_hardening/peer_gate.hpp"
#include "std_streams.hpp"

namespace vesk_mcp_attach_proxy::seat {

namespace asio = boost::asio;
namespace log = brelk::log;
using log::field;
using vesk_proc_hardening::UnixListener;

std::expected<std::optional<UnixListener>, brelk::Error> seat_listener(const std::optional<std::string>& listen_fd) {
  const auto& raw = listen_fd;
  if (!raw) return std::optional<UnixListener>{};
  auto refuse = [&] {
    return std::unexpected(
        brelk::Error(fmt::format("{}={} is not a file descriptor", kListenFdVar, brelk::env::quote_escaped(*raw))));
  };
  if (!brelk::is_valid_utf8(*raw)) return refuse();
  auto n = brelk::parse_int<std::int32_t>(brelk::env::trim_whitespace(*raw));
  // A negative number parses but names no descriptor.
  if (!n || *n < 0) return refuse();
  return std::optional<UnixListener>(UnixListener(*n));
}

namespace {

SeatRefusal refusal_of(const vesk_ipc::peer_auth::PeerAuthError& e) {
  using K = vesk_ipc::peer_auth::PeerAuthError::Kind;
  if (e.kind() == K::PeerCredUnavailable) return {"peer credential unverifiable: " + e.os_text()};
  return {fmt::format("peer uid {} is not the enrolled human's uid {}", e.actual(), e.expected())};
}

// How long a proxy on the seat waits for the assembler's socket to answer.
constexpr auto kAssemblerStartWait = std::chrono::seconds(30);

// Whether the assembler is only not up yet: its socket is not there, or
// nobody listens on it. A peer under another uid, or a value the uid cannot
// be read from, will not mend itself by waiting.
bool not_up_yet(const ipc_client::AttachError& e) {
  const auto& ipc = e.ipc_error();
  if (!ipc || ipc->kind() != vesk_sdk_ipc::ConnectionError::Kind::Io) return false;
  const auto code = ipc->io_code();
  return code == std::errc::no_such_file_or_directory || code == std::errc::connection_refused;
}

// Whether a missing assembler is waited for: the supervisor starts the
// assembler beside the seat's proxy, and on a busy machine its socket may not
// be there yet; ending the proxy would leave the seat dead for the whole run
// (nothing restarts it). On standard input and output a person started the
// proxy by hand, and a wrong socket path is told at once.
enum class AssemblerStart { Waited, Required };

// Connects the assembler client and makes the sink: what both transports do
// before serving. The call limit spans every session of the process.
struct Shared {
  std::shared_ptr<ipc_client::AssemblerIpcClient> client;
  server::DenialSink sink;
  vesk_mcp::server::CallLimit calls{kMaxCallsInFlight};
};

asio::awaitable<std::expected<Shared, brelk::Error>> prepare(const Inputs& in, AssemblerStart start) {
  // Values are named before each await: GCC 12 mishandles an await inside
  // the expression that builds the returned value.
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + kAssemblerStartWait;
  auto client = co_await ipc_client::AssemblerIpcClient::connect(in.socket_path, in.expected_peer_uid);
  // Waited for as the assembler waits for its TQS, with the same pauses.
  for (std::uint32_t attempt = 1; !client && start == AssemblerStart::Waited && not_up_yet(client.error());
       ++attempt) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    const auto pause = vesk_ipc::backoff::pause_after(attempt);
    log::warn(kLogTarget, "upstream not ready \u2014 retrying",
              {field("label", "assembler"), field("attempt", attempt),
               field("backoff_ms", static_cast<std::uint64_t>(pause.count())),
               field("error", client.error().message())});
    co_await brelk::async::sleep_for(pause);
    client = co_await ipc_client::AssemblerIpcClient::connect(in.socket_path, in.expected_peer_uid);
  }
  if (!client) co_return std::unexpected(client.error().to_error());
  Shared shared{std::move(*client), denial_sink::ConsoleSink<denial_sink::DenialEvent>::start(ex, in.denial_sink),
                vesk_mcp::server::CallLimit(kMaxCallsInFlight)};
  co_return shared;
}

std::shared_ptr<server::AttachProxy> handler_for(const Inputs& in, const Shared& shared) {
  return server::AttachProxy::with_denial_sink(in.routes, shared.client, in.acting_for_user, in.agent_class,
                                               shared.sink);
}

// One seat session; its failure stays with it.
asio::awaitable<void> run_session(vesk_ipc::server::Admitted admitted, std::shared_ptr<const Inputs> in,
                                  Shared shared) {
  auto& socket = admitted.socket;
  auto stream = vesk_mcp::server::stream_of(socket, socket);
  std::shared_ptr<vesk_mcp::server::Handler> handler = handler_for(*in, shared);
  auto done = co_await vesk_mcp::server::serve(std::move(stream), std::move(handler), shared.calls);
  if (!done) {
    if (!done.error().initialized) {
      log::warn(kLogTarget, "attach seat session failed to initialize", {field("error", done.error().message)});
    } else {
      log::debug(kLogTarget, "attach seat session ended", {field("error", done.error().message)});
    }
  }
}

}  // namespace

asio::awaitable<std::expected<void, brelk::Error>> serve_seat(UnixListener listener, std::uint32_t subject_uid,
                                                              Inputs in) {
  auto ex = co_await asio::this_coro::executor;
  const int fd = listener.release();
  auto adopted = vesk_proc_hardening::adopt_listener_descriptor(fd);
  if (!adopted) {
    ::close(fd);
    co_return std::unexpected(brelk::Error(fmt::format("{}={} is not a listening Unix socket", kListenFdVar, fd)));
  }
  auto acceptor = vesk_proc_hardening::into_asio_acceptor(ex, std::move(*adopted));
  if (!acceptor) co_return std::unexpected(brelk::Error(acceptor.error().message()));
  auto shared = co_await prepare(in, AssemblerStart::Waited);
  if (!shared) co_return std::unexpected(std::move(shared.error()));
  log::info(kLogTarget, "attach seat listening (ADR-0031 D-31-8: every accept is peer-cred checked)",
            {field("agent_class", in.agent_class), field("subject_os_uid", subject_uid)});

  vesk_ipc::server::ServerOptions options(vesk_ipc::peer_auth::PeerGate::uid(subject_uid));
  vesk_ipc::server::ServerHooks hooks;
  hooks.refused = [agent_class = in.agent_class, subject_uid](const vesk_ipc::peer_auth::PeerAuthError& e) {
    log::warn(log::kAuditTarget,
              "attach seat REFUSED a connection: the connecting OS principal is not the human this agent is enrolled "
              "to; no MCP session was started and no mint was requested",
              {field("event", "attach_seat.accept.denied"), field("decision", "deny"), field("agent_class", agent_class),
               field("expected_uid", subject_uid), field("detail", refusal_of(e).text)});
  };
  vesk_ipc::server::ConnectionHandler session = [inputs = std::make_shared<const Inputs>(in),
                                                 shared = *shared](vesk_ipc::server::Admitted a) {
    return run_session(std::move(a), inputs, shared);
  };
  brelk::async::TaskGroup connections(ex);
  auto end = co_await vesk_ipc::server::serve(std::move(*acceptor), std::move(options), std::move(hooks),
                                              std::move(session), connections);
  connections.cancel_all();
  co_await connections.wait();
  if (end.reason == vesk_ipc::server::ServeEnd::Reason::AcceptFailed)
    co_return std::unexpected(brelk::Error(fmt::format("attach seat accept failed: {}", brelk::os_error_text(end.error))));
  co_return std::unexpected(brelk::Error("attach seat listener ended"));
}

asio::awaitable<std::expected<void, brelk::Error>> serve_stdio(Inputs in) {
  auto ex = co_await asio::this_coro::executor;
  auto shared = co_await prepare(in, AssemblerStart::Required);
  if (!shared) co_return std::unexpected(std::move(shared.error()));
  auto stream = std_streams::standard_streams(ex);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::shared_ptr<vesk_mcp::server::Handler> handler = handler_for(in, *shared);
  auto done = co_await vesk_mcp::server::serve(std::move(*stream), std::move(handler), shared->calls);
  if (!done) {
    if (!done.error().initialized)
      co_return std::unexpected(brelk::Error("MCP session failed to initialize: " + done.error().message));
    co_return std::unexpected(brelk::Error("MCP session ended abnormally: " + done.error().message));
  }
  co_return std::expected<void, brelk::Error>{};
}

}  // namespace vesk_mcp_attach_proxy::seat
