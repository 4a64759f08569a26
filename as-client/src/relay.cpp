#include "as_client/relay.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "common/async_select.hpp"
#include "common/cloexec.hpp"
#include "common/env.hpp"
#include "common/secret.hpp"
#include "ipc/framing.hpp"
#include "ipc/handshake.hpp"

namespace vesk_auth::as_relay_client {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using vesk_ipc::handshake::IpcRole;

namespace {

// The variable's value when it names a relay, untrimmed.
std::optional<std::string> relay_socket_path() {
  auto v = brelk::env::read_utf8(kSupervisorSockVar);
  if (v && brelk::env::trim_ascii_whitespace(*v).empty()) return std::nullopt;
  return v;
}

void put_u16(std::vector<std::uint8_t>& out, std::size_t n) {
  auto v = static_cast<std::uint16_t>(n > 0xFFFF ? 0xFFFF : n);
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

using Outcome = std::expected<RelayReply, RelayClientError>;

asio::awaitable<Outcome> exchange(Socket& socket, std::string socket_path, std::span<const std::uint8_t> payload) {
  try {
    const asio::local::stream_protocol::endpoint endpoint(socket_path);
    if (auto ec = brelk::open_cloexec(socket, endpoint.protocol())) throw boost::system::system_error(ec);
    co_await socket.async_connect(endpoint, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(RelayClientError::connect(e.code().message()));
  }
  auto hello = co_await vesk_ipc::handshake::perform_handshake(socket, IpcRole::Authenticator);
  if (!hello) co_return std::unexpected(RelayClientError::handshake(hello.error().message()));
  // The org token and the registration go only to the supervisor.
  if (auto role = vesk_ipc::handshake::require_peer_role(*hello, IpcRole::Supervisor); !role)
    co_return std::unexpected(RelayClientError::handshake(role.error().message()));
  auto written = co_await vesk_ipc::framing::write_frame(socket, kRelayRequestType, payload);
  if (!written) co_return std::unexpected(RelayClientError::io(written.error().message()));
  auto frame = co_await vesk_ipc::framing::read_frame(socket);
  if (!frame) co_return std::unexpected(RelayClientError::io(frame.error().message()));
  if (frame->type != kRelayReplyType) {
    co_return std::unexpected(RelayClientError::io(fmt::format("unexpected relay reply type {:#04x}", frame->type)));
  }
  const auto& p = frame->payload;
  if (p.size() < 2) co_return std::unexpected(RelayClientError::io("truncated relay reply"));
  auto status = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  if (status == 1) co_return std::unexpected(RelayClientError::budget_spent());
  if (status < 100) co_return std::unexpected(RelayClientError::refused());
  co_return RelayReply{status, std::vector<std::uint8_t>(p.begin() + 2, p.end())};
}

}  // namespace

bool relay_available() { return relay_socket_path().has_value(); }

std::vector<std::uint8_t> encode_request(std::string_view path, std::span<const std::uint8_t> body,
                                         std::optional<std::string_view> bearer) {
  std::string_view token = bearer.value_or(std::string_view{});
  std::vector<std::uint8_t> out;
  out.reserve(4 + path.size() + token.size() + body.size());
  put_u16(out, path.size());
  out.insert(out.end(), path.begin(), path.end());
  put_u16(out, token.size());
  out.insert(out.end(), token.begin(), token.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

asio::awaitable<std::expected<RelayReply, RelayClientError>> relay_call(std::string socket_path, std::string_view path,
                                                                        std::span<const std::uint8_t> body,
                                                                        std::optional<std::string_view> bearer,
                                                                        std::chrono::steady_clock::duration deadline) {
  auto payload = encode_request(path, body, bearer);
  brelk::WipeGuard wipe_payload(payload.data(), payload.size());
  Socket socket(co_await asio::this_coro::executor);
  const auto started = std::chrono::steady_clock::now();
  auto done = co_await brelk::async::with_timeout(exchange(socket, std::move(socket_path), payload), deadline);
  boost::system::error_code ignored;
  socket.close(ignored);
  // A step cut short by the deadline reports its own cancellation; the
  // caller sees the deadline.
  const bool expired = std::chrono::steady_clock::now() - started >= deadline;
  if (!done || (!*done && expired)) co_return std::unexpected(RelayClientError::io("relay deadline exceeded"));
  co_return std::move(*done);
}

asio::awaitable<std::expected<RelayReply, RelayClientError>> relay_post(std::string_view path,
                                                                        std::span<const std::uint8_t> body) {
  auto socket_path = relay_socket_path();
  if (!socket_path) co_return std::unexpected(RelayClientError::not_configured());
  co_return co_await relay_call(std::move(*socket_path), path, body);
}

}  // namespace vesk_auth::as_relay_client
