// A daemon's link to its supervisor: one connection to the role's supervisor
// socket, opened at start-up, over which the supervisor asks for status,
// shutdown or restart and the daemon answers each request before reading the
// next.
//
// A reader task on the socket's strand reads and parses whole frames into a
// channel, so a daemon may wait for the next message in a select with other
// work: a losing branch only stops waiting on the channel and never drops a
// frame it had half read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/async_cancelled.hpp"
#include "common/async_flag.hpp"
#include "ipc/error.hpp"
#include "ipc/handshake.hpp"
#include "ipc/messages/supervisor.hpp"

namespace vesk_ipc::supervisor_link {

namespace asio = boost::asio;
using handshake::IpcRole;
using messages::supervisor::SupervisorRequest;
using messages::supervisor::SupervisorResponse;

// A frame that is no supervisor message (unknown type, bad body).
struct Invalid {
  std::uint8_t type = 0;
  IpcError error;
};
// The connection ended: ConnectionClosed for end of stream, else the read
// error.
struct ReadEnd {
  IpcError error;
};
using Incoming = std::variant<SupervisorRequest, SupervisorResponse, Invalid, ReadEnd>;

struct LinkEnd {
  enum class Reason {
    Acknowledged,  // a type-35 reply was written (shutdown or restart asked)
    Closed,        // the supervisor closed the connection
    ReadError,
    WriteError,
    Shutdown,  // the daemon's own shutdown
  };
  Reason reason = Reason::Closed;
  std::optional<IpcError> error;  // ReadError and WriteError
};

// Answers a request: the reply to write, or none. Logs in the daemon's words.
using RequestHandler = std::function<std::optional<SupervisorResponse>(const SupervisorRequest&)>;

// The daemon's lines for frames that are no request.
struct LinkHooks {
  std::function<void(const Invalid&)> invalid;
  std::function<void()> unexpected_response;
};

// Type 33: whole seconds since `start`, then 0.
SupervisorResponse status_report(std::chrono::steady_clock::time_point start);

class SupervisorLink {
 public:
  enum class Step { Connect, Handshake };
  struct OpenError {
    Step step;
    // Connect: the operating system's text; Handshake: the IpcError.
    std::string text;
  };

  // One connect to `path` (no retry), then the hello as `own_role`; the peer
  // must announce the role Supervisor, since it may order a shutdown. The
  // reader task starts on success.
  static asio::awaitable<std::expected<SupervisorLink, OpenError>> open(std::string path, IpcRole own_role);

  SupervisorLink(SupervisorLink&&) noexcept = default;
  // The link assigned over is closed first.
  SupervisorLink& operator=(SupervisorLink&& other) noexcept;
  SupervisorLink(const SupervisorLink&) = delete;
  SupervisorLink& operator=(const SupervisorLink&) = delete;
  // Closes the connection; the reader task then ends on its own.
  ~SupervisorLink();

  // The next message, or the end of the connection (after which every call
  // returns that end again). Safe to cancel.
  asio::awaitable<Incoming> receive();
  // receive() as a branch of a select: a cancellation is reported, not
  // thrown.
  asio::awaitable<std::expected<Incoming, brelk::async::Cancelled>> receive_or_cancelled();

  // Hands a request to `handler` and writes its reply, if any. The link's
  // end when that was a 35 or the write failed; nothing when it goes on.
  asio::awaitable<std::optional<LinkEnd>> answer(const SupervisorRequest& request, const RequestHandler& handler);

  // Serves the link until it ends or `shutdown` is raised (whichever a
  // random-start select sees first): requests are answered in order, other
  // frames go to the hooks.
  asio::awaitable<LinkEnd> run(const RequestHandler& handler, const brelk::async::ShutdownFlag& shutdown,
                               const LinkHooks& hooks = {});

  struct State;

 private:
  explicit SupervisorLink(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void close() noexcept;
  std::shared_ptr<State> state_;
};

}  // namespace vesk_ipc::supervisor_link
