// The client side of the supervisor's relay, shared by every confined role
// that has no network of its own: one request frame (type 0x7E) and one
// reply frame (type 0x85) on a fresh Unix connection per call, after the
// version/role hello; the peer must announce itself as the supervisor.
//
// Request payload: u16 path length, path, u16 token length, token (0 when
// there is none), body to the end. Reply payload: u16 status word, body to
// the end. Status word 1: the connection's relay budget is spent; 0 and
// 2..99: the supervisor refused; 100 and above: the relayed call's HTTP
// status. All integers big-endian. Each caller words the failures its own
// way.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ipc/handshake.hpp"
#include "ipc/messages/relay.hpp"

namespace vesk_ipc::relay {

inline constexpr std::uint8_t kRequestType = messages::relay::type::kRequest;
inline constexpr std::uint8_t kReplyType = messages::relay::type::kReply;

struct RelayFailure {
  enum class Kind : std::uint8_t { Connect, Handshake, Io, Refused, BudgetSpent };
  Kind kind = Kind::Io;
  std::string text;  // Connect, Handshake and Io: what went wrong
};

struct RelayReply {
  std::uint16_t status = 0;  // 100 or more
  std::vector<std::uint8_t> body;
};

// The request payload (ipc/messages/relay.hpp).
using messages::relay::encode_request;

// One relayed call with an already encoded payload: connect to
// `socket_path`, hello as `own_role` (the peer must answer as the
// supervisor), one request frame, one reply frame, all under `deadline`.
// When the deadline passes first the connection is dropped and the result is
// Io "relay deadline exceeded". The connection is closed in every case.
boost::asio::awaitable<std::expected<RelayReply, RelayFailure>> relay_exchange(
    std::string socket_path, std::span<const std::uint8_t> payload, handshake::IpcRole own_role,
    std::chrono::steady_clock::duration deadline);

}  // namespace vesk_ipc::relay
