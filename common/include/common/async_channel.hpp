// Bounded channels between tasks of one io_context (any thread of its pool),
// on Asio's concurrent_channel.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstddef>
#include <expected>
#include <optional>
#include <utility>

#include "common/async_cancelled.hpp"

namespace brelk::async {

namespace asio = boost::asio;

// A bounded multi-producer multi-consumer queue of T (T must be default
// constructible; it may be move-only). Unlike closing a bare concurrent_channel,
// which discards what is buffered, close() here only stops new sends: values
// already queued are still received, then receive() reports the end (a send
// already under way when close() is called may still get in). The channel
// must outlive the operations awaited on it.
template <class T>
class Channel {
 public:
  using Raw = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

  // `capacity` values may wait in the channel; 0 makes every send wait for a
  // receiver.
  Channel(const asio::any_io_executor& ex, std::size_t capacity) : raw_(ex, capacity) {}

  // Waits for room. False when the channel is closed (the value is dropped).
  // Throws system_error when the sending coroutine is cancelled.
  asio::awaitable<bool> send(T value) {
    if (closing_.load()) co_return false;
    auto [ec] = co_await raw_.async_send(boost::system::error_code{}, std::move(value),
                                         asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return true;
    if (ec == asio::experimental::error::channel_closed) co_return false;
    throw boost::system::system_error(ec);
  }

  // Queues the value when there is room now. False when full or closed; the
  // value is then left untouched.
  bool try_send(T& value) { return !closing_.load() && raw_.try_send(boost::system::error_code{}, std::move(value)); }

  // Like try_send, but when the channel is full its oldest value is taken out
  // and handed to `on_drop` (which logs the warning its caller wants) to make
  // room. False only when the channel is closed or has no buffer at all.
  template <class OnDrop>
  bool send_drop_oldest(T value, OnDrop&& on_drop) {
    if (raw_.capacity() == 0) return false;
    while (!closing_.load()) {
      if (raw_.try_send(boost::system::error_code{}, std::move(value))) return true;
      raw_.try_receive([&](boost::system::error_code ec, T dropped) {
        if (!ec) on_drop(std::move(dropped));
      });
    }
    return false;
  }

  // The next value; nothing once the channel is closed and drained. Throws
  // system_error when the receiving coroutine is cancelled.
  asio::awaitable<std::optional<T>> receive() {
    auto [ec, value] = co_await raw_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return take(ec, std::move(value));
  }

  // receive() as a branch of select(): its cancellation is reported as
  // Cancelled rather than thrown.
  asio::awaitable<std::expected<std::optional<T>, Cancelled>> receive_or_cancelled() {
    auto [ec, value] = co_await raw_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted)
      co_return std::unexpected(Cancelled{});
    co_return take(ec, std::move(value));
  }

  // A queued value if there is one now.
  std::optional<T> try_receive() {
    std::optional<T> out;
    raw_.try_receive([&](boost::system::error_code ec, T value) {
      if (!ec) out.emplace(std::move(value));
    });
    if (out) finish_close_if_drained();
    return out;
  }

  // Refuses further sends; receivers get what is queued, then the end.
  void close() {
    closing_.store(true);
    finish_close_if_drained();
  }

  bool is_closed() const noexcept { return closing_.load(); }
  std::size_t capacity() { return raw_.capacity(); }

 private:
  // What a receive completed with: the value, or nothing at the end.
  std::optional<T> take(const boost::system::error_code& ec, T&& value) {
    if (!ec) {
      finish_close_if_drained();
      return std::optional<T>(std::move(value));
    }
    if (ec == asio::experimental::error::channel_closed) return std::nullopt;
    throw boost::system::system_error(ec);
  }

  // The underlying channel closes (waking idle receivers) only once nothing
  // is left to receive. Both close() and each receive check, so whichever
  // comes last does it.
  void finish_close_if_drained() {
    if (closing_.load() && !raw_.ready()) raw_.close();
  }

  Raw raw_;
  std::atomic<bool> closing_{false};
};

}  // namespace brelk::async
