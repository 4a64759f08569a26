// The attach proxy's two transports: the seat (a listening Unix socket the
// supervisor hands down; every connection is admitted only when its peer runs
// as the enrolled human's uid, and then carries one MCP session) and, for
// development only, one session on standard input and output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/env_names.hpp"
#include "common/error.hpp"
#include "console_sink/console_sink.hpp"
#include "mcp_attach_proxy/routing.hpp"
#include "proc_hardening/socket.hpp"

namespace vesk_mcp_attach_proxy::seat {

inline constexpr std::string_view kLogTarget = "vesk_mcp_attach_proxy::seat";
inline constexpr std::string_view kListenFdVar = brelk::vars::VESK_ATTACH_SEAT_LISTEN_FD;
// Tool calls in flight at once across all sessions of the process; the one
// past it is answered with a JSON-RPC error at once. Calls wait for one
// assembler exchange at a time, so more would only queue.
inline constexpr std::size_t kMaxCallsInFlight = 64;

// The inherited listener named by `listen_fd`, the value of
// VESK_ATTACH_SEAT_LISTEN_FD as the entry read it (owned from now on);
// nothing when the variable is unset; the refusal text for a value that is
// not a descriptor number (negative ones included).
std::expected<std::optional<vesk_proc_hardening::UnixListener>, brelk::Error> seat_listener(
    const std::optional<std::string>& listen_fd);

// "peer uid P is not the enrolled human's uid S" or "peer credential
// unverifiable: …".
struct SeatRefusal {
  std::string text;
};

struct Inputs {
  std::string agent_class;
  std::string socket_path;
  routing::AttachRoutingConfig routes;
  std::optional<std::string> acting_for_user;
  // VESK_SDK_EXPECTED_PEER_UID as the entry read it.
  std::optional<std::string> expected_peer_uid;
  // Where refused calls are reported; none: logged locally only.
  std::optional<denial_sink::SinkTarget> denial_sink;
};

// Accepts until an accept fails; returns that failure (there is no normal end).
boost::asio::awaitable<std::expected<void, brelk::Error>> serve_seat(vesk_proc_hardening::UnixListener listener,
                                                                     std::uint32_t subject_uid, Inputs in);

// One session on standard input and output; ends when the client closes
// standard input.
boost::asio::awaitable<std::expected<void, brelk::Error>> serve_stdio(Inputs in);

}  // namespace vesk_mcp_attach_proxy::seat
