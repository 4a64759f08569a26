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

namespace vesk_ipc::relay {

inline constexpr std::uint8_t kRequestType = 0x7E;
inline constexpr std::uint8_t kReplyType = 0x85;

struct RelayFailure {
  enum class Kind : std::uint8_t { Connect, Handshake, Io, Refused, BudgetSpent };
  Kind kind = Kind::Io;
  std::string text;  // Connect, Handshake and Io: what went wrong
};

struct RelayReply {
  std::uint16_t status = 0;  // 100 or more
  std::vector<std::uint8_t> body;
};

// The request payload. Lengths of 65,536 or more are written as 65,535; a
// payload that large no longer fits a frame, which callers refuse first.
std::vector<std::uint8_t> encode_request(std::string_view path, std::optional<std::string_view> token,
                                         std::span<const std::uint8_t> body);

// One relayed call with an already encoded payload: connect to
// `socket_path`, hello as `own_role` (the peer must answer as the
// supervisor), one request frame, one reply frame, all under `deadline`.
// When the deadline passes first the connection is dropped and the result is
// Io "relay deadline exceeded". The connection is closed in every case.
boost::asio::awaitable<std::expected<RelayReply, RelayFailure>> relay_exchange(
    std::string socket_path, std::span<const std::uint8_t> payload, handshake::IpcRole own_role,
    std::chrono::steady_clock::duration deadline);

}  // namespace vesk_ipc::relay
