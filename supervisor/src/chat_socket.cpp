/*
 * Accepts manager connections on a chat socket and joins each one to the agent's single chat
 * channel. start() clears a stale path, binds, and spawns the accept loop; each admitted
 * connection then tries to take the channel from the shared slot. The one that gets it runs the
 * relay, and the others receive one error record and are closed. The slot is shared between the
 * loop, its connections and the caller of start(), who can put a new channel in.
 */
#include "supervisor/chat_socket.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "common/os_error.hpp"
#include "ipc/server.hpp"
#include "ipc/timed_write.hpp"
#include "proc_hardening/peer_gate.hpp"
#include "proc_hardening/socket.hpp"
#include "supervisor/chat_relay.hpp"

namespace vesk_supervisor::chat_socket {
namespace {

constexpr std::string_view kLogTarget = "vesk_supervisor::chat_socket";
using brelk::log::field;

// The text of a connection task's failure.
std::string failure_text(const std::exception_ptr& failure) {
  // Rethrowing is how the type behind an exception_ptr is recovered. The pointer must not be null
  // here; the caller checks that first.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

asio::awaitable<void> serve_one(Socket& stream, const std::string& agent_id, const std::shared_ptr<ChatChannelSlot>& slot) {
  // Taking and testing are one step: of two connections arriving together, one gets the channel
  // and the other gets null.
  auto channel = slot->take();
  if (!channel) {
    // The channel is in use by another connection, or was used up by an
    // earlier one: one notice, then the end of the stream.
    vesk_ipc::timed_write::TimedWriter writer(stream, std::chrono::seconds(5),
                                              vesk_ipc::timed_write::OnExpiry::Close);
    vesk_json::Writer w;
    chat::write_json(w, chat::ChatError{"agent chat channel is not available"});
    const std::string text = std::move(w).take();
    (void)co_await writer.write_frame(
        chat::kErrorType, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    boost::system::error_code ignored;
    stream.close(ignored);
    co_return;
  }
  // The channel moves into the relay and isn't returned to the slot afterwards, so later
  // connections get the notice until put() is called again.
  const auto end = co_await chat_relay::ChatRelay::run(std::move(stream), std::move(channel));
  brelk::log::info(kLogTarget, "chat relay ended",
                   {field("agent_id", agent_id), field("error", chat_relay::relay_error_text(end))});
}

}  // namespace

// Replaces whatever the slot holds. Destroying the old channel under the lock would make a
// concurrent take() wait for that work.
void ChatChannelSlot::put(std::unique_ptr<AgentChannel> channel) {
  std::unique_ptr<AgentChannel> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(channel_, std::move(channel));
  }
  // `old` is closed here, outside the lock.
}

std::unique_ptr<AgentChannel> ChatChannelSlot::take() {
  std::lock_guard lock(mutex_);
  // Moving from the unique_ptr leaves the member null, which is what marks the slot as empty.
  return std::move(channel_);
}

AcceptTask::AcceptTask(const asio::any_io_executor& ex)
    : loop_(ex), connections_(std::make_shared<brelk::async::TaskGroup>(ex)) {}

AcceptTask::~AcceptTask() { abort(); }

// Only requests the cancellation and doesn't wait for it; wait() is for callers who need the tasks
// to have ended.
void AcceptTask::abort() {
  loop_.cancel_all();
  connections_->cancel_all();
}

asio::awaitable<void> AcceptTask::wait() {
  // The loop is awaited first because it is what adds connections; once it has ended, the second
  // wait covers the whole set.
  co_await loop_.wait();
  co_await connections_->wait();
}

asio::awaitable<void> handle_connection(Socket stream, std::string agent_id, std::shared_ptr<ChatChannelSlot> slot) {
  std::exception_ptr failure;
  try {
    co_await serve_one(stream, agent_id, slot);
  } catch (...) {
    // co_await isn't allowed inside a catch block, and the cancellation state below has to be
    // awaited, so the exception is kept and examined afterwards.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A cancelled connection (the socket's task aborted) ends quietly.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    std::rethrow_exception(failure);
  // Reached when the task wasn't cancelled: the failure is logged and goes no further, so it ends
  // this connection alone.
  brelk::log::error(kLogTarget, "chat socket connection task panicked: " + failure_text(failure));
}

asio::awaitable<void> accept_loop(Acceptor acceptor, std::string agent_id, std::uint32_t expected_peer_uid,
                                  std::shared_ptr<ChatChannelSlot> slot,
                                  std::shared_ptr<brelk::async::TaskGroup> connections) {
  using namespace vesk_ipc::server;
  ServerOptions options(PeerGate::uid(expected_peer_uid));
  options.permit_cap = kConnectionPermits;
  options.on_accept_failure = AcceptFailure::PauseAndRetry;
  options.accept_retry_pause = std::chrono::milliseconds(100);

  ServerHooks hooks;
  hooks.accept_failed = [](const boost::system::error_code& ec) {
    brelk::log::error(kLogTarget, "chat socket accept error: " + brelk::os_error_text(ec));
  };
  hooks.refused = [agent_id](const PeerAuthError& e) {
    if (e.kind() == PeerAuthError::Kind::PeerCredUnavailable) {
      brelk::log::warn(brelk::log::kAuditTarget, "rejected chat socket connection: peer_cred unavailable",
                       {field("event", "chat_socket.peer_cred_unavailable"), field("agent_id", agent_id),
                        field("error", e.os_text())});
      return;
    }
    brelk::log::warn(brelk::log::kAuditTarget, "rejected chat socket connection: peer UID mismatch",
                     {field("event", "chat_socket.peer_uid_mismatch"), field("agent_id", agent_id),
                      field("peer_uid", e.actual()), field("expected_peer_uid", e.expected())});
  };
  // The handler copies the id and the slot pointer, and handle_connection takes both by value, so
  // each connection owns what it uses.
  ConnectionHandler handler = [agent_id, slot](Admitted admitted) {
    return handle_connection(std::move(admitted.socket), agent_id, slot);
  };
  (void)co_await serve(std::move(acceptor), std::move(options), std::move(hooks), std::move(handler), *connections);
}

std::expected<StartedChatSocket, brelk::Error> start(const asio::any_io_executor& ex, const std::filesystem::path& path,
                                                     std::string agent_id, std::uint32_t expected_peer_uid) {
  // If stat fails, the live check and the unlink are skipped, and any real problem with the path
  // is left for the bind to report.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Another supervisor whose listener still holds this path is never
    // displaced (nor disturbed: the question goes to the path's mark, not
    // to the listener); only a stale file is removed.
    auto live = vesk_proc_hardening::socket_has_a_live_listener(path.native());
    // When it can't be told whether a listener is live, the start fails and the file is left in
    // place.
    if (!live) return std::unexpected(brelk::Error("chat socket: " + live.error().message()));
    if (*live)
      return std::unexpected(
          brelk::Error("chat socket " + path.string() + " is live (something answered); refusing to displace it"));
    (void)::unlink(path.c_str());
  }
  auto listener = vesk_proc_hardening::bind_peer_owned_uds(path.native(), expected_peer_uid);
  if (!listener) return std::unexpected(brelk::Error(listener.error().message()));
  auto acceptor = vesk_proc_hardening::into_asio_acceptor(ex, std::move(*listener));
  if (!acceptor) return std::unexpected(brelk::Error(acceptor.error().message()));

  auto slot = std::make_shared<ChatChannelSlot>();
  auto task = std::make_unique<AcceptTask>(ex);
  // The loop gets its own reference to the connection group and to the slot; the caller receives
  // the task and the slot, and must keep the task, as destroying it cancels the loop and its
  // connections.
  task->loop().spawn(accept_loop(std::move(*acceptor), std::move(agent_id), expected_peer_uid, slot, task->connections()));
  return StartedChatSocket{std::move(task), std::move(slot)};
}

}  // namespace vesk_supervisor::chat_socket
