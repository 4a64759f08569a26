/*
 * Connects to a Unix socket, retrying after growing pauses. Each failed attempt checks the
 * deadline, then logs a warning and sleeps before the next one. Giving up hands back the label,
 * the attempt count and the last error, worded only when asked.
 */
#include "ipc/backoff.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async_sleep.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/unix_connect.hpp"

namespace vesk_ipc::backoff {
namespace {

namespace asio = boost::asio;
namespace lg = brelk::log;

}  // namespace

std::string ConnectGiveUp::text() const {
  return fmt::format("failed to connect to {} after {} attempts: {}", label, attempts, error);
}

// Attempts count from 1, since the shift is attempt - 1: attempts 1 to 5 give 50, 100, 200, 400
// and 800 ms, later ones 1000.
std::chrono::milliseconds pause_after(std::uint32_t attempt) {
  if (attempt >= 6) return std::chrono::milliseconds(1000);
  return std::chrono::milliseconds(50) * (1 << (attempt - 1));
}

asio::awaitable<std::expected<Socket, ConnectGiveUp>> connect_with_backoff(
    std::string label, std::string path, std::optional<std::chrono::steady_clock::time_point> deadline,
    std::string_view log_target) {
  const auto ex = co_await asio::this_coro::executor;
  for (std::uint32_t attempt = 1;; ++attempt) {
    Socket socket(ex);
    // Close-on-exec: not handed on to a process we spawn later.
    const auto ec = co_await brelk::connect_unix(socket, path);
    if (!ec) {
      if (attempt >= 2) {
        lg::info(log_target, "upstream connect succeeded after retry",
                 {lg::field("label", label), lg::field("attempt", attempt)});
      }
      co_return std::move(socket);
    }
    std::string error = brelk::os_error_text(ec);
    // Checked only after a failure, so a deadline already past still allows one attempt, and a
    // pause begun just before it is not shortened. With no deadline the loop goes on until it
    // connects.
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      co_return std::unexpected(ConnectGiveUp{std::move(label), attempt, std::move(error)});
    const auto pause = pause_after(attempt);
    lg::warn(log_target, "upstream not ready — retrying",
             {lg::field("label", label), lg::field("attempt", attempt),
              lg::field("backoff_ms", static_cast<std::uint64_t>(pause.count())), lg::field("error", error)});
    co_await brelk::async::sleep_for(pause);
  }
}

}  // namespace vesk_ipc::backoff
