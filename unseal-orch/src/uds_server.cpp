/*
 * Serves one unix socket per auth UUID and passes each admitted agent the key that the
 * orchestrator's command loop derives for it. spawn_listener settles the expected peer uid, adopts
 * or binds the socket and starts an accept loop in a task group shared by all listeners. A
 * connection sends its raw UUID, reads OK or REJECT, and then waits while its request travels over
 * the command channel and a one-shot reply comes back. It ends with the raw key, PENDING or ERROR.
 * Inherited descriptors must be set before spawn_listener looks them up.
 */
#include "unseal_orch/uds_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <filesystem>

#include "common/async_oneshot.hpp"
#include "common/async_select.hpp"
#include "common/async_task_group.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "ipc/server.hpp"
#include "proc_hardening/peer_gate.hpp"

namespace vesk_unseal_orch::uds_server {

namespace {

namespace asio = boost::asio;
namespace log = brelk::log;
using orchestrator::OrchestratorCommand;
using orchestrator::UnsealRequest;
using orchestrator::UnsealResponse;
using Socket = vesk_ipc::server::Socket;

constexpr std::string_view kTarget = "vesk_unseal_orch::uds_server";
// Makes an awaited operation return its error code in a tuple instead of throwing, which lets
// write_all report failure as false.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Whole seconds for log fields, rounded toward zero: 1500 ms is logged as 1.
std::uint64_t secs(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// A complete write; a failure just ends the exchange (Asio sends with
// MSG_NOSIGNAL, so a client that is gone never raises SIGPIPE).
asio::awaitable<bool> write_all(Socket& socket, const void* data, std::size_t n) {
  auto [ec, written] = co_await asio::async_write(socket, asio::buffer(data, n), kNoThrow);
  co_return !ec && written == n;
}
// Sends the bare characters, with no length or terminator, so "OK" is exactly two bytes on the
// wire.
asio::awaitable<bool> write_word(Socket& socket, std::string_view word) {
  co_return co_await write_all(socket, word.data(), word.size());
}

// The fixed facts of one listener, shared as const by its accept loop and its connections. Each
// holds a reference, so the record lasts until the last of them ends.
struct Listener {
  AuthUuid uuid;
  std::string hex;
  std::uint32_t expected_uid;
  CommandSender commands;
  ServerLimits limits;
};

// Exactly out.size() bytes; the read's own failure as a value. Cancelled,
// it throws, so that a deadline around it reads as a time-out and never as
// a failed read.
asio::awaitable<boost::system::error_code> read_exact(Socket& socket, std::span<std::uint8_t> out) {
  try {
    co_await asio::async_read(socket, asio::buffer(out.data(), out.size()), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    // A peer that sends 10 of the 16 bytes and closes ends up here with end-of-file, so a partial
    // UUID is never compared.
    co_return e.code();
  }
  co_return boost::system::error_code{};
}

// The handshake and the reply of one admitted connection.
asio::awaitable<void> handle_unseal_connection(Socket socket, std::shared_ptr<const Listener> l) {
  AuthUuid got{};
  auto read = co_await brelk::async::with_timeout(read_exact(socket, got), l->limits.handshake);
  // The result has two layers: an empty outer value means the deadline passed, while an inner
  // error code is the socket's own failure.
  if (!read) {
    log::warn(log::kAuditTarget, "handshake read timed out — peer connected and sent nothing",
              {log::field("event", "unseal.handshake_timeout"), log::field("uuid", l->hex),
               log::field("timeout_secs", secs(l->limits.handshake))});
    co_return;
  }
  if (*read) {
    log::warn(kTarget, fmt::format("handshake read failed: {}", brelk::os_error_text(*read)));
    co_return;
  }
  // Comes after the uid gate in accept_task: an admitted process must still name the UUID that
  // this socket serves.
  if (got != l->uuid) {
    log::error(kTarget, "UUID mismatch — potential spoofing attempt",
               {log::field("expected", l->hex), log::field("received", paths::uuid_hex(got))});
    co_await write_word(socket, "REJECT");
    co_return;
  }
  // "OK" says only that the UUID matched; the key may still not come.
  if (!co_await write_word(socket, "OK")) co_return;

  const auto ex = co_await asio::this_coro::executor;
  // The sending half travels with the request and the receiving half stays in this frame. When the
  // frame ends early, take_request sees that the receiver is gone and drops the queued request the
  // next time it has to queue one.
  auto [reply, answer] = brelk::async::oneshot<UnsealResponse>(ex);
  OrchestratorCommand command;
  command.request.auth_uuid = got;
  command.request.reply.emplace(std::move(reply));
  auto channel_closed = [&] {
    log::error(log::kAuditTarget, "orchestrator channel closed",
               {log::field("event", "unseal.channel_closed"), log::field("uuid", l->hex)});
  };
  // Asked first so that a channel already closed is reported at once, before any wait for room in
  // it.
  if (l->commands->is_closed()) {
    channel_closed();
    co_await write_word(socket, "ERROR");
    co_return;
  }
  // The channel is bounded, and the command loop takes nothing from it while it awaits the
  // identity provider. A full channel can therefore hold this send up, and the enqueue limit keeps
  // that wait finite.
  auto sent = co_await brelk::async::with_timeout(l->commands->send(std::move(command)), l->limits.enqueue);
  if (!sent) {
    log::error(log::kAuditTarget,
               "orchestrator did not accept the request within the enqueue window — refusing rather than parking a "
               "peer that has already been ACKed",
               {log::field("event", "unseal.enqueue_timeout"), log::field("uuid", l->hex),
                log::field("timeout_secs", secs(l->limits.enqueue))});
    co_await write_word(socket, "ERROR");
    co_return;
  }
  // The send finished in time but was not accepted, because the channel closed after the check
  // above.
  if (!*sent) {
    channel_closed();
    co_await write_word(socket, "ERROR");
    co_return;
  }
  // This wait can span a whole master-key fetch. If the fetch fails, the request stays queued
  // until a later request brings a key, so this limit is what releases the client in the meantime.
  auto response = co_await brelk::async::with_timeout(answer.receive(), l->limits.response);
  if (!response) {
    log::error(log::kAuditTarget, "orchestrator response timed out",
               {log::field("event", "unseal.response_timeout"), log::field("uuid", l->hex),
                log::field("timeout_secs", secs(l->limits.response))});
    co_await write_word(socket, "ERROR");
    co_return;
  }
  // The sending half went away without a value, as happens when the orchestrator drops a request
  // unanswered.
  if (!*response) {
    co_await write_word(socket, "ERROR");
    co_return;
  }
  // The key goes out as 32 raw bytes with no prefix, so the client has to tell it from the 7 bytes
  // of "PENDING" and the 5 of "ERROR".
  if ((*response)->kind == UnsealResponse::Kind::Key) {
    // The key is written from the response itself, which wipes it as the
    // frame ends, whichever way it ends.
    co_await write_all(socket, (*response)->key.data(), (*response)->key.size());
  } else {
    // derive_and_respond answers with a kind other than Key when the derivation itself fails.
    co_await write_word(socket, "PENDING");
  }
}

// One listener's accept loop, for the life of the process.
asio::awaitable<void> accept_task(vesk_ipc::server::Acceptor acceptor, std::shared_ptr<const Listener> l,
                                  std::shared_ptr<brelk::async::TaskGroup> tasks) {
  log::info(kTarget, "IPC listener started", {log::field("uuid", l->hex)});
  // The gate is bound to this listener's uid, so a uid that is right for one agent's socket is
  // refused on another's.
  vesk_ipc::server::ServerOptions options(vesk_ipc::peer_auth::PeerGate::uid(l->expected_uid));
  options.permit_cap = l->limits.permits;
  // Start-up spawns each listener once and nothing restarts it, so an accept error must not end
  // the loop. The 100 ms pause keeps a lasting error, such as running out of descriptors, from
  // spinning the event-loop thread.
  options.on_accept_failure = vesk_ipc::server::AcceptFailure::PauseAndRetry;
  options.accept_retry_pause = std::chrono::milliseconds(100);
  // The same word as for a UUID mismatch, so the client cannot tell the two apart; the log can.
  options.refusal_reply = "REJECT";
  vesk_ipc::server::ServerHooks hooks;
  hooks.accept_failed = [](const boost::system::error_code& ec) {
    log::error(kTarget, fmt::format("accept error: {}", brelk::os_error_text(ec)));
  };
  hooks.throttled = [l] {
    log::warn(log::kAuditTarget,
              "refusing a connection: per-listener concurrency cap reached; dropping rather than queueing an fd",
              {log::field("event", "unseal.admission_throttled"), log::field("uuid", l->hex),
               log::field("limit", std::uint64_t{l->limits.permits})});
  };
  hooks.refused = [l](const vesk_ipc::peer_auth::PeerAuthError& e) {
    using Kind = vesk_ipc::peer_auth::PeerAuthError::Kind;
    // Split from the mismatch below because a failed lookup yields no peer uid or pid to log. Both
    // cases refuse the connection.
    if (e.kind() == Kind::PeerCredUnavailable) {
      log::error(log::kAuditTarget,
                 fmt::format("unseal accept: peer_cred lookup failed ({}) — fail closed, no key released", e.os_text()),
                 {log::field("event", "unseal.peer_cred_unavailable"), log::field("uuid", l->hex)});
      return;
    }
    log::error(log::kAuditTarget,
               "unseal accept: SO_PEERCRED UID != this agent's cred_uid — no key released (§35.9 Gate 1 / ADR-0026 "
               "D-26-2)",
               {log::field("event", "unseal.peer_cred_rejected"), log::field("peer_uid", e.actual()),
                log::field("peer_pid", std::int64_t{e.peer().pid}), log::field("expected_uid", l->expected_uid),
                log::field("uuid", l->hex)});
  };
  // Captures the shared record by value, so each connection keeps it alive by itself and does not
  // depend on the accept loop's frame.
  vesk_ipc::server::ConnectionHandler handler = [l](vesk_ipc::server::Admitted admitted) {
    return handle_unseal_connection(std::move(admitted.socket), l);
  };
  // Every argument named: GCC 12 destroys some temporaries of an awaited
  // call's arguments twice.
  auto serving = vesk_ipc::server::serve(std::move(acceptor), std::move(options), std::move(hooks),
                                         std::move(handler), *tasks);
  co_await std::move(serving);
}

}  // namespace

UdsServer::UdsServer(std::string socket_dir, std::map<AuthUuid, std::uint32_t> peer_uids, bool enforce_peer_gate,
                     ServerLimits limits)
    : socket_dir_(std::move(socket_dir)),
      peer_uids_(std::move(peer_uids)),
      enforce_peer_gate_(enforce_peer_gate),
      limits_(limits) {}

// Callable only on a temporary or moved-from server, whose contents move into the result; the
// caller must go on with the returned object. The map replaces an earlier one and does not merge
// with it.
UdsServer UdsServer::with_inherited_fds(std::map<AuthUuid, std::int32_t> fds) && {
  inherited_fds_ = std::move(fds);
  return std::move(*this);
}

// Takes over a descriptor opened by another process once it has been checked. The refusals share
// the kind InvalidInput and differ only in their text, where uuid_text serves to name the agent.
std::expected<UnixListener, IoError> adopt_inherited_listener(int fd, std::string_view uuid_text) {
  using Kind = vesk_proc_hardening::DescriptorRefusal::Kind;
  auto adopted = vesk_proc_hardening::adopt_listener_descriptor(fd);
  if (adopted) return std::move(*adopted);
  const auto& r = adopted.error();
  std::string text;
  switch (r.kind) {
    case Kind::NotOpen:
      text = fmt::format(
          "inherited unseal listener fd {} for {} is not open ({}) — check that the supervisor's pre_exec cleared "
          "FD_CLOEXEC on it; a descriptor is silently absent without that",
          fd, uuid_text, brelk::os_error_text(r.os_error));
      break;
    case Kind::NotSocket:
      text = fmt::format("inherited unseal listener fd {} for {} is not a socket (mode 0o{:o}) — refusing to accept on it",
                         fd, uuid_text, r.type_bits);
      break;
    case Kind::NotBoundUnix:
      text = fmt::format(
          "inherited unseal listener fd {} for {} is a socket but not a BOUND unix socket — refusing to accept on it", fd,
          uuid_text);
      break;
  }
  return std::unexpected(IoError::refused(IoError::Kind::InvalidInput, std::move(text)));
}

// A destructor cannot await, so this only asks the tasks to end. Callers that need them finished
// must await stop() first.
UdsServer::~UdsServer() {
  if (tasks_) tasks_->cancel_all();
}

// Returns once the group's tasks have ended, or at once if no listener was ever spawned and the
// group does not exist.
asio::awaitable<void> UdsServer::stop() {
  if (!tasks_) co_return;
  tasks_->cancel_all();
  co_await tasks_->wait();
}

// The expected uid is decided before the file system is touched, so a UUID refused for lack of one
// leaves no directory or socket behind. Success means the accept loop has been handed to the task
// group, not that a client has connected.
asio::awaitable<std::expected<void, IoError>> UdsServer::spawn_listener(AuthUuid uuid, CommandSender commands) {
  namespace ph = vesk_proc_hardening;
  const std::string hex = paths::uuid_hex(uuid);
  const std::string path = paths::unseal_socket_path(socket_dir_, hex);
  std::uint32_t expected_uid = 0;
  if (auto it = peer_uids_.find(uuid); it != peer_uids_.end()) {
    expected_uid = it->second;
  } else if (enforce_peer_gate_) {
    log::error(log::kAuditTarget,
               "no per-agent cred_uid resolved for this auth_uuid and hardening is enforced — refusing to bind an "
               "ungated unseal listener (§35.9 Gate 1 / ADR-0026 D-26-2)",
               {log::field("event", "unseal.listener_ungated_refused"), log::field("uuid", hex)});
    co_return std::unexpected(IoError::refused(
        IoError::Kind::PermissionDenied, "no per-agent expected peer UID for auth_uuid — refusing ungated unseal listener"));
  } else {
    log::warn(kTarget,
              "no per-agent cred_uid resolved for this auth_uuid — falling back to own euid (dev mode, "
              "VESK_DEV_ALLOW_UNSEAL_PEER_BYPASS=1; would REFUSE with hardening enforced)",
              {log::field("uuid", hex)});
    // The gate still runs in this case, but against this process's own uid: a peer under another
    // uid is refused.
    expected_uid = ph::own_euid();
  }
  if (auto made = ph::create_socket_dir(std::filesystem::path(path).parent_path().string()); !made)
    co_return std::unexpected(made.error());
  // A placeholder error that both branches below replace.
  std::expected<UnixListener, IoError> listener = std::unexpected(IoError::refused(IoError::Kind::InvalidInput, ""));
  // An inherited socket is already bound, so it takes precedence and the path is not bound again.
  if (auto it = inherited_fds_.find(uuid); it != inherited_fds_.end())
    listener = adopt_inherited_listener(it->second, hex);
  else
    listener = ph::bind_peer_owned_uds(path, expected_uid);
  if (!listener) co_return std::unexpected(listener.error());
  auto acceptor = ph::into_asio_acceptor(co_await asio::this_coro::executor, std::move(*listener));
  if (!acceptor) co_return std::unexpected(acceptor.error());
  boost::system::error_code ec;
  // Done here so that a descriptor that refuses the mode fails the start-up instead of surfacing
  // later in the accept loop.
  acceptor->non_blocking(true, ec);
  if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
  auto l = std::make_shared<const Listener>(Listener{uuid, hex, expected_uid, std::move(commands), limits_});
  // Created with the first listener because the executor comes from the running coroutine, which
  // the constructor does not have. Later listeners join the same group, so one cancel reaches them
  // all.
  if (!tasks_) tasks_ = std::make_shared<brelk::async::TaskGroup>(co_await asio::this_coro::executor);
  tasks_->spawn(accept_task(std::move(*acceptor), std::move(l), tasks_));
  co_return std::expected<void, IoError>{};
}

// Needs no server object and works as far as it can: a missing directory ends it quietly. It
// unlinks names only; open listeners stay open until their tasks or the process end.
void UdsServer::cleanup(std::string_view socket_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(fs::path(socket_dir) / "unseal", ec);
  if (ec) return;
  for (const auto& entry : it) {
    const fs::path& p = entry.path();
    const std::string name = p.filename().string();
    // A file named just ".sock" has an empty extension and is kept, whereas "a.sock" matches.
    const bool sock = p.extension() == ".sock";
    // Also picks up temporary names such as ".puds-12.tmp", which would otherwise stay behind in
    // the directory.
    const bool temp = brelk::is_valid_utf8(name) && name.size() >= 6 && name.starts_with(".puds-") &&
                      name.ends_with(".tmp");
    // The error is ignored so that one stubborn entry does not keep the rest from being removed.
    if (sock || temp) fs::remove(p, ec);
  }
}

}  // namespace vesk_unseal_orch::uds_server
