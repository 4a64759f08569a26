// The supervisor's relay to the authorization server, for an authenticator
// that cannot open TCP itself: one request frame (type 0x7E) and one reply
// frame (type 0x85) on a fresh Unix connection per call.
//
// Request payload: u16 path length, path, u16 bearer length, bearer (empty
// for the authenticator), body. Reply payload: u16 status, body. Status 1:
// the connection's budget is spent; 0 and 2..99: refused by the supervisor;
// 100 and above: the server's HTTP status. All integers big-endian.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/env_names.hpp"
#include "common/env_snapshot.hpp"
#include "ipc/messages/relay.hpp"

namespace vesk_auth::as_relay_client {

inline constexpr std::uint8_t kRelayRequestType = vesk_ipc::messages::relay::type::kRequest;
inline constexpr std::uint8_t kRelayReplyType = vesk_ipc::messages::relay::type::kReply;
inline constexpr std::string_view kSupervisorSockVar = brelk::vars::VESK_AUTH_SUPERVISOR_SOCK;
// The limit of one relayed call: connect, hello, request and reply.
inline constexpr std::chrono::seconds kRelayDeadline{35};

class RelayClientError {
 public:
  enum class Kind : std::uint8_t { NotConfigured, Connect, Handshake, Io, Refused, BudgetSpent };

  static RelayClientError not_configured() { return {Kind::NotConfigured, {}}; }
  static RelayClientError connect(std::string t) { return {Kind::Connect, std::move(t)}; }
  static RelayClientError handshake(std::string t) { return {Kind::Handshake, std::move(t)}; }
  static RelayClientError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static RelayClientError refused() { return {Kind::Refused, {}}; }
  static RelayClientError budget_spent() { return {Kind::BudgetSpent, {}}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The fixed display texts, e.g. "AS relay io: connection closed".
  std::string message() const;

 private:
  RelayClientError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

struct RelayReply {
  std::uint16_t status = 0;  // 100 or more
  std::vector<std::uint8_t> body;
};

// The relay's socket from the settings: VESK_AUTH_SUPERVISOR_SOCK as set
// when it is UTF-8 and not blank; none otherwise (no relay: direct HTTPS).
std::optional<std::string> relay_socket(const brelk::env::Snapshot& env);

// The request payload: path, bearer (absent or empty: length 0) and body.
// Cannot fail. A path or bearer of 65,536 bytes or more makes a payload too
// large for any frame, so relay_call refuses it before writing anything.
std::vector<std::uint8_t> encode_request(std::string_view path, std::span<const std::uint8_t> body,
                                         std::optional<std::string_view> bearer = std::nullopt);

// One relayed POST on the relay socket from the settings (none:
// NotConfigured, nothing touched): relay_call under the 35 s deadline.
boost::asio::awaitable<std::expected<RelayReply, RelayClientError>> relay_post(
    const std::optional<std::string>& socket, std::string_view path, std::span<const std::uint8_t> body);

// One relayed call on the given socket path: connect, hello as the
// authenticator (the peer must answer as the supervisor), one request frame,
// one reply frame. When the deadline passes first the connection is dropped
// and the result is Io "relay deadline exceeded".
boost::asio::awaitable<std::expected<RelayReply, RelayClientError>> relay_call(
    std::string socket_path, std::string_view path, std::span<const std::uint8_t> body,
    std::optional<std::string_view> bearer = std::nullopt,
    std::chrono::steady_clock::duration deadline = kRelayDeadline);

}  // namespace vesk_auth::as_relay_client
