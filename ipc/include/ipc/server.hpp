// The accept skeleton of every local server socket. Per accepted connection,
// in this order: the peer's credentials are read before any byte is read or
// written; the peer gate (one uid or a list) admits or refuses it; optionally
// the version/role hello runs, with a deadline and a required peer role; then
// the daemon's own connection handler runs, on a strand of its own, in the
// caller's task group (or inline, before the next accept).
//
// The skeleton logs nothing itself: hooks let each daemon write its own
// lines, and an option chooses what a refused peer gets. The one exception
// is a connection whose task failed when the daemon set no hook for it:
// ERROR "connection failed; connection closed" (target `vesk_ipc::server`,
// fields `error`, `peer_uid`, `peer_pid`), since a failure is never untold.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "common/async_task_group.hpp"
#include "ipc/error.hpp"
#include "ipc/handshake.hpp"
#include "ipc/peer_auth.hpp"

namespace vesk_ipc::server {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using handshake::IpcHandshake;
using handshake::IpcRole;
using peer_auth::PeerAuthError;
using peer_auth::PeerCredentials;
using peer_auth::PeerGate;
using TaskGroup = brelk::async::TaskGroup;

// The hello a server runs after the gate.
struct HandshakeStep {
  IpcRole own_role = IpcRole::Supervisor;
  // None: the peer's hello is awaited for ever.
  std::optional<std::chrono::steady_clock::duration> deadline;
  // None: any valid role is accepted.
  std::optional<IpcRole> required_peer_role;
};

enum class OneShot {
  Off,
  // The listener is closed as soon as the first connection is accepted,
  // whatever becomes of it.
  FirstConnection,
  // Refused peers are closed and the wait goes on; the listener is closed as
  // soon as one peer passes the gate.
  FirstAdmitted,
};

// What other accept failures do. A lack of descriptors or memory
// (out_of_resources) never ends a loop: it always pauses and retries.
enum class AcceptFailure {
  // The loop ends; connections already admitted keep running in the group.
  EndLoop,
  // The loop pauses (accept_retry_pause) and accepts again.
  PauseAndRetry,
};

namespace detail {
// For tests only: when set, called after each accept that succeeded; a
// nonzero return fails that accept with this errno, its connection closed
// unread.
extern std::atomic<int (*)()> accept_fault;
}  // namespace detail

// Whether an accept failed for want of descriptors or memory (EMFILE,
// ENFILE, ENOBUFS, ENOMEM): a state that passes as connections close, so a
// listener waits it out instead of giving up.
bool out_of_resources(const boost::system::error_code& ec);

struct ServerOptions {
  explicit ServerOptions(PeerGate peer_gate) : gate(std::move(peer_gate)) {}

  PeerGate gate;
  std::optional<HandshakeStep> handshake;
  // At most this many connection tasks at once (0: no cap). An excess
  // connection is closed at once, unread and unanswered, never queued.
  std::size_t permit_cap = 0;
  OneShot one_shot = OneShot::Off;
  AcceptFailure on_accept_failure = AcceptFailure::EndLoop;
  // The pause after a failed accept, of either kind.
  std::chrono::steady_clock::duration accept_retry_pause = std::chrono::milliseconds(100);
  // Serve each connection to its end before accepting the next.
  bool serve_inline = false;
  // Written to a refused peer before its connection is closed; empty: nothing.
  std::string refusal_reply;
};

// The daemon's lines. Every hook is optional.
struct ServerHooks {
  // An accept failed (not for want of resources, which `exhausted` tells).
  std::function<void(const boost::system::error_code&)> accept_failed;
  // Accepting began to fail for want of descriptors or memory; the loop
  // pauses and retries. Once per pause; without this hook accept_failed is
  // called instead, once per pause too.
  std::function<void(const boost::system::error_code&)> exhausted;
  // The first accept after such a pause succeeded.
  std::function<void()> resumed;
  // The permit cap was reached; the connection is closed after this.
  std::function<void()> throttled;
  // The gate refused the peer (the error carries the uids and the peer's pid).
  std::function<void(const PeerAuthError&)> refused;
  // The peer's hello did not arrive within the deadline.
  std::function<void(const PeerCredentials&)> handshake_timed_out;
  // The hello failed, or the peer announced another role than required.
  std::function<void(const PeerCredentials&, const IpcError&)> handshake_failed;
  // A connection's task ended by an exception (an allocation failure, or a
  // failure that escaped one of its operations): the connection is closed
  // and whatever it asked goes unanswered; the loop and the other
  // connections go on. The peer is empty when the gate had not yet read it.
  // Without this hook the task group's ERROR "task failed" tells it.
  std::function<void(const std::optional<PeerCredentials>&, const std::string& error)> connection_failed;
};

// The lines a daemon writes about one listener, under its own log target:
//   ERROR "{label} accept error: {error}"
//   WARN  "{label} accept paused: {error}; retrying every 100 ms until
//          descriptors free up" (once per pause)
//   INFO  "{resumed_as} accepting again"
//   WARN  "{label} connection refused: connection limit reached" (field
//          `limit`)
//   ERROR "{label} connection failed: {error}; connection closed" (fields
//          `peer_uid`, `peer_pid` once the gate has read them)
// Refusals by the gate and failed hellos are each daemon's own words.
struct ListenerLog {
  std::string target;
  std::string label;
  // Empty: the label.
  std::string resumed_as;
  // The permit cap, told with a connection refused for it.
  std::size_t limit = 0;
};
ServerHooks logged_hooks(ListenerLog log);

// A connection that passed the gate (and the hello, when there is one).
struct Admitted {
  Socket socket;
  PeerCredentials peer;
  std::optional<IpcHandshake> hello;
};

// The daemon's work on one admitted connection. Runs on the connection's
// strand (the socket's executor); cancelled when the group is. It should
// not throw: should it (or should a failure escape one of its operations),
// its connection alone ends, closed unanswered, told by connection_failed.
using ConnectionHandler = std::function<asio::awaitable<void>(Admitted)>;

struct ServeEnd {
  enum class Reason { AcceptFailed, OneShotDone, Cancelled };
  Reason reason = Reason::Cancelled;
  boost::system::error_code error;  // AcceptFailed only
};

// Accepts on `acceptor` until an accept failure ends it (per the options),
// the one-shot connection has been served, or this coroutine is cancelled.
// The listener is closed when it returns. Connection tasks are spawned into
// `connections` and outlive the loop; cancelling that group (typically the
// daemon's, with this loop among its tasks) ends them all.
asio::awaitable<ServeEnd> serve(Acceptor acceptor, ServerOptions options, ServerHooks hooks,
                                ConnectionHandler handler, TaskGroup& connections);

// A one-shot listener whose one connection the caller carries on with itself
// (a daemon's start-up, a seat that joins a loop): accepts as `serve` does
// with the options' one-shot (FirstConnection when it is Off) and returns the
// admitted connection, or how the wait ended without one: OneShotDone when
// the first connection was refused or dropped at its hello, AcceptFailed,
// Cancelled. The listener is closed when it returns.
asio::awaitable<std::expected<Admitted, ServeEnd>> accept_first(Acceptor acceptor, ServerOptions options,
                                                                ServerHooks hooks);

// The hello with an optional deadline and required role. A time-out is told
// apart from a failure: the error is empty when the deadline passed.
struct HandshakeRefusal {
  std::optional<IpcError> error;
  bool timed_out() const { return !error.has_value(); }
};
asio::awaitable<std::expected<IpcHandshake, HandshakeRefusal>> run_handshake(Socket& socket,
                                                                             const HandshakeStep& step);

}  // namespace vesk_ipc::server
