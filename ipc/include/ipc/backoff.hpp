// Connecting to an upstream daemon that may not be listening yet (it starts
// at the same time as we do): retry with a growing pause until it answers or
// a deadline passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace vesk_ipc::backoff {

using Socket = boost::asio::local::stream_protocol::socket;

// Why the connect gave up: the caller words it (text(), or its own
// "{label} connect failed after {attempts} attempts: {error}").
struct ConnectGiveUp {
  std::string label;
  std::uint32_t attempts = 0;
  std::string error;  // the last attempt's error text

  // "failed to connect to {label} after {attempts} attempts: {error}"
  std::string text() const;
};

// The pause after failed attempt n (from 1): 50, 100, 200, 400, 800 ms, then
// 1 s for every further attempt.
std::chrono::milliseconds pause_after(std::uint32_t attempt);

// Connects to the Unix socket at `path`, on the calling coroutine's executor.
// Attempts count from 1. After a failed attempt the deadline is looked at
// (none: never give up): when it has been reached the result is the give-up;
// otherwise WARN "upstream not ready — retrying" (fields `label`, `attempt`,
// `backoff_ms`, `error`) and the pause. A connect that succeeds after a retry
// logs INFO "upstream connect succeeded after retry" (`label`, `attempt`).
// Both events go to `log_target`. Every connect error is retried alike, a path
// too long for a socket address included.
boost::asio::awaitable<std::expected<Socket, ConnectGiveUp>> connect_with_backoff(
    std::string label, std::string path, std::optional<std::chrono::steady_clock::time_point> deadline,
    std::string_view log_target);

}  // namespace vesk_ipc::backoff
