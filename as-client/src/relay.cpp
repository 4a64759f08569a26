/*
 * Sends requests to the authentication server through the supervisor's local socket, for a process
 * that does not dial out itself. relay_post checks that a socket is configured, and relay_call
 * encodes the request, runs the exchange and translates its failure. A reply of whatever HTTP
 * status counts as success here, so callers have to judge the status themselves.
 */
#include "as_client/relay.hpp"

#include "common/env.hpp"
#include "common/env_snapshot.hpp"
#include "common/secret.hpp"
#include "ipc/handshake.hpp"
#include "ipc/relay_client.hpp"

namespace vesk_auth::as_relay_client {

namespace asio = boost::asio;
using vesk_ipc::handshake::IpcRole;

namespace {

RelayClientError from_failure(vesk_ipc::relay::RelayFailure f) {
  using K = vesk_ipc::relay::RelayFailure::Kind;
  switch (f.kind) {
    case K::Connect: return RelayClientError::connect(std::move(f.text));
    case K::Handshake: return RelayClientError::handshake(std::move(f.text));
    case K::Io: return RelayClientError::io(std::move(f.text));
    case K::Refused: return RelayClientError::refused();
    case K::BudgetSpent: return RelayClientError::budget_spent();
  }
  // Reached only for a value outside the five kinds; it is reported as an I/O failure.
  return RelayClientError::io(std::move(f.text));
}

}  // namespace

// The value untrimmed: it names the socket exactly as set.
std::optional<std::string> relay_socket(const brelk::env::Snapshot& env) {
  auto v = env.utf8(kSupervisorSockVar);
  // Trimming serves this test alone: a value of blanks counts as unset.
  if (v && brelk::env::trim_whitespace(*v).empty()) return std::nullopt;
  return v;
}

std::vector<std::uint8_t> encode_request(std::string_view path, std::span<const std::uint8_t> body,
                                         std::optional<std::string_view> bearer) {
  return vesk_ipc::messages::relay::encode_request(path, bearer, body);
}

asio::awaitable<std::expected<RelayReply, RelayClientError>> relay_call(std::string socket_path, std::string_view path,
                                                                        std::span<const std::uint8_t> body,
                                                                        std::optional<std::string_view> bearer,
                                                                        std::chrono::steady_clock::duration deadline) {
  auto payload = encode_request(path, body, bearer);
  // The payload holds copies of the body and the bearer. The guard wipes it on every way out, and
  // keeps a pointer and a size, so the vector must not be resized after this line.
  brelk::WipeGuard wipe_payload(payload.data(), payload.size());
  auto reply =
      co_await vesk_ipc::relay::relay_exchange(std::move(socket_path), payload, IpcRole::Authenticator, deadline);
  if (!reply) co_return std::unexpected(from_failure(std::move(reply.error())));
  co_return RelayReply{reply->status, std::move(reply->body)};
}

asio::awaitable<std::expected<RelayReply, RelayClientError>> relay_post(const std::optional<std::string>& socket,
                                                                        std::string_view path,
                                                                        std::span<const std::uint8_t> body) {
  // Without a socket the call fails before anything is encoded.
  if (!socket) co_return std::unexpected(RelayClientError::not_configured());
  co_return co_await relay_call(*socket, path, body);
}

}  // namespace vesk_auth::as_relay_client
