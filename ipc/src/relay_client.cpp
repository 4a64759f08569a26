/*
 * Sends one request to the supervisor over a local socket and returns its one reply.
 * relay_exchange owns the socket and the deadline, while exchange runs the steps in order:
 * connect, handshake, role check, request frame, reply frame. Each failed step ends the exchange
 * with a RelayFailure whose kind names the stage or the refusal.
 */
#include "ipc/relay_client.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "common/async_select.hpp"
#include "common/cloexec.hpp"
#include "ipc/framing.hpp"

namespace vesk_ipc::relay {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using handshake::IpcRole;

namespace {

using Outcome = std::expected<RelayReply, RelayFailure>;

RelayFailure failure(RelayFailure::Kind kind, std::string text = {}) { return RelayFailure{kind, std::move(text)}; }

// payload is a view and is not copied, so the caller's bytes must stay alive until the awaitable
// finishes.
asio::awaitable<Outcome> exchange(Socket& socket, std::string socket_path, std::span<const std::uint8_t> payload,
                                  IpcRole own_role) {
  using K = RelayFailure::Kind;
  try {
    const asio::local::stream_protocol::endpoint endpoint(socket_path);
    // Opened by hand because async_connect would otherwise open the socket itself, without
    // close-on-exec. A path too long for an endpoint throws one line earlier and is also reported
    // as Connect.
    if (auto ec = brelk::open_cloexec(socket, endpoint.protocol())) throw boost::system::system_error(ec);
    co_await socket.async_connect(endpoint, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    // A cancelled caller's connect is no failure to report: it passes on.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(failure(K::Connect, e.code().message()));
  }
  auto hello = co_await handshake::perform_handshake(socket, own_role);
  if (!hello) co_return std::unexpected(failure(K::Handshake, hello.error().message()));
  // Credentials travel in the request: only the supervisor may read it.
  if (auto role = handshake::require_peer_role(*hello, IpcRole::Supervisor); !role)
    co_return std::unexpected(failure(K::Handshake, role.error().message()));
  auto written = co_await framing::write_frame(socket, kRequestType, payload);
  if (!written) co_return std::unexpected(failure(K::Io, written.error().message()));
  auto frame = co_await framing::read_frame(socket);
  if (!frame) co_return std::unexpected(failure(K::Io, frame.error().message()));
  if (frame->type != kReplyType)
    co_return std::unexpected(failure(K::Io, fmt::format("unexpected relay reply type {:#04x}", frame->type)));
  const auto& p = frame->payload;
  if (p.size() < 2) co_return std::unexpected(failure(K::Io, "truncated relay reply"));
  // The status is big-endian: bytes 0x01 0x94 give 404, which is still a RelayReply. Values below
  // 100 are refusals, with 1 tested first because it has its own kind; 0 and 2 to 99 become
  // Refused. A two-byte payload gives an empty body.
  auto status = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  if (status == 1) co_return std::unexpected(failure(K::BudgetSpent));
  if (status < 100) co_return std::unexpected(failure(K::Refused));
  co_return RelayReply{status, std::vector<std::uint8_t>(p.begin() + 2, p.end())};
}

}  // namespace

asio::awaitable<std::expected<RelayReply, RelayFailure>> relay_exchange(std::string socket_path,
                                                                       std::span<const std::uint8_t> payload,
                                                                       IpcRole own_role,
                                                                       std::chrono::steady_clock::duration deadline) {
  // Lives in this frame because exchange holds it by reference.
  Socket socket(co_await asio::this_coro::executor);
  const auto started = std::chrono::steady_clock::now();
  auto done =
      co_await brelk::async::with_timeout(exchange(socket, std::move(socket_path), payload, own_role), deadline);
  boost::system::error_code ignored;
  socket.close(ignored);
  // A step cut short by the deadline reports its own cancellation; the
  // caller sees the deadline.
  const bool expired = std::chrono::steady_clock::now() - started >= deadline;
  // With a deadline of 5 s, a handshake error at 2 s keeps its kind, while one seen after 5 s
  // becomes the deadline error. A reply that did arrive is returned even if the clock has just
  // passed the deadline.
  if (!done || (!*done && expired))
    co_return std::unexpected(failure(RelayFailure::Kind::Io, "relay deadline exceeded"));
  co_return std::move(*done);
}

}  // namespace vesk_ipc::relay
