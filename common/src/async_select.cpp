/*
 * Pieces for timed and cancellable waits: a random index, a timer callback that cancels through a
 * shared signal, and a timer wait that returns its cancellation as a value.
 */
#include "common/async_select.hpp"

#include <random>

#include <boost/asio/as_tuple.hpp>

namespace brelk::async {

namespace detail {

std::size_t random_start(std::size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Needs n of at least 1: n = 3 gives 0, 1 or 2, while 0 - 1 would wrap.
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

void arm(asio::steady_timer& timer, std::shared_ptr<Deadline> deadline) {
  timer.async_wait([deadline = std::move(deadline)](const boost::system::error_code& ec) {
    if (ec || deadline->done) return;
    // Set before the emit, which runs the slot's handler inline, so code reached from there
    // already sees the expiry.
    deadline->expired = true;
    deadline->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace detail

asio::awaitable<std::expected<void, Cancelled>> expiry(asio::steady_timer& timer) {
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) co_return std::unexpected(Cancelled{});
  if (ec) throw boost::system::system_error(ec);
  co_return std::expected<void, Cancelled>{};
}

}  // namespace brelk::async
