// Bounded channels between tasks of one io_context (any thread of its pool),
// on Asio's concurrent_channel.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async_cancelled.hpp"

namespace brelk::async {

namespace asio = boost::asio;

namespace detail {
// Called, when set, on the sending thread between a send's refusal (no room)
// and its wait for room: a test puts the channel there in the state that a
// receive on another thread could leave it in at that moment. Never set
// outside tests.
inline thread_local void (*channel_send_refused)() = nullptr;
}  // namespace detail

// A bounded multi-producer multi-consumer queue of T (T must be default
// constructible; it may be move-only). Unlike closing a bare concurrent_channel,
// which discards what is buffered, close() here only stops new sends: values
// already queued are still received, then receive() reports the end (a send
// already waiting for room when close() is called may still get in). The channel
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
    {
      std::lock_guard l(mu_);
      if (closing_.load()) co_return false;
      if (try_send_locked(value)) co_return true;
    }
    if (detail::channel_send_refused != nullptr) detail::channel_send_refused();
    auto [ec] = co_await asio::async_initiate<decltype(kTuple), void(boost::system::error_code)>(
        [this, &value](auto handler) {
          // Between the refusal above and this wait, the values queued may
          // have been received and the last waiting receive may have given
          // up, leaving the channel empty but refusing sends: the value is
          // offered again under the same lock as the wait, so a send that
          // finds room never waits beside an empty channel.
          boost::system::error_code outcome;
          {
            std::lock_guard l(mu_);
            if (closing_.load()) {
              outcome = asio::experimental::error::channel_closed;
            } else if (!try_send_locked(value)) {
              raw_.async_send(boost::system::error_code{}, std::move(value), std::move(handler));
              return;
            }
          }
          asio::post(asio::append(std::move(handler), outcome));
        },
        kTuple);
    if (!ec) co_return true;
    if (ec == asio::experimental::error::channel_closed) co_return false;
    throw boost::system::system_error(ec);
  }

  // Queues the value when there is room now. False when full or closed; the
  // value is then left untouched.
  bool try_send(T& value) {
    std::lock_guard l(mu_);
    return !closing_.load() && try_send_locked(value);
  }

  // Like try_send, but when the channel is full its oldest value is taken out
  // and handed to `on_drop` (which logs the warning its caller wants) to make
  // room. False only when the channel is closed or has no buffer at all.
  template <class OnDrop>
  bool send_drop_oldest(T value, OnDrop&& on_drop) {
    if (raw_.capacity() == 0) return false;
    std::unique_lock l(mu_);
    while (!closing_.load()) {
      if (try_send_locked(value)) return true;
      std::optional<T> dropped;
      raw_.try_receive([&](boost::system::error_code ec, T v) {
        if (!ec) dropped.emplace(std::move(v));
      });
      if (dropped) {
        l.unlock();
        on_drop(std::move(*dropped));
        l.lock();
      }
    }
    return false;
  }

  // The next value; nothing once the channel is closed and drained. Throws
  // system_error when the receiving coroutine is cancelled.
  asio::awaitable<std::optional<T>> receive() {
    auto [ec, value] = co_await initiate_receive();
    co_return take(ec, std::move(value));
  }

  // receive() as a branch of select(): its cancellation is reported as
  // Cancelled rather than thrown.
  asio::awaitable<std::expected<std::optional<T>, Cancelled>> receive_or_cancelled() {
    auto [ec, value] = co_await initiate_receive();
    if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted)
      co_return std::unexpected(Cancelled{});
    co_return take(ec, std::move(value));
  }

  // A queued value if there is one now.
  std::optional<T> try_receive() {
    std::lock_guard l(mu_);
    std::optional<T> out;
    raw_.try_receive([&](boost::system::error_code ec, T value) {
      if (!ec) out.emplace(std::move(value));
    });
    if (out) finish_close_if_drained_locked();
    return out;
  }

  // Refuses further sends; receivers get what is queued, then the end.
  void close() {
    std::lock_guard l(mu_);
    closing_.store(true);
    finish_close_if_drained_locked();
  }

  bool is_closed() const noexcept { return closing_.load(); }
  std::size_t capacity() { return raw_.capacity(); }

 private:
  static constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

  // Every operation on the underlying channel starts under `mu_`, so the
  // repair in try_send_locked never meets an operation that starts beside it.
  auto initiate_receive() {
    return asio::async_initiate<decltype(kTuple), void(boost::system::error_code, T)>(
        [this](auto handler) {
          std::lock_guard l(mu_);
          raw_.async_receive(std::move(handler));
        },
        kTuple);
  }

  // Under `mu_`. When the last waiting receive of a buffered channel is
  // cancelled (the losing branch of a select, a timed-out receive), Asio's
  // channel forgets its buffer: it refuses every send as if full until some
  // receive waits again, so a value offered in between would be lost for
  // nothing. A refusal while nothing is queued, nobody waits to send and no
  // receive can be waiting (it would have taken the value) is that state:
  // the channel is put back to empty and the value offered again.
  bool try_send_locked(T& value) {
    if (raw_.try_send(boost::system::error_code{}, std::move(value))) return true;
    if (raw_.capacity() == 0 || raw_.ready()) return false;
    raw_.reset();
    return raw_.try_send(boost::system::error_code{}, std::move(value));
  }

  // What a receive completed with: the value, or nothing at the end.
  std::optional<T> take(const boost::system::error_code& ec, T&& value) {
    if (!ec) {
      std::lock_guard l(mu_);
      finish_close_if_drained_locked();
      return std::optional<T>(std::move(value));
    }
    if (ec == asio::experimental::error::channel_closed) return std::nullopt;
    throw boost::system::system_error(ec);
  }

  // The underlying channel closes (waking idle receivers) only once nothing
  // is left to receive. Both close() and each receive check, so whichever
  // comes last does it.
  void finish_close_if_drained_locked() {
    if (closing_.load() && !raw_.ready()) raw_.close();
  }

  std::mutex mu_;
  Raw raw_;
  std::atomic<bool> closing_{false};
};

}  // namespace brelk::async
