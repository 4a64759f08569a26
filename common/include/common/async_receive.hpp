// A channel's receive as one branch of a select loop that goes on after the
// channel has ended: once the caller has seen the end, the branch never
// completes, so the other branches keep the loop going.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_channel.hpp"

namespace brelk::async {

// Waits until cancelled.
inline asio::awaitable<void> never() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

// The next value (nothing at the end), or, once `closed`, never. Made for a
// select, which sees its value type optional<T>: a cancellation is reported,
// not thrown.
template <class T>
asio::awaitable<std::expected<std::optional<T>, Cancelled>> receive_or_never(std::shared_ptr<Channel<T>> channel,
                                                                             bool closed) {
  if (closed) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::unexpected(Cancelled{});
  }
  co_return co_await channel->receive_or_cancelled();
}

}  // namespace brelk::async
